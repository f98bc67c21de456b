// Who makes room at the endpoint's cap: real connections (HTTPConnection on socket pairs), each in
// the state the case needs, and the order in which they go.

#include "inbound/ConnectionCap.h"
#include "inbound/HTTPConnection.h"
#include "inbound/MCPEndpoint.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What a peer sends: nothing yet, a keyless head announcing a body it holds back (refused on its
// head, then lingering), a keyed head with its body (served), or a keyed GET announcing a body it
// holds back (answered on its head, then lingering).
enum class Peer { silent, keyless, keyed, answeredKeyed };

QByteArray sent(Peer peer)
{
    switch (peer) {
    case Peer::silent:
        return {};
    case Peer::keyless:
        return "POST /mcp HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
    case Peer::keyed:
        return "POST /mcp HTTP/1.1\r\nAuthorization: Bearer k\r\nContent-Length: 2\r\n\r\n{}";
    case Peer::answeredKeyed:
        return "GET /mcp HTTP/1.1\r\nAuthorization: Bearer k\r\nContent-Length: 100\r\n\r\n";
    }
    return {};
}

// The connections of one endpoint, as it keeps them: children of one object, oldest first, counted
// open until their socket closes, served as they come.
class Connections : public QObject
{
public:
    explicit Connections(int limit)
        : limit(limit), cap(
                            this, [this] { return open; }, [this] { return this->limit; },
                            [this](HTTPConnection *connection, bool newcomer) {
                                pushedOut.append({connection, newcomer});
                                connection->dispose();
                            })
    {
    }
    ~Connections() override
    {
        for (const int fd : m_peers)
            ::close(fd);
    }

    // A connection whose peer has sent `peer`'s bytes; read at once only if `readNow`.
    HTTPConnection *take(Peer peer, bool readNow = true)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            return nullptr;
        m_peers.push_back(fds[1]);
        auto *connection = new HTTPConnection(fds[0], this);
        ++open;
        connection->released = [this] { --open; };
        if (readNow)
            serve(connection);
        send(connection, peer);
        if (readNow)
            connection->readArrived();
        return connection;
    }
    // Sends `peer`'s bytes on the connection's other end (it is read when the event loop runs, or
    // when something reads what has come).
    void send(HTTPConnection *connection, Peer peer)
    {
        const QByteArray bytes = sent(peer);
        const int fd = m_peers[size_t(children().indexOf(connection))];
        QCOMPARE(::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL), bytes.size());
    }
    void serve(HTTPConnection *connection)
    {
        connection->readHead([this, connection](Result<HTTPFrame::Request> head) {
            if (!head.isOk()) {
                connection->dispose();
                return;
            }
            const bool keyed = head.value().header(QStringLiteral("Authorization")).has_value();
            if (keyed && head.value().method == QLatin1String("POST"))
                return; // served: held by a call that has not answered yet
            connection->refused = !keyed;
            connection->write(HTTPFrame::textResponse(keyed ? 405 : 401, QStringLiteral("no")),
                              [connection](Result<void>) { connection->finish(); });
            if (!keyed)
                cap.addRefusal(connection);
        });
    }
    // A newcomer taken as the endpoint takes one at the cap; whether more may be taken now.
    bool takeOnTrial(Peer peer) { return cap.endTrial(take(peer)); }

    int limit;
    int open = 0;
    ConnectionCap cap;
    QList<std::pair<HTTPConnection *, bool>> pushedOut; // and whether as the newcomer

private:
    std::vector<int> m_peers; // by child index
};

} // namespace

class TestConnectionCap : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roomIsMadeInItsOrder_data();
    void roomIsMadeInItsOrder();
    void aHeadThatHasComeIsReadNotPushedOut();
    void newcomerOnTrial_data();
    void newcomerOnTrial();
    void crowdedUntilAHeadHasHadItsTime();
    void aCapThatWouldNotFitTheOpenFilesIsLowered_data();
    void aCapThatWouldNotFitTheOpenFilesIsLowered();
};

Q_DECLARE_METATYPE(Peer)
Q_DECLARE_METATYPE(ConnectionCap::Room)

