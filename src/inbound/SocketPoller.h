#pragma once

// Readiness of many sockets through one epoll set, which the event loop watches as a single
// descriptor, and their deadlines through one timer. A connection then costs no notifier, timer or
// deferred deletion of its own, and one turn of the event loop serves every socket that is ready.
// One poller per thread, used on that thread only.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <vector>

class QSocketNotifier;

class SocketPoller : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    // What owns a watched socket or a deadline.
    class Client
    {
    public:
        // `events` as epoll gives them; a hint only: the socket may have nothing to read after all.
        virtual void socketReady(uint32_t events) = 0;
        virtual void deadlinePassed() = 0;

    protected:
        ~Client() = default;

    private:
        friend class SocketPoller;
        Clock::time_point m_deadline{};
        qsizetype m_timedIndex = -1;
    };

    // The poller of the calling thread, made on first use (it goes with the application).
    static SocketPoller &forCurrentThread();
    ~SocketPoller() override;

    // Watches `fd` for `events` (EPOLLIN, EPOLLOUT; 0 keeps it registered but silent), replacing what
    // was watched before. Fails (false) only when the kernel refuses.
    bool watch(int fd, uint32_t events, Client *client);
    // Stops watching; with `closing`, the caller is about to close the descriptor, which leaves the
    // epoll set on its own.
    void unwatch(int fd, bool closing = false);
    uint32_t watchedEvents(int fd) const;

    // One deadline per client; setting it again moves it.
    void setDeadline(Client *client, Clock::time_point deadline);
    void clearDeadline(Client *client);
    bool hasDeadline(const Client *client) const { return client->m_timedIndex >= 0; }

    // Deletes `object` once the sockets now being served are done, or on the next turn of the event
    // loop when none are: never under the caller's feet, and without a posted event per object.
    void deleteSoon(QObject *object);

private:
    SocketPoller();
    void serveReady();
    void serveDeadlines();
    void armTimer();
    void endBatch();

    struct Watched
    {
        Client *client = nullptr;
        uint32_t events = 0;
    };

    int m_epoll = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::vector<Watched> m_byFd;
    std::vector<Client *> m_timed;
    QTimer m_timer;
    Clock::time_point m_timerDue{};
    int m_batchDepth = 0;
    std::vector<QPointer<QObject>> m_doomed;
};
