// The relay link against the relay stand-in on loopback, with shortened timings (one check runs at
// the real 2 s connected delay).

#include "RelayStandin.h"
#include "core/RelayWebSocket.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "support/HostilePeerText.h"
#include "support/SharedStores.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
// Counts connects and records, in order, every disconnect error and decoded message the link hands
// its delegate.
struct RecordingDelegate : RelayWebSocketDelegate
{
    int connects = 0;
    // An empty optional marks a disconnect that reported no error.
    QList<std::optional<Error>> disconnects;
    QList<RelayMessage> messages;

    void relayWebSocketDidConnect() override { ++connects; }
    void relayWebSocketDidDisconnect(const std::optional<Error> &error) override
    {
        disconnects.append(error);
    }
    void relayWebSocketDidReceive(const RelayMessage &message) override { messages.append(message); }
};

// Counts the captured log entries that match a predicate.
int countEntries(const LogCapture &log, const std::function<bool(const LogCapture::Entry &)> &match)
{
    const auto entries = log.entries();
    return int(std::count_if(entries.begin(), entries.end(), match));
}

// A token that changes a URL's shape unless it is percent-encoded.
const QString kToken = QStringLiteral("tok+en/with=odd&chars %#?");
} // namespace

class TestRelayWebSocket : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void connectsWithEncodedTokenAndReportsConnected();
    void duplicateConnectKeepsFirstToken();
    void bothPingsFlowAndPongsAreDropped();
    void incomingFrames();
    void peerTextsAreEscapedInTheLog();
    void backOffDoublesAndResetsAfterRestart();
    void refusedTokenIsRetriedAndNeverLogged();
    void disconnectWhileReconnectQueued_data();
    void disconnectWhileReconnectQueued();
    void sendingWithoutSocket();
    void framesSentWhileOpeningAreQueued();
    void unusableHostDoesNotOpen();
    void connectedAfterTwoSecondsInRealTime();

private:
    // Builds a link with timings cut to tens of milliseconds so connected checks and reconnects
    // finish quickly; the delegate may be null.
    std::unique_ptr<RelayWebSocket> makeLink(RecordingDelegate *delegate = nullptr);

    std::unique_ptr<SharedStores> m_stores;
    Settings *m_settings = nullptr;
    std::unique_ptr<RelayStandin> m_relay;
};

void TestRelayWebSocket::initTestCase()
{
    m_stores = std::make_unique<SharedStores>(SharedStores::Secrets::untouched);
    m_settings = &m_stores->settings();
}

void TestRelayWebSocket::cleanupTestCase()
{
    m_stores.reset();
}

// Each test gets a fresh relay that knows kToken, with the relayHost setting pointed at it, so no
// bridge from an earlier test is attached.
void TestRelayWebSocket::init()
{
    m_relay = std::make_unique<RelayStandin>();
    QVERIFY(m_relay->listen());
    m_relay->addBridgeToken(kToken);
    m_settings->setValue("relayHost", m_relay->host());
}

void TestRelayWebSocket::cleanup()
{
    m_relay.reset();
}

std::unique_ptr<RelayWebSocket> TestRelayWebSocket::makeLink(RecordingDelegate *delegate)
{
    auto link = std::make_unique<RelayWebSocket>();
    link->setDelegate(delegate);
    // With a 20 ms start and a 160 ms cap, the reconnect waits run 20, 40, 80, 160 and then stay
    // at 160.
    link->connectedCheckDelay = 30ms;
    link->initialReconnectDelay = 20ms;
    link->maxReconnectDelay = 160ms;
    return link;
}

// The token is percent-encoded in the URL and the relay gets it back intact. isRunning holds as
// soon as connect is called, but isConnected waits for the connected check delay.
void TestRelayWebSocket::connectsWithEncodedTokenAndReportsConnected()
{
    RecordingDelegate delegate;
    auto link = makeLink(&delegate);
    QSignalSpy connectedSpy(link.get(), &RelayWebSocket::linkConnected);
    QSignalSpy bridgeSpy(m_relay.get(), &RelayStandin::bridgeConnected);

    link->connect(kToken);
    QVERIFY(link->isRunning());
    QVERIFY(!link->isConnected());
    QTRY_COMPARE(delegate.connects, 1);
    QCOMPARE(connectedSpy.count(), 1);
    QVERIFY(link->isConnected());
    QCOMPARE(bridgeSpy.count(), 1);
    QCOMPARE(bridgeSpy.at(0).at(0).toString(), kToken);
    QCOMPARE(m_relay->attemptedTokens(), QStringList{kToken});
    // The link opens the /ws/bridge path.
    QCOMPARE(m_relay->requests().last().path, QString("/ws/bridge"));
}

