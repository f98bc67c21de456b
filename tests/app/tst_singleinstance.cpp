#include "app/BridgeProcess.h"
#include "platform/Logging.h"
#include "platform/SingleInstance.h"
#include "support/ChildProcess.h"
#include "support/TestTime.h"

#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

// One running copy per user session, with real launches of the bridge, and the running copy's
// socket as later launches and careless local processes reach it.
class TestSingleInstance : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secondLaunchShowsTheRunningCopyAndEnds_data();
    void secondLaunchShowsTheRunningCopyAndEnds();
    void aCopyThatDiedDoesNotBlockTheNext();
    void anotherUsersLockAndSocketAreIgnored_data();
    void anotherUsersLockAndSocketAreIgnored();
    void aPeerThatNeverEndsItsLineIsClosed();
    void anIdlePeerIsClosedAfterTheDeadline();
    void idlePeersAreCapped();
    void aFolderPathTooLongForASocketStillServes();
    void aLaunchWaitingToBeReadIsHeardAtTheCap();
    void anotherUsersPeerIsNotHeard();
    void aLaunchDroppedUnheardAsksAgain();
};

namespace {
using Output = BridgeProcess::Output;

#define SKIP_WITHOUT_ISOLATION()                                                                             \
    do {                                                                                                     \
        if (const QString why = BridgeProcess::missingIsolation(); !why.isEmpty())                           \
            QSKIP(qPrintable(why));                                                                          \
    } while (false)
} // namespace

void TestSingleInstance::secondLaunchShowsTheRunningCopyAndEnds_data()
{
    QTest::addColumn<bool>("runtimeFolder");
    QTest::newRow("in XDG_RUNTIME_DIR") << true;
    QTest::newRow("without XDG_RUNTIME_DIR") << false;
}

void TestSingleInstance::secondLaunchShowsTheRunningCopyAndEnds()
{
    QFETCH(bool, runtimeFolder);
    SKIP_WITHOUT_ISOLATION();
    QTemporaryDir home;
    auto env = BridgeProcess::environment(home);
    if (!runtimeFolder)
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    QProcess first;
    QVERIFY(BridgeProcess::start(first, env));
    auto stopFirst = qScopeGuard([&first] { BridgeProcess::stop(first); });
    Output firstOutput(first);
    QVERIFY2(firstOutput.waitFor("Olvara Bridge launching"), firstOutput.seen.constData());

    QProcess second;
    QVERIFY(BridgeProcess::start(second, env));
    QVERIFY2(OlvaraTest::hasEnded(second, OlvaraTest::timeLeft()), "the second launch keeps running");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(!second.readAllStandardError().contains("Olvara Bridge launching"));

    // The running copy was asked to show itself, and runs on.
    QVERIFY2(firstOutput.waitFor("A second launch asks this copy to show itself"),
             firstOutput.seen.constData());
    QCOMPARE(first.state(), QProcess::Running);

    first.terminate();
    QVERIFY2(OlvaraTest::hasEnded(first, OlvaraTest::timeLeft()), "the running copy did not end when asked");
    QCOMPARE(first.exitCode(), 0);
}

void TestSingleInstance::aCopyThatDiedDoesNotBlockTheNext()
{
    SKIP_WITHOUT_ISOLATION();
    QTemporaryDir home;
    const auto env = BridgeProcess::environment(home);
    QProcess crashed;
    QVERIFY(BridgeProcess::start(crashed, env));
    Output crashedOutput(crashed);
    QVERIFY2(crashedOutput.waitFor("Olvara Bridge launching"), crashedOutput.seen.constData());
    ::kill(pid_t(crashed.processId()), SIGKILL); // no clean-up: the lock and the socket stay behind
    QVERIFY2(OlvaraTest::hasEnded(crashed, OlvaraTest::timeLeft()), "the killed copy did not end");

    QProcess next;
    QVERIFY(BridgeProcess::start(next, env));
    auto stopNext = qScopeGuard([&next] { BridgeProcess::stop(next); });
    Output nextOutput(next);
    QVERIFY2(nextOutput.waitFor("Olvara Bridge launching"), nextOutput.seen.constData());
    QCOMPARE(next.state(), QProcess::Running);

    // And it is the copy that later launches find.
    QProcess later;
    QVERIFY(BridgeProcess::start(later, env));
    QVERIFY2(OlvaraTest::hasEnded(later, OlvaraTest::timeLeft()), "the later launch keeps running");
    QCOMPARE(later.exitCode(), 0);
    QVERIFY2(nextOutput.waitFor("A second launch asks this copy to show itself"),
             nextOutput.seen.constData());
}

