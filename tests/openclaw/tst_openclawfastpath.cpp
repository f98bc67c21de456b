// A companion's chat message through the relay stand-in, the bridge and the gateway stand-ins (its
// WebSocket protocol, and its HTTP interface on the same port), with the first sign-in of a device
// the gateway does not know yet, the gateway's queued messages, empty replies and its HTTP interface
// switched off.

#include "core/BackendRegistry.h"
#include "openclaw/FakeOpenClawTool.h"
#include "openclaw/MemorySyncService.h"
#include "openclaw/OpenClawBackend.h"
#include "openclaw/OpenClawClient.h"
#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "support/bridge/BridgeFixture.h"
#include "support/gateway_http/GatewayHttpStandIn.h"
#include "support/gateway_ws/GatewayWsStandIn.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QtTest>

#include <algorithm>
#include <optional>

using Step = GatewayWsStandIn::RunStep;
using Script = GatewayWsStandIn::ChatScript;
using Entries = QList<QPair<QString, QString>>;

namespace {

QStringList field(const QList<QJsonObject> &messages, const char *key)
{
    QStringList values;
    for (const QJsonObject &message : messages)
        values.append(message.value(QLatin1String(key)).toString());
    return values;
}

} // namespace

class TestOpenClawFastPath : public QObject
{
    Q_OBJECT

    std::unique_ptr<GatewayWsStandIn> gateway;
    std::unique_ptr<GatewayHttpStandIn> http; // the HTTP interface, WebSockets relayed to `gateway`
    std::unique_ptr<BridgeFixture> f;

    void startBridge()
    {
        f->start(gateway->httpEndpoint().toString());
        QVERIFY(!QTest::currentTestFailed());
        QTRY_VERIFY(f->manager->openClawWebSocket()->isUsable());
    }

    // The bridge on the gateway's one port, as with the real gateway; `webSocket` false leaves the
    // port without the WebSocket protocol.
    void startOnOnePort(bool webSocket = true)
    {
        if (webSocket)
            http->forwardWebSocketsTo(gateway->port());
        f->start(http->url().toString());
        QVERIFY(!QTest::currentTestFailed());
        if (webSocket)
            QTRY_VERIFY(f->manager->openClawWebSocket()->isUsable());
        // The default backend has been registered (its connect probes too), and every health probe
        // of the start (the start's, the sign-in's, the backend's) has been answered.
        QTRY_VERIFY(!http->requestsTo(QStringLiteral("/v1/models")).isEmpty());
        QTRY_VERIFY(BackendRegistry::shared().backend(QStringLiteral("openclaw")) != nullptr);
        QTRY_VERIFY(!probing());
    }

    // A health probe has been sent and its answer not yet read.
    bool probing() const
    {
        const QList<QNetworkReply *> replies = f->manager->openClawClient()->findChildren<QNetworkReply *>();
        return std::ranges::any_of(replies, [](const QNetworkReply *reply) {
            return !reply->isFinished() && reply->url().path() == QLatin1String("/v1/models");
        });
    }

    bool cardSaysConnected()
    {
        return f->manager->agentCardMessage()
            .value("card")
            .toObject()
            .value("capabilities")
            .toObject()
            .value("openclaw")
            .toObject()
            .value("connected")
            .toBool();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Some checks read the health probe's debug lines.
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.OpenClaw.debug=true"));
    }

    void init()
    {
        gateway = std::make_unique<GatewayWsStandIn>();
        QVERIFY(gateway->listen());
        http = std::make_unique<GatewayHttpStandIn>();
        QVERIFY(http->listen());
        f = std::make_unique<BridgeFixture>();
    }

    void cleanup()
    {
        f.reset();
        http.reset();
        gateway.reset();
    }

    // The bridge finds the tool in ~/.local/bin, has the gateway's pairing request approved, signs in
    // and streams the agent's answer back, leaving out another run's text.
    void unpairedDeviceIsApprovedThenAnswers()
    {
        FakeOpenClawTool tool(QStringLiteral(".local/bin"), f->env.home());
        gateway->connectAnswers = {
            GatewayWsStandIn::ConnectAnswer::notPaired(QStringLiteral("req-77")),
            GatewayWsStandIn::ConnectAnswer::helloOk(QStringLiteral("device-token-9"))};
        Script script = Script::growingReply({QStringLiteral("Hi"), QStringLiteral("Hi there")});
        Step foreign = Step::agentText(QStringLiteral("Another person's answer"));
        foreign.runId = QStringLiteral("run-of-someone-else");
        script.steps.insert(1, foreign);
        gateway->chatScripts = {script};
        startBridge();

        QCOMPARE(tool.calls(), QList<QStringList>({{"devices", "approve", "req-77"}}));
        QCOMPARE(gateway->connects().size(), 2);
        QVERIFY(gateway->connects().last().signatureValid);
        QCOMPARE(OpenClawDeviceIdentity::loadDeviceToken().value_or(QString()),
                 QStringLiteral("device-token-9"));

        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m1"), Entries{{"user", "hello"}}));
        QCOMPARE(field(replies.chunks, "delta"), QStringList({"Hi", " there"}));
        QCOMPARE(field(replies.chunks, "accumulated"), QStringList({"Hi", "Hi there"}));
        QCOMPARE(field(replies.chunks, "appUserId"), QStringList({"user-1", "user-1"}));
        QCOMPARE(field(replies.ends, "content"), QStringList{"Hi there"});
        QVERIFY(replies.responses.isEmpty());
        QCOMPARE(gateway->chatRequests().first().value("message").toString(), QStringLiteral("hello"));
    }