// A second connect, whether the socket is still opening or already open, is logged and ignored, so
// the relay sees only the first token.
void TestRelayWebSocket::duplicateConnectKeepsFirstToken()
{
    RecordingDelegate delegate;
    auto link = makeLink(&delegate);
    LogCapture log;
    link->connect(kToken);
    link->connect("other-token"); // still opening: ignored
    QTRY_COMPARE(delegate.connects, 1);
    link->connect("other-token"); // open: ignored
    QCOMPARE(countEntries(log,
                          [](const LogCapture::Entry &e) {
                              return e.message ==
                                     QStringLiteral("Already connected — skipping duplicate connect");
                          }),
             2);
    // Leaves time for any second connection to reach the relay before counting.
    QTest::qWait(50);
    QCOMPARE(m_relay->attemptedTokens(), QStringList{kToken});
    QCOMPARE(m_relay->bridgeCount(), 1);
}

// Two pings run side by side. A WebSocket ping frame is answered with a pong frame, which fires
// pongReceived, and a JSON ping text is answered with a pong message.
void TestRelayWebSocket::bothPingsFlowAndPongsAreDropped()
{
    RecordingDelegate delegate;
    auto link = makeLink(&delegate);
    link->jsonPingInterval = 40ms;
    link->pingInterval = 40ms;
    QSignalSpy pongSpy(link.get(), &RelayWebSocket::pongReceived);
    QStringList pingTexts;
    connect(m_relay.get(), &RelayStandin::bridgeText, this, [&](const QString &text) {
        if (text.contains("\"ping\""))
            pingTexts.append(text);
    });
    LogCapture log;

    link->connect(kToken);
    QTRY_VERIFY(pingTexts.size() >= 2);
    QTRY_VERIFY(pongSpy.count() >= 2); // ping frames answered by the relay

    // The JSON ping is a fixed text with a bare 13-digit millisecond count.
    static const QRegularExpression shape(R"(^\{"type":"ping","timestamp":(\d{13})\}$)");
    const auto match = shape.match(pingTexts.first());
    QVERIFY2(match.hasMatch(), qPrintable(pingTexts.first()));
    // The timestamp must lie within a minute of the clock, which rules out a count in seconds or a
    // fixed value.
    QVERIFY(qAbs(match.captured(1).toLongLong() - QDateTime::currentMSecsSinceEpoch()) < 60000);

    // The relay answers every JSON ping with {"type":"pong"}: dropped before decoding, not logged.
    QVERIFY(delegate.messages.isEmpty());
    // The pongs leave neither a received-message line nor a decode failure in the log.
    QVERIFY(!log.contains("type=pong"));
    QVERIFY(!log.contains("Failed to decode"));
}

// Of six frames, three reach the delegate. A frame without a type and one with a number as content
// fail to decode, and the invalid UTF-8 binary frame is dropped. A binary frame holding valid JSON
// decodes like text.
void TestRelayWebSocket::incomingFrames()
{
    RecordingDelegate delegate;
    auto link = makeLink(&delegate);
    QSignalSpy receivedSpy(link.get(), &RelayWebSocket::messageReceived);
    link->connect(kToken);
    QTRY_COMPARE(delegate.connects, 1);
    // Capture starts after connecting, so the counts below cover only these frames.
    LogCapture log;

    QVERIFY(m_relay->sendTextToBridge(R"({"id":"no-type"})"));
    QVERIFY(m_relay->sendTextToBridge(R"({"type":"chat_message","messages":[{"role":"user","content":5}]})"));
    QVERIFY(m_relay->sendTextToBridge(R"({"type": "pong"})"));
    QVERIFY(m_relay->sendBinaryToBridge("\xff\xfe not utf-8"));
    QVERIFY(m_relay->sendBinaryToBridge(R"({"type":"agent_memory_read_response","id":"r1","content":"ok"})"));
    const QString chatId = m_relay->sendChatMessage("hello");
    QVERIFY(!chatId.isEmpty());

    QTRY_COMPARE(delegate.messages.size(), 3);
    QCOMPARE(receivedSpy.count(), 3);
    QCOMPARE(delegate.messages.at(0).type, QString("pong")); // spaced pong is not caught by the text check
    QCOMPARE(delegate.messages.at(1).type, QString("agent_memory_read_response"));
    QCOMPARE(delegate.messages.at(1).content, std::optional<QString>("ok"));
    const RelayMessage &chat = delegate.messages.at(2);
    QCOMPARE(chat.type, QString("chat_message"));
    QCOMPARE(chat.id, std::optional(chatId));
    QCOMPARE(chat.appUserId, std::optional(m_relay->appUserId()));
    QCOMPARE(chat.messages->first().value("content"), QString("hello"));

    QCOMPARE(countEntries(log,
                          [](const LogCapture::Entry &e) {
                              return e.message.startsWith(QLatin1String("Failed to decode message: "));
                          }),
             2);
    // A message without an id logs id=nil.
    QVERIFY(log.containsExactly("Received message type=pong id=nil"));
    QVERIFY(log.containsExactly(QStringLiteral("Received message type=chat_message id=%1").arg(chatId)));
    QCOMPARE(
        countEntries(log,
                     [](const LogCapture::Entry &e) { return e.category == "chat.olvara.bridge.WebSocket"; }),
        5); // two decode failures, three received; the invalid UTF-8 frame leaves no trace
}