namespace {
// A process of another user (`nobody`) that holds the one-copy lock where the bridge once looked for
// it and, when given a socket path, listens there. Everything sent to it comes out of `sent()`.
class OtherUser
{
public:
    OtherUser(const QString &lockPath, bool holdLock, const QString &socketPath)
    {
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        int report[2];
        QCOMPARE(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
        m_report = report[0];

        // Bound here, listened on by the child once it is `nobody`: its peers see that user.
        int listener = -1;
        if (!socketPath.isEmpty()) {
            const QByteArray path = QFile::encodeName(socketPath);
            listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
            ::unlink(path.constData());
            QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            QCOMPARE(::chown(path.constData(), uid, gid), 0);
        }
        // The lock file is the child's, open (and flock-ed, as a live holder's is) before it starts.
        const QByteArray lock = QFile::encodeName(lockPath);
        const int lockFd = ::open(lock.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QVERIFY(lockFd >= 0);
        QCOMPARE(::fchown(lockFd, uid, gid), 0);
        if (holdLock)
            QCOMPARE(::flock(lockFd, LOCK_EX | LOCK_NB), 0);

        m_pid = ::fork();
        QVERIFY(m_pid >= 0);
        if (m_pid == 0) {
            // Only calls that are safe after a fork.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(1);
            if (listener < 0) {
                for (;;)
                    ::pause();
            }
            if (::listen(listener, 16) != 0)
                ::_exit(2);
            for (;;) {
                const int peer = ::accept(listener, nullptr, nullptr);
                char buffer[256];
                ssize_t n = 0;
                while (peer >= 0 && (n = ::read(peer, buffer, sizeof buffer)) > 0) {
                    if (::write(report[1], buffer, size_t(n)) < 0)
                        break;
                }
                ::close(peer);
            }
        }
        ::close(report[1]);
        if (listener >= 0)
            ::close(listener);
        // A live holder's lock, as the bridge's own lock files are written, naming the child.
        if (holdLock) {
            QTemporaryDir scratch;
            QLockFile sample(scratch.filePath(QStringLiteral("sample.lock")));
            QVERIFY(sample.tryLock(0));
            QFile written(scratch.filePath(QStringLiteral("sample.lock")));
            QVERIFY(written.open(QIODevice::ReadOnly));
            QByteArray content = written.readAll();
            content.replace(0, content.indexOf('\n'), QByteArray::number(m_pid));
            QCOMPARE(::write(lockFd, content.constData(), size_t(content.size())), ssize_t(content.size()));
        }
        ::close(lockFd);
    }

    ~OtherUser()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_report >= 0)
            ::close(m_report);
    }

    QByteArray sent()
    {
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(m_report, buffer, sizeof buffer)) > 0)
            m_sent.append(buffer, n);
        return m_sent;
    }

private:
    pid_t m_pid = -1;
    int m_report = -1;
    QByteArray m_sent;
};

// A folder every user may write to, as the shared temporary folder is.
void makeShared(const QString &path)
{
    QVERIFY(QDir().mkpath(path));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 01777) == 0);
}
} // namespace

