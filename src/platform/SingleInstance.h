#pragma once

// One running copy per user session: the first copy holds a lock file and listens on a local socket
// in a folder only this user can enter ($XDG_RUNTIME_DIR when it is the user's own, else a folder
// under the user's cache folder); a later copy asks it to show itself and ends. A peer counts only
// when it runs as the same user. Works without a session bus.

#include <QList>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;
class QLocalSocket;

class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // `name` names the lock and the socket (one per user and application).
    explicit SingleInstance(const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this is the one running copy (or when no private folder can be had: the copy then
    // runs unguarded and says so); otherwise the running one has been asked to show itself.
    bool claim();

    QString socketPath() const { return m_socketPath; }

    // What a later launch may cost the running copy: one short line, sent soon, a few at a time.
    static constexpr qint64 maxLineSize = 64;
    std::chrono::milliseconds lineDeadline{2000};
    int maxPeers = 8;
    // Peers connected and not yet heard or closed.
    qsizetype openPeers() const { return m_peers.size(); }

Q_SIGNALS:
    // A later launch asked the running copy to show itself.
    void activationRequested();

private:
    enum class Asked { Heard, NotHeard, OtherUser };
    bool askRunningCopy();
    Asked askOnce() const;
    void acceptPeers();
    void readWaiting(QLocalSocket *peer);
    void readRequest(QLocalSocket *peer);
    void drop(QLocalSocket *peer);

    QString m_socketPath;
    // The folder, open while it is in use: a socket path too long for the system goes through it.
    int m_folderFd = -1;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
    QList<QLocalSocket *> m_peers; // oldest first
};