void TestRelayWebSocket::peerTextsAreEscapedInTheLog()
{
    // What the relay sends reaches the log only escaped: a message's type and id, the key that made
    // a message undecodable, the reason it closed the link with.
    RecordingDelegate delegate;
    auto link = makeLink(&delegate);
    link->connect(kToken);
    QTRY_COMPARE(delegate.connects, 1);
    LogCapture log;
    // The first frame uses the text as type and id. The second uses it as a key inside a messages
    // entry, so it shows up in the decode error, and the close reason carries it into the receive
    // error.
    const QString hostile = OlvaraTest::hostilePeerText();
    QVERIFY(m_relay->sendToBridge(QJsonObject{{"type", hostile}, {"id", hostile}}));
    QVERIFY(m_relay->sendToBridge(
        QJsonObject{{"type", "chat_message"}, {"messages", QJsonArray{QJsonObject{{hostile, 5}}}}}));
    QTRY_COMPARE(delegate.messages.size(), 1);
    QCOMPARE(delegate.messages.first().type, hostile);
    m_relay->closeBridges(hostile);
    QTRY_VERIFY(!delegate.disconnects.isEmpty());

    // rawPeerTextIn returns any unescaped occurrence found in the log, so it must come back empty.
    const QString raw = OlvaraTest::rawPeerTextIn(log);
    QVERIFY2(raw.isEmpty(), qPrintable(raw));
    const QString tail = OlvaraTest::escapedHostileTail();
    // Each kind of line must appear exactly once and contain the escaped form of the text.
    for (const QString &line :
         {QStringLiteral("Received message type=x\\x1b[31mred"), QStringLiteral("Failed to decode message: "),
          QStringLiteral("WebSocket receive error: ")}) {
        QVERIFY2(countEntries(log,
                              [&](const LogCapture::Entry &e) {
                                  return e.message.startsWith(line) && e.message.contains(tail);
                              }) == 1,
                 qPrintable(line));
    }
}

// With the relay closed, every reconnect fails. The scheduled waits double from 20 ms up to the
// 160 ms cap and stay there, and each is logged in seconds with six decimals.
void TestRelayWebSocket::backOffDoublesAndResetsAfterRestart()
{
    RecordingDelegate delegate;
    auto link = makeLink(&delegate);
    QList<qint64> waits;
    connect(link.get(), &RelayWebSocket::reconnectScheduled, this, [&](qint64 ms) { waits.append(ms); });
    LogCapture log;
    link->connect(kToken);
    QTRY_COMPARE(delegate.connects, 1);

    // The port is kept so the relay can listen on the same address again.
    const quint16 port = m_relay->port();
    m_relay->close();
    QTRY_VERIFY(waits.size() >= 6);
    QCOMPARE(waits.mid(0, 6), (QList<qint64>{20, 40, 80, 160, 160, 160}));
    QVERIFY(log.containsExactly("Reconnecting in 0.020000s..."));
    QVERIFY(log.containsExactly("Reconnecting in 0.160000s..."));
    QVERIFY(!delegate.disconnects.isEmpty());
    // A dropped connection is reported with an error.
    QVERIFY(delegate.disconnects.first().has_value());
    QVERIFY(!link->isConnected());

    QVERIFY(m_relay->listen(port));
    // Once the relay is back, a queued attempt connects and the delay returns to its initial
    // value.
    QTRY_COMPARE(delegate.connects, 2);
    QCOMPARE(link->reconnectDelay(), 20ms);

    // A link that passed its connected check starts again at the shortest wait.
    waits.clear();
    // Closing the bridges from the relay side schedules a reconnect whose first wait is 20 ms, not
    // the 160 ms reached before.
    m_relay->closeBridges();
    QTRY_VERIFY(!waits.isEmpty());
    QCOMPARE(waits.first(), 20);
    QTRY_COMPARE(delegate.connects, 3);
}

