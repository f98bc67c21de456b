#include "platform/SingleInstance.h"

#include "platform/Logging.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {
const QByteArray kShow = "show\n";

// A folder of this user's alone: a real folder (not a link), owned by this user, closed to others.
bool isPrivateFolder(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Where the lock and the socket live. Never a shared folder: another user could take a name
// there first, and so end or impersonate the running copy.
std::optional<QString> privateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        if (isPrivateFolder(runtime))
            return runtime;
        qCWarning(lcSingleInstance, "XDG_RUNTIME_DIR is not this user's own folder; not used");
    }
    // The cache folder is in the user's home, where no other user can create the folder first.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    const QString folder = cache + QStringLiteral("/olvara-bridge");
    QDir().mkpath(cache);
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        qCWarning(lcSingleInstance, "Cannot create %s: %s", path.constData(), std::strerror(errno));
        return std::nullopt;
    }
    struct stat st = {};
    if (::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(path.constData(), 0700); // ours, made wider by hand
    if (!isPrivateFolder(folder)) {
        qCWarning(lcSingleInstance, "%s is not a folder of this user's own", path.constData());
        return std::nullopt;
    }
    return folder;
}

// The peer of a connected local socket runs as this user.
bool peerIsThisUser(qintptr descriptor)
{
    struct ucred cred = {};
    socklen_t size = sizeof cred;
    return ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 &&
           cred.uid == ::getuid();
}
} // namespace

SingleInstance::SingleInstance(const QString &name, QObject *parent) : QObject(parent)
{
    const std::optional<QString> folder = privateFolder();
    if (!folder)
        return;
    // The names older copies use in the runtime folder, so that an upgrade still finds a running one.
    const QString file = QStringLiteral("%1-%2").arg(name).arg(::getuid());
    m_lock = std::make_unique<QLockFile>(*folder + QLatin1Char('/') + file + QStringLiteral(".lock"));
    m_socketPath = *folder + QLatin1Char('/') + file + QStringLiteral(".sock");
    if (QFile::encodeName(m_socketPath).size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        // Too long for a socket address: reach the folder through a descriptor of this process.
        m_folderFd = ::open(QFile::encodeName(*folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        m_socketPath = QStringLiteral("/proc/self/fd/%1/%2.sock").arg(m_folderFd).arg(file);
    }
}

SingleInstance::~SingleInstance()
{
    delete m_server; // before the folder's descriptor that its path may name
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

bool SingleInstance::claim()
{
    if (!m_lock) {
        qCWarning(lcSingleInstance, "No private folder for the one-copy lock; this copy runs unguarded");
        return true;
    }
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
    QLocalServer::removeServer(m_socketPath); // left behind by a copy that died
    // A deep queue: a burst of peers waits in it rather than turning a launch away unheard.
    m_server->setListenBacklogSize(SOMAXCONN);
    if (!m_server->listen(m_socketPath)) {
        qCWarning(lcSingleInstance, "Cannot listen for later launches: %s",
                  qPrintable(m_server->errorString()));
        return true;
    }
    QObject::connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptPeers);
    return true;
}

void SingleInstance::acceptPeers()
{
    while (QLocalSocket *peer = m_server->nextPendingConnection()) {
        if (!peerIsThisUser(peer->socketDescriptor())) {
            qCWarning(lcSingleInstance, "A process of another user reached the one-copy socket; closed");
            peer->abort();
            peer->deleteLater();
            continue;
        }
        // At the cap the oldest goes: a launch sends its line at once, so a newcomer is the likelier
        // one. What the oldest has sent is read first, so that a launch whose line has come, but
        // waits for its turn to be read, is heard rather than dropped.
        while (m_peers.size() >= std::max(1, maxPeers)) {
            QLocalSocket *oldest = m_peers.constFirst();
            readWaiting(oldest);
            drop(oldest);
        }
        m_peers.append(peer);
        // Qt reads no more than this from the system, so a peer that never ends its line costs nothing.
        peer->setReadBufferSize(maxLineSize);
        QTimer::singleShot(lineDeadline, peer, [this, peer] { drop(peer); });
        QObject::connect(peer, &QLocalSocket::readyRead, this, [this, peer] { readRequest(peer); });
        QObject::connect(peer, &QLocalSocket::disconnected, this, [this, peer] { drop(peer); });
        readWaiting(peer);
    }
}

void SingleInstance::readWaiting(QLocalSocket *peer)
{
    if (peer->bytesAvailable() > 0) {
        readRequest(peer);
        return;
    }
    int waiting = 0;
    if (::ioctl(int(peer->socketDescriptor()), FIONREAD, &waiting) == 0 && waiting > 0)
        peer->waitForReadyRead(0); // reads it now; readRequest() runs on readyRead
}

void SingleInstance::readRequest(QLocalSocket *peer)
{
    if (!m_peers.contains(peer))
        return;
    if (!peer->canReadLine()) {
        if (peer->bytesAvailable() >= maxLineSize)
            drop(peer);
        return;
    }
    const bool show = peer->readLine(maxLineSize + 1) == kShow;
    drop(peer); // its link closing tells the later launch that the request was read
    if (show) {
        qCInfo(lcSingleInstance, "A second launch asks this copy to show itself");
        Q_EMIT activationRequested();
    }
}

void SingleInstance::drop(QLocalSocket *peer)
{
    if (!m_peers.removeOne(peer))
        return;
    peer->disconnect(this);
    peer->abort();
    peer->deleteLater();
}

// Runs before the event loop starts, so the short waits block nothing else.
bool SingleInstance::askRunningCopy()
{
    // The running copy may still be starting (its lock comes before its socket), or be busy with
    // other peers: a launch it did not hear asks again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        switch (askOnce()) {
        case Asked::Heard:
            qCInfo(lcSingleInstance, "Olvara Bridge already runs; asked it to show itself");
            return true;
        case Asked::OtherUser:
            qCWarning(lcSingleInstance, "A process of another user listens on the one-copy socket; "
                                        "it is not asked");
            return false;
        case Asked::NotHeard:
            break;
        }
        QThread::msleep(100);
    }
    return false;
}

SingleInstance::Asked SingleInstance::askOnce() const
{
    // A plain socket, so that how the running copy ends the link can be told apart: an orderly
    // close once it has read the line, a reset when it dropped the link with the line unread (and a
    // broken pipe when it dropped the link before the line was sent).
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Asked::NotHeard;
    const auto closeSocket = qScopeGuard([fd] { ::close(fd); });
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_socketPath);
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return Asked::NotHeard;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const timeval connectTime{0, 250000};
    const timeval answerTime{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectTime, sizeof connectTime);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &answerTime, sizeof answerTime);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return Asked::NotHeard; // not listening yet, or its queue is full for now
    if (!peerIsThisUser(fd))
        return Asked::OtherUser;
    if (::send(fd, kShow.constData(), size_t(kShow.size()), MSG_NOSIGNAL) != kShow.size())
        return Asked::NotHeard;
    char answer = 0;
    ssize_t got = -1;
    do
        got = ::recv(fd, &answer, 1, 0);
    while (got < 0 && errno == EINTR);
    // A copy too busy to close the link within the time has the line waiting for it: heard.
    return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? Asked::NotHeard : Asked::Heard;
}