void TestConnectionCap::roomIsMadeInItsOrder_data()
{
    // The connections at the cap, oldest first; the head's grace; what makeRoom() finds; which
    // one has gone (-1: none) and whether it went with a 503.
    QTest::addColumn<QList<Peer>>("peers");
    QTest::addColumn<int>("graceMs");
    QTest::addColumn<ConnectionCap::Room>("room");
    QTest::addColumn<int>("gone");
    QTest::addColumn<bool>("pushedOut");
    using R = ConnectionCap::Room;
    const int longGrace = 5 * 60 * 1000;
    QTest::newRow("a refusal before an older head on its way")
        << QList<Peer>{Peer::silent, Peer::answeredKeyed, Peer::keyless} << 0 << R::Made << 2 << false;
    QTest::newRow("then the head that has waited longest")
        << QList<Peer>{Peer::keyed, Peer::silent, Peer::silent, Peer::answeredKeyed} << 0 << R::Made << 1
        << true;
    QTest::newRow("a head within its time stays; an answer reading away its body goes")
        << QList<Peer>{Peer::silent, Peer::answeredKeyed} << longGrace << R::Made << 1 << false;
    QTest::newRow("heads within their time only: the newcomer must show its own")
        << QList<Peer>{Peer::keyed, Peer::silent} << longGrace << R::Trial << -1 << false;
    QTest::newRow("every one being served")
        << QList<Peer>{Peer::keyed, Peer::keyed} << 0 << R::None << -1 << false;
}

void TestConnectionCap::roomIsMadeInItsOrder()
{
    QFETCH(QList<Peer>, peers);
    QFETCH(int, graceMs);
    QFETCH(ConnectionCap::Room, room);
    QFETCH(int, gone);
    QFETCH(bool, pushedOut);
    Connections connections(int(peers.size()));
    connections.cap.headGrace = std::chrono::milliseconds(graceMs);
    QList<HTTPConnection *> taken;
    for (const Peer peer : peers)
        taken << connections.take(peer);
    QCOMPARE(connections.open, peers.size());
    QCOMPARE(connections.cap.makeRoom(), room);
    for (qsizetype i = 0; i < taken.size(); ++i)
        QCOMPARE(taken[i]->isOpen(), i != gone);
    QCOMPARE(connections.pushedOut.size(), pushedOut ? 1 : 0);
    if (pushedOut)
        QVERIFY(!connections.pushedOut.first().second);
}

void TestConnectionCap::aHeadThatHasComeIsReadNotPushedOut()
{
    // The oldest connection's request has come but not been read yet: it is served, and the next
    // head still on its way goes instead.
    Connections connections(2);
    connections.cap.headGrace = {};
    HTTPConnection *served = connections.take(Peer::silent, false);
    connections.serve(served);
    HTTPConnection *waiting = connections.take(Peer::silent);
    connections.send(served, Peer::keyed);
    QCOMPARE(connections.cap.makeRoom(), ConnectionCap::Room::Made);
    QVERIFY(served->isOpen() && !served->isWaitingForHead());
    QVERIFY(!waiting->isOpen());
    QCOMPARE(connections.pushedOut.size(), 1);
}

void TestConnectionCap::newcomerOnTrial_data()
{
    // Heads on their way fill the cap of one and `beyond` places past it; then a newcomer comes
    // that has sent `newcomer`. Whether it stays, which one was pushed out, and whether more may be
    // taken now. `crowdGraceMs`: the time every head has however crowded.
    QTest::addColumn<int>("beyond");
    QTest::addColumn<int>("crowdGraceMs");
    QTest::addColumn<Peer>("newcomer");
    QTest::addColumn<bool>("stays");
    QTest::addColumn<int>("pushedOut"); // -1: none; else the index, the newcomer last
    QTest::addColumn<bool>("takeMore");
    const int longGrace = 5 * 60 * 1000;
    QTest::newRow("its head on its way, room beyond the cap")
        << 0 << longGrace << Peer::silent << true << -1 << true;
    QTest::newRow("its head on its way, no room beyond: kept, and no more taken")
        << 1 << longGrace << Peer::silent << true << -1 << false;
    QTest::newRow("its head on its way, no room beyond, the oldest past the crowd's time")
        << 1 << 0 << Peer::silent << true << 0 << true;
    QTest::newRow("one past that: turned away") << 2 << longGrace << Peer::silent << false << 3 << false;
    QTest::newRow("refused on its head") << 1 << longGrace << Peer::keyless << false << -1 << true;
    QTest::newRow("whole and served, room beyond the cap")
        << 0 << longGrace << Peer::keyed << true << -1 << true;
    QTest::newRow("whole and served, no room beyond: the oldest head goes at once")
        << 1 << longGrace << Peer::keyed << true << 0 << true;
}