// A refused token keeps the link retrying without connecting. No log line or reported error may
// contain either token, raw or percent-encoded, or the text token=.
void TestRelayWebSocket::refusedTokenIsRetriedAndNeverLogged()
{
    RecordingDelegate delegate;
    auto link = makeLink(&delegate);
    LogCapture log;
    const QString wrong = QStringLiteral("secret-wrong/token+1");
    link->connect(wrong);
    // When the socket fails, the queued frame is dropped with a Send failed line naming its type.
    link->sendJSON(QJsonObject{{"type", "agent_card"}}); // queued; the socket never opens
    QTRY_VERIFY(m_relay->attemptedTokens().size() >= 3);
    QVERIFY(log.contains("Send failed (agent_card): "));
    QCOMPARE(delegate.connects, 0);
    QVERIFY(delegate.disconnects.size() >= 2);
    QVERIFY(log.contains("WebSocket receive error: "));

    // After disconnect, a connect with the right token opens normally, so the refused attempts
    // left no state behind.
    link->disconnect();
    link->connect(kToken);
    QTRY_COMPARE(delegate.connects, 1);
    link->disconnect();
    QTRY_VERIFY(delegate.disconnects.size() >= 3);

    const QStringList secrets{wrong, kToken, QString::fromLatin1(QUrl::toPercentEncoding(wrong)),
                              QString::fromLatin1(QUrl::toPercentEncoding(kToken)), "token="};
    for (const LogCapture::Entry &entry : log.entries()) {
        for (const QString &secret : secrets)
            QVERIFY2(!entry.message.contains(secret), qPrintable(entry.message));
    }
    for (const auto &error : std::as_const(delegate.disconnects)) {
        for (const QString &secret : secrets)
            QVERIFY(!error || !error->description().contains(secret));
    }
}

// Rows: the link stays closed after disconnect, or a connect made right after opens exactly once.
void TestRelayWebSocket::disconnectWhileReconnectQueued_data()
{
    QTest::addColumn<bool>("connectAgain");
    QTest::newRow("stays closed") << false;
    QTest::newRow("connect again opens once") << true;
}

void TestRelayWebSocket::disconnectWhileReconnectQueued()
{
    QFETCH(bool, connectAgain);
    RecordingDelegate delegate;
    auto link = makeLink(&delegate);
    // A longer first wait makes sure disconnect lands while the reconnect is still queued.
    link->initialReconnectDelay = 60ms;
    QSignalSpy scheduled(link.get(), &RelayWebSocket::reconnectScheduled);
    link->connect(kToken);
    QTRY_COMPARE(delegate.connects, 1);

    m_relay->closeBridges();
    QTRY_COMPARE(scheduled.count(), 1);
    // disconnect must cancel the queued reconnect; the checks after the wait show it never ran,
    // whether or not connect is called again.
    link->disconnect();
    if (connectAgain) {
        link->connect(kToken);
        QTRY_COMPARE(delegate.connects, 2);
    }
    QTest::qWait(150); // past the queued reconnect
    // The relay sees one token attempt from the first connect and a second only if connect was
    // called again. Only one reconnect was ever scheduled.
    QCOMPARE(m_relay->attemptedTokens().size(), connectAgain ? 2 : 1);
    QCOMPARE(m_relay->bridgeCount(), connectAgain ? 1 : 0);
    QCOMPARE(link->isRunning(), connectAgain);
    QCOMPARE(scheduled.count(), 1);
    QCOMPARE(delegate.connects, connectAgain ? 2 : 1);
}