    // A run that fails in the gateway reaches the person at once, with the gateway's reason.
    void failedRunIsReportedAtOnce()
    {
        Script failing;
        failing.steps = {Step::agentText(QStringLiteral("Par")),
                         Step::chatError(QStringLiteral("model overloaded"))};
        gateway->chatScripts = {failing};
        startBridge();
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m2"), Entries{{"user", "hello"}}));
        QCOMPARE(field(replies.chunks, "delta"), QStringList{"Par"});
        QVERIFY(replies.ends.isEmpty());
        QCOMPARE(field(replies.responses, "content"), QStringList{"⚠️ Bridge error: model overloaded"});
    }

    void droppedLinkEndsTheTurn()
    {
        Script dropping;
        dropping.steps = {Step::agentText(QStringLiteral("Par")), Step::close(1011)};
        gateway->chatScripts = {dropping};
        startBridge();
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m3"), Entries{{"user", "hello"}}));
        QCOMPARE(field(replies.responses, "content"),
                 QStringList{"⚠️ Bridge error: Network error: OpenClaw WebSocket disconnected"});
        QVERIFY(replies.ends.isEmpty());
    }

    // Two messages back to back against a gateway that queues what comes while a session is busy,
    // also a moment after a run's end while it stores the reply: the second waits in the bridge
    // until the first's session is free, so that the gateway runs it at once under its own key.
    void backToBackChatsAreBothAnswered()
    {
        gateway->queueWhileBusy = true;
        gateway->busyAfterEndMs = 100;
        gateway->chatScripts = {Script::growingReply({QStringLiteral("First")}, 5),
                                Script::growingReply({QStringLiteral("Second")}, 5)};
        startBridge();
        f->relay.sendToBridge(BridgeFixture::chatMessage(QStringLiteral("m1"), Entries{{"user", "one"}}));
        f->relay.sendToBridge(BridgeFixture::chatMessage(QStringLiteral("m2"), Entries{{"user", "two"}}));
        QTRY_COMPARE(f->replies.value(QStringLiteral("m1")).closing(), 1);
        QTRY_COMPARE(f->replies.value(QStringLiteral("m2")).closing(), 1);
        QCOMPARE(field(f->replies.value(QStringLiteral("m1")).ends, "content"), QStringList{"First"});
        const ChatReplies second = f->replies.value(QStringLiteral("m2"));
        QCOMPARE(field(second.ends, "content"), QStringList{"Second"});
        QCOMPARE(field(second.chunks, "delta"), QStringList({"Second"}));
        QVERIFY(second.responses.isEmpty());
    }

    // A run that brings no text is reported as a failure on both roads, never as an empty answer.
    void emptyReplyIsAnError_data()
    {
        QTest::addColumn<bool>("webSocket");
        QTest::newRow("gateway WebSocket") << true;
        QTest::newRow("HTTP interface") << false;
    }
    void emptyReplyIsAnError()
    {
        QFETCH(bool, webSocket);
        Script empty;
        empty.steps = {Step::lifecycle(QStringLiteral("start")), Step::lifecycle(QStringLiteral("end")),
                       Step::chatFinalWithoutMessage()};
        gateway->chatScripts = {empty};
        http->enqueueChatReply(GatewayHttpStandIn::failedRunReply());
        startOnOnePort(webSocket);
        QCOMPARE(f->manager->openClawWebSocket()->isUsable(), webSocket);
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m4"), Entries{{"user", "hello"}}));
        QVERIFY(replies.ends.isEmpty());
        QCOMPARE(field(replies.responses, "content"),
                 QStringList{"⚠️ Bridge error: OpenClaw returned an empty reply"});
        QCOMPARE(http->requestsTo(QStringLiteral("/v1/chat/completions")).size(), webSocket ? 0 : 1);
    }