void TestSingleInstance::anotherUsersLockAndSocketAreIgnored_data()
{
    QTest::addColumn<QString>("runtimeFolder"); // "": unset; "shared"; "own"
    QTest::addColumn<bool>("holdLock");
    QTest::addColumn<bool>("listen");
    // In the shared temporary folder (no XDG_RUNTIME_DIR), where the name is easy to guess.
    QTest::newRow("shared temporary folder, a live holder that listens") << QString() << true << true;
    QTest::newRow("shared temporary folder, a held lock, nobody listens") << QString() << true << false;
    // XDG_RUNTIME_DIR set to a folder others may write to.
    QTest::newRow("runtime folder open to all") << QStringLiteral("shared") << true << true;
    // Planted in the bridge's own folder (a stale lock naming a live process): the peer's user tells.
    QTest::newRow("another user's listener in the own folder") << QStringLiteral("own") << false << true;
}

void TestSingleInstance::anotherUsersLockAndSocketAreIgnored()
{
    QFETCH(QString, runtimeFolder);
    QFETCH(bool, holdLock);
    QFETCH(bool, listen);
    if (::geteuid() != 0)
        QSKIP("acting as a second user needs root");
    SKIP_WITHOUT_ISOLATION();
    QTemporaryDir home;
    auto env = BridgeProcess::environment(home);
    const QString shared = home.filePath(QStringLiteral("tmp"));
    makeShared(shared);
    env.insert(QStringLiteral("TMPDIR"), shared);
    QString folder = shared;
    if (runtimeFolder.isEmpty()) {
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    } else if (runtimeFolder == QLatin1String("shared")) {
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), shared);
    } else {
        folder = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
    }
    const QString base = QStringLiteral("%1/olvara-bridge-%2").arg(folder).arg(::getuid());
    OtherUser other(base + QStringLiteral(".lock"), holdLock,
                    listen ? base + QStringLiteral(".sock") : QString());
    if (QTest::currentTestFailed())
        return;

    QProcess bridge;
    QVERIFY(BridgeProcess::start(bridge, env));
    auto stopBridge = qScopeGuard([&bridge] { BridgeProcess::stop(bridge); });
    Output output(bridge);
    QVERIFY2(output.waitFor("Olvara Bridge launching"), output.seen.constData());
    QVERIFY2(bridge.state() == QProcess::Running, output.seen.constData());
    QVERIFY(!output.contains("already runs"));
    QCOMPARE(other.sent(), QByteArray());
    if (runtimeFolder == QLatin1String("own"))
        QVERIFY(output.contains("A process of another user listens on the one-copy socket"));

    // And it is the copy that a later launch of the same user finds.
    QProcess later;
    QVERIFY(BridgeProcess::start(later, env));
    QVERIFY2(OlvaraTest::hasEnded(later, OlvaraTest::timeLeft()), "the later launch keeps running");
    QCOMPARE(later.exitCode(), 0);
    QVERIFY2(output.waitFor("A second launch asks this copy to show itself"), output.seen.constData());
    QCOMPARE(other.sent(), QByteArray());
}

namespace {
// The running copy in this process, in a runtime folder of its own.
struct RunningCopy
{
    explicit RunningCopy(const QString &subfolder = QString())
    {
        const QString folder = runtime.filePath(subfolder);
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", folder.toUtf8());
        instance = std::make_unique<SingleInstance>(QStringLiteral("olvara-bridge-test"));
    }
    ~RunningCopy() { qunsetenv("XDG_RUNTIME_DIR"); }

    std::unique_ptr<QLocalSocket> connectPeer() const
    {
        auto peer = std::make_unique<QLocalSocket>();
        peer->connectToServer(instance->socketPath());
        return peer->waitForConnected(5000) ? std::move(peer) : nullptr;
    }

    // A launch that sends its line in time is heard.
    bool hearsALaunch() const
    {
        QSignalSpy shown(instance.get(), &SingleInstance::activationRequested);
        const auto launch = connectPeer();
        if (!launch)
            return false;
        launch->write("show\n");
        return shown.wait(5000);
    }