// After disconnect there is no socket. sendJSON logs that it drops the frame, send of a response
// drops it without a log line, and neither brings the link back up.
void TestRelayWebSocket::sendingWithoutSocket()
{
    RecordingDelegate delegate;
    auto link = makeLink(&delegate);
    link->connect(kToken);
    QTRY_COMPARE(delegate.connects, 1);
    link->disconnect();
    QTRY_COMPARE(delegate.disconnects.size(), 1);
    QVERIFY(delegate.disconnects.first().has_value()); // a requested close still reports its cause

    LogCapture log;
    link->sendJSON(QJsonObject{{"type", "agent_card"}});
    QVERIFY(log.containsExactly("sendJSON: no webSocketTask — dropping message"));
    log.clear();
    link->send(RelayResponse{"chat_response", "m1", "x", "u1"});
    QVERIFY(log.entries().isEmpty());
    // Leaves time for a reconnect to start if one had been scheduled.
    QTest::qWait(50);
    QVERIFY(!link->isRunning());
}

// Frames sent between connect and open are queued and go out in order once the socket opens.
void TestRelayWebSocket::framesSentWhileOpeningAreQueued()
{
    RecordingDelegate delegate;
    auto link = makeLink(&delegate);
    QStringList received;
    connect(m_relay.get(), &RelayStandin::bridgeMessage, this,
            [&](const QJsonObject &m) { received.append(m.value("type").toString()); });
    link->connect(kToken);
    link->sendJSON(QJsonObject{{"type", "agent_card"}, {"agent", QJsonObject{{"name", "My Mac"}}}});
    link->send(RelayResponse{"chat_response", "m1", "", "u1"});
    QTRY_COMPARE(received, (QStringList{"agent_card", "chat_response"}));

    // Once open, frames go straight out, from any thread too.
    std::thread([&] { link->sendJSON(QJsonObject{{"type", "chat_stream_end"}}); }).join();
    // The frame sent from the other thread still reaches the relay, after the two queued ones.
    QTRY_COMPARE(received.size(), 3);
    QCOMPARE(received.last(), QString("chat_stream_end"));
}

// connect resolves the host setting on every call. An empty or scheme-prefixed host logs the
// resolve error and leaves the link not running, and a valid setting lets the next connect open.
void TestRelayWebSocket::unusableHostDoesNotOpen()
{
    auto link = makeLink();
    LogCapture log;
    m_settings->setValue("relayHost", "");
    link->connect(kToken);
    QVERIFY(log.containsExactly("Cannot connect to relay: Relay host is not set"));
    QVERIFY(!link->isRunning());

    m_settings->setValue("relayHost", "https://" + m_relay->host());
    link->connect(kToken);
    QVERIFY(log.contains("Cannot connect to relay: Relay host \"https://"));
    QVERIFY(!link->isRunning());

    // Once the host is set, the next connect opens.
    m_settings->setValue("relayHost", m_relay->host());
    QSignalSpy connected(link.get(), &RelayWebSocket::linkConnected);
    link->connect(kToken);
    QTRY_COMPARE(connected.count(), 1);
}

// Runs with default timings: the socket opens quickly, but linkConnected only fires once the 2 s
// connected check has passed.
void TestRelayWebSocket::connectedAfterTwoSecondsInRealTime()
{
    RelayWebSocket link; // real timings
    // The defaults are a 2 s connected check, a 30 s frame ping, a 20 s JSON ping and a 60 s
    // reconnect cap.
    QCOMPARE(link.connectedCheckDelay, 2000ms);
    QCOMPARE(link.pingInterval, 30000ms);
    QCOMPARE(link.jsonPingInterval, 20000ms);
    QCOMPARE(link.maxReconnectDelay, 60000ms);
    QSignalSpy bridgeSpy(m_relay.get(), &RelayStandin::bridgeConnected);
    QElapsedTimer clock;
    qint64 reportedAt = -1;
    connect(&link, &RelayWebSocket::linkConnected, this, [&] { reportedAt = clock.elapsed(); });

    clock.start();
    link.connect(kToken);
    QTRY_COMPARE(bridgeSpy.count(), 1);
    QVERIFY(clock.elapsed() < 2000); // the socket is open well before it counts as connected
    QCOMPARE(reportedAt, -1);
    // The 10 s timeout leaves ample room above the 2 s delay.
    QTRY_VERIFY_WITH_TIMEOUT(reportedAt >= 0, 10000);
    QVERIFY2(reportedAt >= 2000, qPrintable(QString::number(reportedAt)));
}

QTEST_GUILESS_MAIN(TestRelayWebSocket)
#include "tst_relaywebsocket.moc"