    // With its chat completions off the gateway still answers /v1/models with 200, as a web page.
    // It counts as reachable while the WebSocket is signed in; memory sync and the HTTP chat path,
    // which need the HTTP interface, are not attempted, and a chat that would need it gets a clear
    // error.
    void httpInterfaceOffLeavesTheWebSocketRoad()
    {
        http->chatCompletionsOff = true;
        f->env.settings().setValue(QStringLiteral("memorySyncEnabled"), true);
        LogCapture log;
        startOnOnePort();
        QTRY_VERIFY(f->manager->openClawReachable());
        QVERIFY(cardSaysConnected());
        QVERIFY(log.contains(QStringLiteral("HTTP interface switched off")));
        QCOMPARE(f->manager->memorySyncService(), nullptr);

        const ChatReplies answered =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m5"), Entries{{"user", "hi"}}));
        QCOMPARE(field(answered.ends, "content"), QStringList{"Hello"});

        // The WebSocket goes: nothing is left that answers.
        gateway->close();
        QTRY_VERIFY(!f->manager->openClawReachable());
        QVERIFY(!cardSaysConnected());
        const ChatReplies refused =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m6"), Entries{{"user", "hi"}}));
        QCOMPARE(field(refused.responses, "content"),
                 QStringList{QStringLiteral("⚠️ Bridge error: ") +
                             OpenClawBackend::httpInterfaceOffMessage()});
        QVERIFY(http->requestsTo(QStringLiteral("/v1/chat/completions")).isEmpty());
        QCOMPARE(f->manager->memorySyncService(), nullptr);

        // Then nothing listens at all: the failure says so, and sends nobody to a setting.
        const QString endpoint = http->url().toString();
        http->close();
        const ChatReplies unreachable =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m7"), Entries{{"user", "hi"}}));
        QCOMPARE(field(unreachable.responses, "content"),
                 QStringList{QStringLiteral("⚠️ Bridge error: ") +
                             OpenClawBackend::notReachableMessage(endpoint)});
    }

    // A gateway busy with an agent run answers its model list late. While the WebSocket is signed
    // in, a probe that gets no answer changes neither the HTTP state nor memory sync.
    void probeWithoutAnswerChangesNothingWhileSignedIn_data()
    {
        QTest::addColumn<bool>("interfaceOff");
        QTest::newRow("HTTP interface up, memory sync running") << false;
        QTest::newRow("HTTP interface switched off") << true;
    }
    void probeWithoutAnswerChangesNothingWhileSignedIn()
    {
        QFETCH(bool, interfaceOff);
        http->chatCompletionsOff = interfaceOff;
        f->env.settings().setValue(QStringLiteral("memorySyncEnabled"), true);
        startOnOnePort();
        QTRY_VERIFY(f->manager->openClawReachable());
        QTRY_COMPARE(f->manager->memorySyncService() != nullptr, !interfaceOff);
        QCOMPARE(f->manager->openClawClient()->httpInterfaceOff(), interfaceOff);

        LogCapture log;
        http->modelsDelayMs = 3000;
        f->manager->openClawClient()->healthTimeout = std::chrono::milliseconds(50);
        f->manager->start(); // probes at once
        QTRY_VERIFY(log.contains(QStringLiteral("Health probe: not healthy (")));
        QCOMPARE(f->manager->openClawClient()->httpInterfaceOff(), interfaceOff);
        QCOMPARE(f->manager->openClawHttpHealthy(), !interfaceOff);
        QCOMPARE(f->manager->memorySyncService() != nullptr, !interfaceOff);
        QVERIFY(f->manager->openClawReachable());
    }