void TestConnectionCap::newcomerOnTrial()
{
    QFETCH(int, beyond);
    QFETCH(int, crowdGraceMs);
    QFETCH(Peer, newcomer);
    QFETCH(bool, stays);
    QFETCH(int, pushedOut);
    QFETCH(bool, takeMore);
    Connections connections(1);
    connections.cap.headGrace = std::chrono::minutes(5);
    connections.cap.crowdGrace = std::chrono::milliseconds(crowdGraceMs);
    QList<HTTPConnection *> taken;
    for (int i = 0; i < 1 + beyond; ++i)
        taken << connections.take(Peer::silent);
    QCOMPARE(connections.cap.makeRoom(), ConnectionCap::Room::Trial);
    QCOMPARE(connections.takeOnTrial(newcomer), takeMore);
    taken << qobject_cast<HTTPConnection *>(connections.children().last());
    QCOMPARE(taken.last()->isOpen(), stays);
    QCOMPARE(connections.pushedOut.size(), pushedOut < 0 ? 0 : 1);
    if (pushedOut >= 0) {
        QCOMPARE(connections.pushedOut.first().first, taken[pushedOut]);
        QCOMPARE(connections.pushedOut.first().second, pushedOut == taken.size() - 1);
    }
    QVERIFY(connections.open <= 2 * connections.limit + 1);
}

void TestConnectionCap::crowdedUntilAHeadHasHadItsTime()
{
    // The cap of one, the room beyond it and one more hold heads on their way: no more are taken
    // until the one that has waited longest has had the crowd's time.
    Connections connections(1);
    connections.cap.headGrace = std::chrono::minutes(5);
    connections.cap.crowdGrace = std::chrono::minutes(5);
    for (int i = 0; i < 2; ++i)
        connections.take(Peer::silent);
    QVERIFY(!connections.cap.crowded());
    HTTPConnection *oldest = qobject_cast<HTTPConnection *>(connections.children().first());
    connections.take(Peer::silent);
    QVERIFY(connections.cap.crowded());
    QVERIFY(!connections.cap.roomInCrowd());
    QCOMPARE(connections.open, 3);
    connections.cap.crowdGrace = {};
    QVERIFY(connections.cap.roomInCrowd());
    QVERIFY(!oldest->isOpen());
    QVERIFY(!connections.cap.crowded());
}

void TestConnectionCap::aCapThatWouldNotFitTheOpenFilesIsLowered_data()
{
    QTest::addColumn<int>("openFiles"); // the process's soft limit
    QTest::addColumn<int>("setting");
    QTest::addColumn<int>("cap");
    // Twice the cap, one more, and the reserve of 128 must fit.
    QTest::newRow("a desktop's usual limit, the default cap") << 1024 << 256 << 256;
    QTest::newRow("a desktop's usual limit, a cap of 600") << 1024 << 600 << 447;
    QTest::newRow("just fits") << 1329 << 600 << 600;
    QTest::newRow("one short") << 1328 << 600 << 599;
    QTest::newRow("hardly room for the reserve") << 131 << 600 << 1;
}

void TestConnectionCap::aCapThatWouldNotFitTheOpenFilesIsLowered()
{
    // Past the limit every further connection fails to be taken ("Too many open files"), and the
    // peers holding the rest are never pushed out for a valid agent: the cap must fit.
    QFETCH(int, openFiles);
    QFETCH(int, setting);
    QFETCH(int, cap);
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < rlim_t(openFiles))
        QSKIP("the hard limit on open files is lower than the case's");
    rlimit lowered = before;
    lowered.rlim_cur = rlim_t(openFiles);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto restoreLimit = qScopeGuard([&before] { ::setrlimit(RLIMIT_NOFILE, &before); });
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.json")));
    Settings::setSharedForTesting(&settings);
    const auto restoreSettings = qScopeGuard([] { Settings::setSharedForTesting(nullptr); });
    QVERIFY(settings.setValue(SettingsKey::inboundMCPMaxConnections, setting));

    LogCapture log;
    MCPEndpoint endpoint;
    endpoint.configure(0, nullptr);
    QVERIFY(endpoint.start().isOk());
    QCOMPARE(endpoint.maxConnections(), cap);
    const QString line = QStringLiteral("MCPEndpoint connection limit lowered from %1 to %2: the process may "
                                        "open %3 files, and each connection takes one (up to twice the limit "
                                        "while heads are on their way)")
                             .arg(setting)
                             .arg(cap)
                             .arg(openFiles);
    const auto lines = [&log] {
        int count = 0;
        for (const LogCapture::Entry &entry : log.entries())
            count += entry.message.contains(QLatin1String("connection limit lowered")) ? 1 : 0;
        return count;
    };
    QCOMPARE(lines(), cap < setting ? 1 : 0);
    QVERIFY(cap == setting || log.containsExactly(line));
    // Said once: not again at a restart; the setting's change is followed at once.
    endpoint.stop();
    QVERIFY(endpoint.start().isOk());
    QCOMPARE(lines(), cap < setting ? 1 : 0);
    QVERIFY(settings.setValue(SettingsKey::inboundMCPMaxConnections, 2));
    QCOMPARE(endpoint.maxConnections(), std::min(2, cap));
}

QTEST_GUILESS_MAIN(TestConnectionCap)
#include "tst_connectioncap.moc"