    QTemporaryDir runtime;
    std::unique_ptr<SingleInstance> instance;
};
} // namespace

void TestSingleInstance::aPeerThatNeverEndsItsLineIsClosed()
{
    RunningCopy copy;
    copy.instance->lineDeadline = std::chrono::minutes(1);
    QVERIFY(copy.instance->claim());
    const auto peer = copy.connectPeer();
    QVERIFY(peer);

    // 16 MiB without a newline: the copy stops reading at the line's limit and closes the peer, so
    // what it is sent never piles up in it.
    const QByteArray block(64 * 1024, 'x');
    qint64 written = 0;
    QElapsedTimer clock;
    clock.start();
    while (peer->state() == QLocalSocket::ConnectedState && written < 16 * 1024 * 1024 &&
           clock.elapsed() < 20000) {
        if (peer->bytesToWrite() < block.size())
            written += peer->write(block);
        peer->waitForBytesWritten(10);
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QLocalSocket::UnconnectedState, 5000);
    QVERIFY2(clock.elapsed() < 20000, "the peer was never closed");
}

void TestSingleInstance::anIdlePeerIsClosedAfterTheDeadline()
{
    RunningCopy copy;
    copy.instance->lineDeadline = std::chrono::milliseconds(200);
    QVERIFY(copy.instance->claim());
    QElapsedTimer clock;
    clock.start();
    const auto peer = copy.connectPeer();
    QVERIFY(peer);
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QLocalSocket::UnconnectedState, 5000);
    QVERIFY(clock.elapsed() >= 150);

    QVERIFY(copy.hearsALaunch());
}

void TestSingleInstance::idlePeersAreCapped()
{
    RunningCopy copy;
    copy.instance->lineDeadline = std::chrono::minutes(1);
    copy.instance->maxPeers = 4;
    QVERIFY(copy.instance->claim());
    std::vector<std::unique_ptr<QLocalSocket>> peers;
    for (int i = 0; i < 40; ++i) {
        peers.push_back(copy.connectPeer());
        QVERIFY(peers.back());
    }
    const auto open = [&peers] {
        return std::count_if(peers.cbegin(), peers.cend(),
                             [](const auto &peer) { return peer->state() == QLocalSocket::ConnectedState; });
    };
    // The oldest make room: the last ones stay.
    QTRY_COMPARE(open(), 4);
    for (size_t i = 0; i < peers.size(); ++i)
        QCOMPARE(peers[i]->state() == QLocalSocket::ConnectedState, i >= peers.size() - 4);
    QVERIFY(copy.hearsALaunch());
}

void TestSingleInstance::aFolderPathTooLongForASocketStillServes()
{
    RunningCopy copy(QString(120, QLatin1Char('r')));
    QVERIFY(copy.instance->claim());
    QSignalSpy shown(copy.instance.get(), &SingleInstance::activationRequested);
    SingleInstance later(QStringLiteral("olvara-bridge-test"));
    QVERIFY(!later.claim());
    QTRY_COMPARE(shown.size(), 1);
}

