// The shared epoll set and deadline timer of the inbound connections: readiness reaches the client
// that watches now (never one that left during the same batch), deadlines fall in order and may be
// moved or dropped, and objects handed over during a batch are deleted once it ends.
#include "inbound/SocketPoller.h"

#include <QPointer>
#include <QTest>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Pair
{
    int fds[2] = {-1, -1};
    Pair() { QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0); }
    ~Pair()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

class Recorder : public QObject, public SocketPoller::Client
{
public:
    explicit Recorder(QString name, QStringList *log) : m_name(std::move(name)), m_log(log) {}
    std::function<void()> onReady;
    void socketReady(uint32_t) override
    {
        m_log->append(m_name + QStringLiteral(" ready"));
        if (onReady)
            onReady();
    }
    void deadlinePassed() override { m_log->append(m_name + QStringLiteral(" late")); }

private:
    QString m_name;
    QStringList *m_log;
};

} // namespace

class TestSocketPoller : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readinessGoesToWhoWatchesNow();
    void deadlinesFallInOrder();
};

void TestSocketPoller::readinessGoesToWhoWatchesNow()
{
    SocketPoller &poller = SocketPoller::forCurrentThread();
    QStringList log;
    Pair a;
    Pair b;
    auto *first = new Recorder(QStringLiteral("a"), &log);
    auto *second = new Recorder(QStringLiteral("b"), &log);
    QPointer<Recorder> secondAlive(second);
    QVERIFY(poller.watch(a.fds[0], EPOLLIN, first));
    QVERIFY(poller.watch(b.fds[0], EPOLLIN, second));
    // Both become ready in the same batch; whichever is served first ends the other and hands both
    // over for deletion: the other is never served, and neither is deleted before the batch ends.
    const auto endBoth = [&] {
        poller.unwatch(a.fds[0]);
        poller.unwatch(b.fds[0]);
        poller.deleteSoon(first);
        poller.deleteSoon(second);
        QVERIFY(secondAlive);
    };
    first->onReady = endBoth;
    second->onReady = endBoth;
    QCOMPARE(::write(a.fds[1], "x", 1), 1);
    QCOMPARE(::write(b.fds[1], "y", 1), 1);
    QTRY_VERIFY(!secondAlive);
    QCOMPARE(log.size(), 1);

    // Silenced, a readable socket stays quiet; watched again, it speaks.
    auto *third = new Recorder(QStringLiteral("c"), &log);
    QVERIFY(poller.watch(a.fds[0], 0, third));
    QTest::qWait(50);
    QCOMPARE(log.size(), 1);
    third->onReady = [&] { poller.unwatch(a.fds[0]); };
    QVERIFY(poller.watch(a.fds[0], EPOLLIN, third));
    QTRY_COMPARE(log.last(), QStringLiteral("c ready"));
    delete third;
}

void TestSocketPoller::deadlinesFallInOrder()
{
    SocketPoller &poller = SocketPoller::forCurrentThread();
    QStringList log;
    Recorder later(QStringLiteral("later"), &log);
    Recorder sooner(QStringLiteral("sooner"), &log);
    Recorder dropped(QStringLiteral("dropped"), &log);
    Recorder moved(QStringLiteral("moved"), &log);
    const auto now = SocketPoller::Clock::now();
    poller.setDeadline(&later, now + 150ms);
    poller.setDeadline(&sooner, now + 30ms); // earlier than the timer was set for
    poller.setDeadline(&dropped, now + 10ms);
    poller.clearDeadline(&dropped);
    poller.setDeadline(&moved, now + 20ms);
    poller.setDeadline(&moved, now + 80ms);
    QVERIFY(poller.hasDeadline(&moved));
    QTRY_COMPARE(log.size(), 3);
    QCOMPARE(log, (QStringList{QStringLiteral("sooner late"), QStringLiteral("moved late"),
                               QStringLiteral("later late")}));
    QVERIFY(!poller.hasDeadline(&later));
    QVERIFY(SocketPoller::Clock::now() - now >= 150ms);
}

QTEST_GUILESS_MAIN(TestSocketPoller)
#include "tst_socketpoller.moc"