    // When the WebSocket signs in again the HTTP state is probed at once, not up to a minute later.
    void probeRightAfterSigningInAgain()
    {
        startOnOnePort();
        // Every probe of the start has been answered: the one counted next is the return's.
        const qsizetype probes = http->requestsTo(QStringLiteral("/v1/models")).size();
        OpenClawWebSocket *link = f->manager->openClawWebSocket();
        link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.initialReconnectDelay = std::chrono::milliseconds(20); });
        // Lost and back within 20 ms: seen as it happens, not by looking now and then. The bridge
        // hears of the return first; by the time this does, its probe is on its way.
        QObject watcher;
        bool lost = false;
        std::optional<bool> probingOnReturn;
        connect(link, &OpenClawWebSocket::stateChanged, &watcher, [&](const OpenClawWSState &state) {
            lost = lost || !state.isConnected();
            if (lost && state.isConnected() && !probingOnReturn)
                probingOnReturn = probing();
        });
        gateway->closeAll(1011);
        QTRY_VERIFY(probingOnReturn.has_value());
        QVERIFY(*probingOnReturn);
        QTRY_COMPARE(http->requestsTo(QStringLiteral("/v1/models")).size(), probes + 1);
    }

    // The link gave up while the gateway was away; a chat for OpenClaw starts its attempts again and
    // waits for that attempt. With the gateway's chat completions off (its default) the HTTP road
    // would only fail (404), so the answer has to come over the WebSocket.
    void chatBringsBackALinkThatGaveUp()
    {
        http->chatCompletionsOff = true;
        startOnOnePort();
        OpenClawWebSocket *link = f->manager->openClawWebSocket();
        link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.initialReconnectDelay = std::chrono::milliseconds(10); });
        link->changeSettings([&](OpenClawLinkSettings &s) { s.maxReconnectAttempts = 1; });
        const quint16 port = gateway->port();
        gateway->close();
        QTRY_COMPARE(link->state(), OpenClawWSState::error(QStringLiteral("Connection failed")));
        QVERIFY(gateway->listen(port));

        QElapsedTimer clock;
        clock.start();
        LogCapture log;
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m8"), Entries{{"user", "hello"}}));
        qInfo("Answered over the link it woke after %lld ms", clock.elapsed());
        QVERIFY(log.contains(QStringLiteral("OpenClaw's link had given up — m8 waits while it reconnects")));
        QCOMPARE(field(replies.ends, "content"), QStringList{"Hello"});
        QVERIFY(replies.responses.isEmpty());
        QCOMPARE(gateway->chatRequests().size(), 1);
        QVERIFY(http->requestsTo(QStringLiteral("/v1/chat/completions")).isEmpty());
        QVERIFY(link->isUsable());
    }

    // The gateway is still away: the woken attempt fails at once and the chat takes the HTTP road
    // without waiting out the bound.
    void chatDoesNotWaitForAFailedWakeUp()
    {
        startOnOnePort();
        OpenClawWebSocket *link = f->manager->openClawWebSocket();
        link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.initialReconnectDelay = std::chrono::milliseconds(10); });
        link->changeSettings([&](OpenClawLinkSettings &s) { s.maxReconnectAttempts = 1; });
        link->changeSettings([&](OpenClawLinkSettings &s) { s.wakeWait = std::chrono::milliseconds(20000); });
        gateway->close();
        QTRY_COMPARE(link->state(), OpenClawWSState::error(QStringLiteral("Connection failed")));

        QElapsedTimer clock;
        clock.start();
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m9"), Entries{{"user", "hello"}}));
        QCOMPARE(replies.closing(), 1);
        QCOMPARE(http->requestsTo(QStringLiteral("/v1/chat/completions")).size(), 1);
        QVERIFY(clock.elapsed() < 10000);
    }

    // A chat that arrives while the gateway restarts as announced waits for the link and is
    // answered over it.
    void chatWaitsForAnAnnouncedRestart()
    {
        startBridge();
        OpenClawWebSocket *link = f->manager->openClawWebSocket();
        link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.minRestartDelay = std::chrono::milliseconds(100); });
        LogCapture log;
        gateway->restart(100, 50);
        QTRY_VERIFY(link->restartUnderWay());
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("m7"), Entries{{"user", "hello"}}));
        QVERIFY(log.contains(QStringLiteral("OpenClaw is restarting — m7 waits for its link")));
        QCOMPARE(field(replies.ends, "content"), QStringList{"Hello"});
        QVERIFY(replies.responses.isEmpty());
        QCOMPARE(gateway->chatRequests().size(), 1);
    }

    // At launch, with the bridge paired, the gateway link's first attempt goes to the gateway that
    // the OpenClaw configuration names, with its token, never first to the default port.
    void firstConnectGoesToTheConfiguredGateway()
    {
        QVERIFY(f->relay.listen());
        f->relay.addBridgeToken(QStringLiteral("bridge-token"));
        f->env.settings().setValue(QStringLiteral("relayHost"), f->relay.host());
        f->env.writeOpenClawConfig(
            QStringLiteral(R"({"gateway":{"port":%1,"auth":{"token":"config-token"}}})")
                .arg(gateway->port())
                .toUtf8());
        f->env.setBridgeToken(QStringLiteral("bridge-token"));
        LogCapture log;
        f->manager = std::make_unique<BridgeManager>();
        QTRY_VERIFY_WITH_TIMEOUT(f->manager->openClawWebSocket()->isUsable(), 5000);
        QCOMPARE(gateway->connects().first().params.value("auth").toObject(),
                 QJsonObject({{"token", "config-token"}}));
        QStringList attempts;
        for (const LogCapture::Entry &entry : log.entries()) {
            if (entry.message.startsWith(QLatin1String("Connecting to OpenClaw WS at ")))
                attempts.append(entry.message);
        }
        QCOMPARE(
            attempts,
            QStringList{
                QStringLiteral("Connecting to OpenClaw WS at ws://127.0.0.1:%1...").arg(gateway->port())});
    }
};

QTEST_GUILESS_MAIN(TestOpenClawFastPath)
#include "tst_openclawfastpath.moc"
