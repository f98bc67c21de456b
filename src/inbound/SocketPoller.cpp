#include "inbound/SocketPoller.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace {
thread_local SocketPoller *t_poller = nullptr;
// Ready sockets taken per round, and rounds per turn of the event loop.
constexpr int kBatch = 64;
constexpr int kRounds = 8;
} // namespace

SocketPoller &SocketPoller::forCurrentThread()
{
    if (!t_poller) {
        t_poller = new SocketPoller();
        QCoreApplication *app = QCoreApplication::instance();
        if (app && app->thread() == QThread::currentThread())
            t_poller->setParent(app);
    }
    return *t_poller;
}

SocketPoller::SocketPoller()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll >= 0) {
        m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &SocketPoller::serveReady);
    }
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SocketPoller::serveDeadlines);
}

SocketPoller::~SocketPoller()
{
    if (t_poller == this)
        t_poller = nullptr;
    for (const QPointer<QObject> &object : std::exchange(m_doomed, {}))
        delete object.data();
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool SocketPoller::watch(int fd, uint32_t events, Client *client)
{
    if (fd < 0 || m_epoll < 0)
        return false;
    if (size_t(fd) >= m_byFd.size())
        m_byFd.resize(std::max(size_t(fd) + 1, m_byFd.size() * 2));
    Watched &w = m_byFd[size_t(fd)];
    if (w.client && w.events == events) {
        w.client = client;
        return true;
    }
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(m_epoll, w.client ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
        // A number closed without being unwatched and given to a new socket: not in the set.
        if (!w.client || errno != ENOENT || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
            return false;
    }
    w = {client, events};
    return true;
}

void SocketPoller::unwatch(int fd, bool closing)
{
    if (fd < 0 || size_t(fd) >= m_byFd.size() || !m_byFd[size_t(fd)].client)
        return;
    if (!closing)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_byFd[size_t(fd)] = {};
}

uint32_t SocketPoller::watchedEvents(int fd) const
{
    if (fd < 0 || size_t(fd) >= m_byFd.size())
        return 0;
    return m_byFd[size_t(fd)].events;
}

void SocketPoller::serveReady()
{
    epoll_event events[kBatch];
    ++m_batchDepth;
    // While many sockets keep it busy, the set is asked again without going back to the event loop
    // (which would poll its own descriptors first), for a bounded number of rounds so that timers
    // and the rest of the application still get their turn.
    for (int round = 0; round < kRounds; ++round) {
        const int ready = ::epoll_wait(m_epoll, events, kBatch, 0);
        for (int i = 0; i < ready; ++i) {
            // Looked up now, not kept from before: a socket served earlier in the batch may have
            // closed another, and its number may already belong to a new connection (which then
            // only sees a readiness that turns out to be none).
            const int fd = events[i].data.fd;
            if (size_t(fd) < m_byFd.size()) {
                if (Client *client = m_byFd[size_t(fd)].client)
                    client->socketReady(events[i].events);
            }
        }
        if (ready < 2)
            break;
    }
    endBatch();
}

void SocketPoller::setDeadline(Client *client, Clock::time_point deadline)
{
    client->m_deadline = deadline;
    if (client->m_timedIndex < 0) {
        client->m_timedIndex = qsizetype(m_timed.size());
        m_timed.push_back(client);
    }
    // Deadlines mostly come in the order they fall due: the timer is only moved for an earlier one.
    if (!m_timer.isActive() || deadline < m_timerDue)
        armTimer();
}

void SocketPoller::clearDeadline(Client *client)
{
    const qsizetype index = client->m_timedIndex;
    if (index < 0)
        return;
    Client *last = m_timed.back();
    m_timed[size_t(index)] = last;
    last->m_timedIndex = index;
    m_timed.pop_back();
    client->m_timedIndex = -1;
    // The timer is left running: stopping and starting it for every short request costs more than
    // the one empty turn it may take.
}

void SocketPoller::armTimer()
{
    if (m_timed.empty()) {
        m_timer.stop();
        return;
    }
    Clock::time_point earliest = m_timed.front()->m_deadline;
    for (const Client *client : m_timed)
        earliest = std::min(earliest, client->m_deadline);
    m_timerDue = earliest;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
    m_timer.start(std::max(wait, std::chrono::milliseconds(0)));
}

void SocketPoller::serveDeadlines()
{
    ++m_batchDepth;
    // One at a time, looking again after each: what a client does when its time is up may end
    // other clients' deadlines too.
    for (;;) {
        const Clock::time_point now = Clock::now();
        const auto due = std::find_if(m_timed.begin(), m_timed.end(),
                                      [now](const Client *c) { return c->m_deadline <= now; });
        if (due == m_timed.end())
            break;
        Client *client = *due;
        clearDeadline(client);
        client->deadlinePassed();
    }
    armTimer();
    endBatch();
}

void SocketPoller::deleteSoon(QObject *object)
{
    if (m_batchDepth > 0)
        m_doomed.push_back(object);
    else
        object->deleteLater();
}

void SocketPoller::endBatch()
{
    if (--m_batchDepth > 0)
        return;
    // Deleting may start further work (a destructor that closes): taken one list at a time.
    while (!m_doomed.empty()) {
        for (const QPointer<QObject> &object : std::exchange(m_doomed, {}))
            delete object.data(); // gone already when something else deleted it meanwhile
    }
}
