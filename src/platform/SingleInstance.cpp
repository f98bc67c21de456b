#include "platform/SingleInstance.h"

#include "platform/Logging.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <unistd.h>

namespace {
const QByteArray kShow = "show\n";

QString runtimeDir()
{
    const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return dir.isEmpty() ? QDir::tempPath() : dir;
}
} // namespace

SingleInstance::SingleInstance(const QString &name, QObject *parent) : QObject(parent)
{
    // The user id keeps two users apart where the runtime folder is the shared temporary one.
    const QString base = QStringLiteral("%1/%2-%3").arg(runtimeDir(), name).arg(::getuid());
    m_socketPath = base + QStringLiteral(".sock");
    m_lock = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim()
{
    // The lock decides who runs; a lock left by a copy that died is taken over.
    if (!m_lock->tryLock(0)) {
        if (askRunningCopy())
            return false;
        // The lock's holder does not answer: it died without the lock being seen as stale yet.
        m_lock->removeStaleLockFile();
        if (!m_lock->tryLock(0)) {
            qCWarning(lcSingleInstance, "Another copy holds the lock but does not answer; this copy ends");
            return false;
        }
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(m_socketPath); // left behind by a copy that died
    if (!m_server->listen(m_socketPath)) {
        qCWarning(lcSingleInstance, "Cannot listen for later launches: %s",
                  qPrintable(m_server->errorString()));
        return true;
    }
    QObject::connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->canReadLine())
                    return;
                const bool show = peer->readLine(64) == kShow;
                peer->disconnectFromServer();
                if (show) {
                    qCInfo(lcSingleInstance, "A second launch asks this copy to show itself");
                    Q_EMIT activationRequested();
                }
            });
        }
    });
    return true;
}

// Runs before the event loop starts, so the short waits block nothing else.
bool SingleInstance::askRunningCopy()
{
    // The running copy may still be starting: its lock comes before its socket.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(250)) {
            socket.write(kShow);
            const bool sent = socket.waitForBytesWritten(1000);
            // Its closing the link says the request was read.
            socket.waitForDisconnected(1000);
            if (sent) {
                qCInfo(lcSingleInstance, "Olvara Bridge already runs; asked it to show itself");
                return true;
            }
        }
        if (socket.error() != QLocalSocket::ServerNotFoundError &&
            socket.error() != QLocalSocket::ConnectionRefusedError)
            break;
        QThread::msleep(100);
    }
    return false;
}