namespace {
// A plain connection to the running copy's socket (accepted by the system, not yet by the copy).
int connectRaw(const QString &socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, QFile::encodeName(socketPath).constData(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

void TestSingleInstance::aLaunchWaitingToBeReadIsHeardAtTheCap()
{
    // A launch and three idle peers fill the cap. Then, while the copy is not looking, the launch
    // sends its line and four more idle peers connect: the launch is now the oldest, its line
    // there but not yet read. Making room, the copy reads it rather than dropping the launch.
    RunningCopy copy;
    copy.instance->lineDeadline = std::chrono::minutes(1);
    copy.instance->maxPeers = 4;
    QVERIFY(copy.instance->claim());
    QSignalSpy shown(copy.instance.get(), &SingleInstance::activationRequested);
    std::vector<int> peers;
    const auto closePeers = qScopeGuard([&peers] {
        for (const int fd : peers)
            ::close(fd);
    });
    for (int i = 0; i < 4; ++i) {
        peers.push_back(connectRaw(copy.instance->socketPath()));
        QVERIFY(peers.back() >= 0);
    }
    QTRY_COMPARE(copy.instance->openPeers(), 4);
    QCOMPARE(::send(peers.front(), "show\n", 5, MSG_NOSIGNAL), 5);
    for (int i = 0; i < 4; ++i)
        peers.push_back(connectRaw(copy.instance->socketPath()));
    QTRY_COMPARE(shown.size(), 1);
    // The launch sees an orderly close, which tells it that it was heard.
    char byte;
    QCOMPARE(::recv(peers.front(), &byte, 1, 0), 0);
}

void TestSingleInstance::anotherUsersPeerIsNotHeard()
{
    // A process of another user (`nobody`) reaches the running copy's socket (its folder and the
    // socket opened up for the test) and asks it to show itself: closed unheard.
    if (::geteuid() != 0)
        QSKIP("acting as a second user needs root");
    RunningCopy copy;
    QVERIFY(copy.instance->claim());
    const passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    QCOMPARE(::chmod(QFile::encodeName(copy.runtime.path()).constData(), 0711), 0);
    QCOMPARE(::chmod(QFile::encodeName(copy.instance->socketPath()).constData(), 0777), 0);
    QSignalSpy shown(copy.instance.get(), &SingleInstance::activationRequested);
    LogCapture log;
    const QByteArray path = QFile::encodeName(copy.instance->socketPath());
    // The child tells how far it got through a pipe once the copy has closed its link.
    int report[2];
    QCOMPARE(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        char outcome = 'u'; // could not become the other user
        if (::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
            outcome = 'c'; // could not connect
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                [[maybe_unused]] const ssize_t sent = ::send(fd, "show\n", 5, MSG_NOSIGNAL);
                char byte;
                while (::recv(fd, &byte, 1, 0) > 0) {
                }
                outcome = 'k';
            }
        }
        [[maybe_unused]] const ssize_t told = ::write(report[1], &outcome, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char outcome = 0;
    const auto reported = [&] { return outcome != 0 || ::read(report[0], &outcome, 1) == 1; };
    QTRY_VERIFY(reported());
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    QCOMPARE(outcome, 'k');
    QCOMPARE(shown.size(), 0);
    QVERIFY(log.contains(QStringLiteral("A process of another user reached the one-copy socket; closed")));
    QVERIFY(copy.hearsALaunch());
}

void TestSingleInstance::aLaunchDroppedUnheardAsksAgain()
{
    // A running copy (here a stand-in holding the lock and the socket) drops the launch's first
    // link with its line unread, as it does to its oldest peer under a flood; it reads the second.
    // The launch must not take the first for an answer.
    RunningCopy copy;
    QLockFile held(copy.runtime.filePath(QStringLiteral("olvara-bridge-test-%1.lock").arg(::getuid())));
    QVERIFY(held.tryLock(0));
    const QByteArray path = QFile::encodeName(copy.instance->socketPath());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(::listen(listener, 4), 0);
    const timeval patience{5, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    QByteArray secondLine;
    std::thread standIn([&] {
        const int first = ::accept(listener, nullptr, nullptr);
        pollfd sent{first, POLLIN, 0};
        ::poll(&sent, 1, 5000);
        ::close(first); // the line unread: a reset
        const int second = ::accept(listener, nullptr, nullptr);
        if (second < 0)
            return;
        ::setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char line[16];
        const ssize_t got = ::recv(second, line, sizeof line, 0);
        secondLine = QByteArray(line, int(qMax<ssize_t>(got, 0)));
        ::close(second);
    });
    SingleInstance later(QStringLiteral("olvara-bridge-test"));
    const bool runs = later.claim();
    standIn.join();
    ::close(listener);
    QVERIFY(!runs);
    QCOMPARE(secondLine, QByteArray("show\n"));
}

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
