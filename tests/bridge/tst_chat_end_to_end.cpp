// The whole road through real sockets: a companion's chat message goes through the relay
// stand-in to the bridge, on to the OpenClaw gateway's HTTP interface, and the answer streams back.

#include "core/BackendRegistry.h"
#include "openclaw/OpenClawBackend.h"
#include "openclaw/OpenClawClient.h"
#include "support/bridge/BridgeFixture.h"
#include "support/gateway_http/GatewayHttpStandIn.h"

#include <QSignalSpy>
#include <QtTest>

class TestChatEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Registers BridgeConnectionState with the meta-type system, so that signals carrying it can
    // be queued and recorded by QSignalSpy in these tests.
    void initTestCase() { qRegisterMetaType<BridgeConnectionState>(); }

    void answerStreamsBackFromTheGateway()
    {
        GatewayHttpStandIn gateway;
        QVERIFY(gateway.listen());
        // The gateway streams three pieces, so the bridge should pass on three chunks whose
        // accumulated text grows "Hel", "Hello", "Hello there".
        gateway.enqueueChatReply(GatewayHttpStandIn::streamReply(
            {QStringLiteral("Hel"), QStringLiteral("lo"), QStringLiteral(" there")}));
        BridgeFixture f;
        f.start(gateway.url().toString());
        // A failed QVERIFY inside start() returns only from start(), so the test checks the
        // failure flag itself before going on.
        QVERIFY(!QTest::currentTestFailed());
        // With nothing stored, the default OpenClaw backend answers.
        QTRY_VERIFY(BackendRegistry::shared().backend(QStringLiteral("openclaw")) != nullptr);

        QSignalSpy chunks(&f.relay, &RelayStandin::chatStreamChunk);
        QSignalSpy ends(&f.relay, &RelayStandin::chatStreamEnd);
        const QString id = f.relay.sendChatMessage(QStringLiteral("Say hello"));
        QVERIFY(!id.isEmpty());
        // The end arrives asynchronously over the sockets, so QTRY_COMPARE keeps the event loop
        // running until it comes or the wait times out.
        QTRY_COMPARE(ends.size(), 1);
        QCOMPARE(ends.first().at(0).toString(), id);
        QCOMPARE(ends.first().at(1).toString(), QStringLiteral("Hello there"));
        QCOMPARE(chunks.size(), 3);
        QCOMPARE(chunks.at(0).at(1).toString(), QStringLiteral("Hel"));
        // Argument 2 of a chunk is the accumulated text: after the third piece it is the whole
        // answer.
        QCOMPARE(chunks.at(2).at(2).toString(), QStringLiteral("Hello there"));
        // A successful turn closes with an end only, never with a chat response.
        QCOMPARE(f.replies.value(id).responses.size(), 0);
        QCOMPARE(f.replies.value(id).ends.first().value(QStringLiteral("appUserId")).toString(),
                 f.relay.appUserId());

        const auto requests = gateway.requestsTo(QStringLiteral("/v1/chat/completions"));
        QCOMPARE(requests.size(), 1);
        // The bridge's request names the agent in a header and puts the companion's text last in
        // the "messages" array.
        QCOMPARE(requests.first().header("x-openclaw-agent-id"), QByteArray("mobile"));
        const QJsonArray messages = requests.first().json().value(QStringLiteral("messages")).toArray();
        QCOMPARE(messages.last().toObject().value(QStringLiteral("content")).toString(),
                 QStringLiteral("Say hello"));
    }

    void backendReplacedMidTurnStillClosesIt()
    {
        GatewayHttpStandIn gateway;
        QVERIFY(gateway.listen());
        GatewayHttpStandIn::Reply reply = GatewayHttpStandIn::streamReply({QStringLiteral("Still here")});
        reply.held = true;
        gateway.enqueueChatReply(reply);
        BridgeFixture f;
        // A backend with a client of its own, as the settings windows register them.
        auto backend = std::make_shared<OpenClawBackend>(
            std::make_shared<OpenClawClient>(gateway.url(), QString()), QStringLiteral("Own gateway"));
        BackendRegistry::shared().registerBackend(backend);
        f.start(BridgeFixture::deadGateway);
        QVERIFY(!QTest::currentTestFailed());

        QSignalSpy ends(&f.relay, &RelayStandin::chatStreamEnd);
        f.relay.sendChatMessage(QStringLiteral("Are you there?"));
        // Waiting for the request means the turn is in flight before its backend is replaced.
        QTRY_COMPARE(gateway.requestsTo(QStringLiteral("/v1/chat/completions")).size(), 1);
        // Replaced while its answer is on the way; nothing but the turn holds it any more.
        BackendRegistry::shared().registerBackend(std::make_shared<OpenClawBackend>(
            std::make_shared<OpenClawClient>(gateway.url(), QString()), QStringLiteral("Newer")));
        backend.reset();
        // Gives the event loop a moment to run anything the replacement and the released reference
        // set off before the answer is let through.
        QTest::qWait(10);
        gateway.releaseHeldReplies();
        QTRY_COMPARE(ends.size(), 1);
        QCOMPARE(ends.first().at(1).toString(), QStringLiteral("Still here"));
    }

    void noGatewayGivesOneErrorReply()
    {
        BridgeFixture f;
        f.start(BridgeFixture::deadGateway);
        QVERIFY(!QTest::currentTestFailed());
        QTRY_VERIFY(BackendRegistry::shared().backend(QStringLiteral("openclaw")) != nullptr);

        QSignalSpy responses(&f.relay, &RelayStandin::chatResponse);
        const QString id = f.relay.sendChatMessage(QStringLiteral("Anyone there?"));
        QTRY_COMPARE(responses.size(), 1);
        QCOMPARE(responses.first().at(0).toString(), id);
        // With no gateway the turn fails with a single chat response whose text starts with this
        // prefix.
        QVERIFY(responses.first().at(1).toString().startsWith(QStringLiteral("⚠️ Bridge error: ")));
        QCOMPARE(f.replies.value(id).ends.size(), 0);
        QCOMPARE(f.replies.value(id).chunks.size(), 0);
        // The failed turn also leaves the manager reporting OpenClaw as unreachable.
        QVERIFY(!f.manager->openClawReachable());
    }
};

// Runs the tests under a core application with no GUI.
QTEST_GUILESS_MAIN(TestChatEndToEnd)
#include "tst_chat_end_to_end.moc"
