// Chat turns that take the gateway WebSocket, against the gateway WebSocket stand-in.

#include "ScriptedBackend.h"
#include "bridge/ChatTurn.h"
#include "core/BackendRegistry.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "support/bridge/BridgeFixture.h"
#include "support/gateway_ws/GatewayWsStandIn.h"

#include <QtTest>

namespace {

// The stand-in records each "chat.send" request's params.
QJsonObject params(const QJsonObject &recorded)
{
    return recorded;
}

} // namespace

class TestChatFastPath : public QObject
{
    Q_OBJECT

    std::unique_ptr<BridgeFixture> f;
    std::unique_ptr<GatewayWsStandIn> gateway;
    // Its script answers "over http", so an end with that text shows a turn went through the
    // registry rather than the gateway WebSocket.
    std::shared_ptr<ScriptedBackend> openclaw;

    void startWith(bool registerOpenClaw)
    {
        gateway = std::make_unique<GatewayWsStandIn>();
        QVERIFY(gateway->listen());
        f = std::make_unique<BridgeFixture>();
        openclaw = std::make_shared<ScriptedBackend>(QStringLiteral("openclaw"), QStringLiteral("OpenClaw"));
        openclaw->script = {ChatChunk::delta(QStringLiteral("over http"))};
        if (registerOpenClaw)
            BackendRegistry::shared().registerBackend(openclaw);
        else
            BackendRegistry::shared().registerBackend(
                std::make_shared<ScriptedBackend>(QStringLiteral("alpha"), QStringLiteral("Alpha")));
        f->start(gateway->httpEndpoint().toString());
        QVERIFY(!QTest::currentTestFailed());
        // Each test here needs the WebSocket route, so setup waits until the bridge's gateway
        // socket can be used.
        QTRY_VERIFY(f->manager->openClawWebSocket()->isUsable());
    }

private Q_SLOTS:
    void cleanup()
    {
        f.reset();
        gateway.reset();
        openclaw.reset();
    }

    void requestedOpenClawTakesGatewayEvenUnregistered()
    {
        startWith(false);
        // The gateway sends whole snapshots; the bridge turns them into deltas, so "Hel" then
        // "Hello" becomes the deltas "Hel" and "lo" with accumulated "Hello".
        gateway->defaultChatScript =
            GatewayWsStandIn::ChatScript::growingReply({QStringLiteral("Hel"), QStringLiteral("Hello")});
        LogCapture logs;
        const ChatReplies replies = f->chat(
            BridgeFixture::chatMessage(QStringLiteral("f1"), Entries{{"system", "Be terse."}, {"user", "hi"}},
                                       {{QStringLiteral("backend_id"), QStringLiteral("openclaw")}}));
        QCOMPARE(replies.responses.size(), 0);
        QCOMPARE(replies.chunks.size(), 2);
        QCOMPARE(text(replies.chunks.at(0), "delta"), QStringLiteral("Hel"));
        QCOMPARE(text(replies.chunks.at(1), "delta"), QStringLiteral("lo"));
        QCOMPARE(text(replies.chunks.at(1), "accumulated"), QStringLiteral("Hello"));
        QCOMPARE(text(replies.ends.first(), "content"), QStringLiteral("Hello"));
        QVERIFY(logs.contains(QStringLiteral("Using OpenClaw WebSocket fast-path for f1")));
        QCOMPARE(gateway->chatRequests().size(), 1);
        // Without a kiosk session the turn goes to the "mobile" agent's main session.
        QCOMPARE(text(params(gateway->chatRequests().first()), "sessionKey"),
                 QStringLiteral("agent:mobile:main"));
        // The gateway gets the last user message with the personality from the first system entry.
        QCOMPARE(text(params(gateway->chatRequests().first()), "message"),
                 ChatTurn::fastPathPrompt(false, QStringLiteral("Be terse."), QStringLiteral("hi")));
    }

    // Each row sets the message's extra fields, whether the gateway answers, the session key it
    // should get and whether the kiosk prompt wraps the text.
    void primaryOpenClawTakesGateway_data()
    {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<bool>("gatewayAnswers");
        QTest::addColumn<QString>("sessionKey");
        QTest::addColumn<bool>("kiosk");
        QTest::newRow("no backend_id")
            << QJsonObject() << true << QStringLiteral("agent:mobile:main") << false;
        QTest::newRow("kiosk session")
            << QJsonObject{{QStringLiteral("context"),
                            QJsonObject{{QStringLiteral("kiosk_session_id"), QStringLiteral("abc")}}}}
            << true << QStringLiteral("agent:kiosk-abc:main") << true;
        // An unknown backend_id sends the turn through the registry to the primary backend, so the
        // scripted "over http" answer comes back and the gateway is never asked.
        QTest::newRow("unknown backend_id: registry")
            << QJsonObject{{QStringLiteral("backend_id"), QStringLiteral("nope")}} << false << QString()
            << false;
    }

