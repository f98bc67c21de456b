// A companion's chat message through the relay stand-in, the bridge and the gateway WebSocket
// stand-in, with the first sign-in of a device the gateway does not know yet.

#include "openclaw/FakeOpenClawTool.h"
#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawWebSocket.h"
#include "support/bridge/BridgeFixture.h"
#include "support/gateway_ws/GatewayWsStandIn.h"

#include <QtTest>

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
    std::unique_ptr<BridgeFixture> f;

    void startBridge()
    {
        f->start(gateway->httpEndpoint().toString());
        QVERIFY(!QTest::currentTestFailed());
        QTRY_VERIFY(f->manager->openClawWebSocket()->isUsable());
    }

private Q_SLOTS:
    void init()
    {
        gateway = std::make_unique<GatewayWsStandIn>();
        QVERIFY(gateway->listen());
        f = std::make_unique<BridgeFixture>();
    }

    void cleanup()
    {
        f.reset();
        gateway.reset();
    }

    // The bridge finds the tool in ~/.local/bin, has the gateway's pairing request approved, signs in
    // and streams the agent's answer back, leaving out another run's text.
    void unpairedDeviceIsApprovedThenAnswers()
    {
        FakeOpenClawTool tool(QStringLiteral(".local/bin"), f->env.home());
        gateway->connectAnswers = {GatewayWsStandIn::ConnectAnswer::notPaired(QStringLiteral("req-77")),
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
        QCOMPARE(OpenClawDeviceIdentity::loadDeviceToken().value_or(QString()), QStringLiteral("device-token-9"));

        const ChatReplies replies = f->chat(BridgeFixture::chatMessage(QStringLiteral("m1"), Entries{{"user", "hello"}}));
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
        failing.steps = {Step::agentText(QStringLiteral("Par")), Step::chatError(QStringLiteral("model overloaded"))};
        gateway->chatScripts = {failing};
        startBridge();
        const ChatReplies replies = f->chat(BridgeFixture::chatMessage(QStringLiteral("m2"), Entries{{"user", "hello"}}));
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
        const ChatReplies replies = f->chat(BridgeFixture::chatMessage(QStringLiteral("m3"), Entries{{"user", "hello"}}));
        QCOMPARE(field(replies.responses, "content"),
                 QStringList{"⚠️ Bridge error: Network error: OpenClaw WebSocket disconnected"});
        QVERIFY(replies.ends.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestOpenClawFastPath)
#include "tst_openclawfastpath.moc"
