#pragma once

// One running copy per user session: the first copy holds a lock file and listens on a local socket
// in $XDG_RUNTIME_DIR (the temporary folder when unset); a later copy asks it to show itself and ends.
// Works without a session bus.

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // `name` names the lock and the socket (one per user and application).
    explicit SingleInstance(const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this is the one running copy; otherwise the running one has been asked to show itself.
    bool claim();

    QString socketPath() const { return m_socketPath; }

Q_SIGNALS:
    // A later launch asked the running copy to show itself.
    void activationRequested();

private:
    bool askRunningCopy();

    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};