    void primaryOpenClawTakesGateway()
    {
        QFETCH(QJsonObject, extra);
        QFETCH(bool, gatewayAnswers);
        QFETCH(QString, sessionKey);
        QFETCH(bool, kiosk);
        startWith(true);
        const ChatReplies replies = f->chat(BridgeFixture::chatMessage(
            QStringLiteral("p1"), Entries{{"system", ""}, {"system", "Second"}, {"user", "hi"}}, extra));
        QCOMPARE(replies.ends.size(), 1);
        if (!gatewayAnswers) {
            QCOMPARE(gateway->chatRequests().size(), 0);
            QCOMPARE(text(replies.ends.first(), "content"), QStringLiteral("over http"));
            return;
        }
        // When the gateway answers, the registered openclaw backend gets no request.
        QCOMPARE(openclaw->requests.size(), 0);
        QCOMPARE(gateway->chatRequests().size(), 1);
        const QJsonObject sent = params(gateway->chatRequests().first());
        QCOMPARE(text(sent, "sessionKey"), sessionKey);
        // The first system entry is empty: no personality prefix.
        QCOMPARE(text(sent, "message"),
                 kiosk ? ChatTurn::fastPathPrompt(true, {}, QStringLiteral("hi")) : QStringLiteral("hi"));
    }

    void gatewayRefusalIsOneErrorReply()
    {
        startWith(true);
        GatewayWsStandIn::ChatScript refused;
        refused.refuseCode = QStringLiteral("INVALID_REQUEST");
        refused.refuseMessage = QStringLiteral("agent busy");
        // The one scripted refusal makes the gateway reject the chat.send with this code and
        // message.
        gateway->chatScripts = {refused};
        const ChatReplies replies =
            f->chat(BridgeFixture::chatMessage(QStringLiteral("r1"), Entries{{"user", "hi"}}));
        // A refused turn closes with one error response carrying the gateway's message, and with
        // no end.
        QCOMPARE(replies.ends.size(), 0);
        QCOMPARE(replies.responses.size(), 1);
        QCOMPARE(text(replies.responses.first(), "content"),
                 QStringLiteral("⚠️ Bridge error: agent busy"));
    }

    void fastPathTurnsTakeTurns()
    {
        // The gateway link streams one answer at a time: a second turn waits for the first and the
        // pieces of the two never mix.
        startWith(true);
        // Scripts are used in order, one per chat request; each turn's chunks must carry only its
        // own accumulated prefix.
        gateway->chatScripts = {
            GatewayWsStandIn::ChatScript::growingReply({QStringLiteral("one"), QStringLiteral("one!")}, 30),
            GatewayWsStandIn::ChatScript::growingReply({QStringLiteral("two"), QStringLiteral("two?")}, 5)};
        f->relay.sendToBridge(BridgeFixture::chatMessage(QStringLiteral("a"), Entries{{"user", "first"}}));
        f->relay.sendToBridge(BridgeFixture::chatMessage(QStringLiteral("b"), Entries{{"user", "second"}}));
        // Each turn must close exactly once, whichever order the two finish in.
        QTRY_COMPARE(f->replies.value(QStringLiteral("a")).closing(), 1);
        QTRY_COMPARE(f->replies.value(QStringLiteral("b")).closing(), 1);
        const ChatReplies a = f->replies.value(QStringLiteral("a"));
        const ChatReplies b = f->replies.value(QStringLiteral("b"));
        QCOMPARE(text(a.ends.value(0), "content"), QStringLiteral("one!"));
        QCOMPARE(text(b.ends.value(0), "content"), QStringLiteral("two?"));
        for (const QJsonObject &chunk : a.chunks)
            QVERIFY(text(chunk, "accumulated").startsWith(QLatin1String("one")));
        for (const QJsonObject &chunk : b.chunks)
            QVERIFY(text(chunk, "accumulated").startsWith(QLatin1String("two")));
        QCOMPARE(gateway->chatRequests().size(), 2);
        // The gateway receives the two turns in the order they were sent.
        QCOMPARE(text(params(gateway->chatRequests().at(0)), "message"), QStringLiteral("first"));
        QCOMPARE(text(params(gateway->chatRequests().at(1)), "message"), QStringLiteral("second"));
    }
};

// Runs the tests under a core application with no GUI.
QTEST_GUILESS_MAIN(TestChatFastPath)
#include "tst_chat_fast_path.moc"
