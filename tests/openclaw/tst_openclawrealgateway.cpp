// The bridge against the real OpenClaw gateway: first sign-in of an unknown device (approved through
// the gateway's own command-line tool when it asks for it), the device token kept for the next
// sign-in, and the gateway's own restart. Chats against it, and the order in which it answers a
// session's queued messages, are covered by the stand-in tests: the gateway's first agent run stages
// over 800 MB of plugin packages (over two minutes per fresh home folder), and every run after that
// still spends about 15 s building its plugin registry and tools before it asks the model, also with
// the memory slot and the tool profile cut down.

#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "support/TestTime.h"
#include "support/bridge/BridgeFixture.h"
#include "support/openai/OpenAIStandIn.h"
#include "support/openclaw-gateway/RealOpenClawGateway.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QtTest>

namespace {

const QString gatewayToken = QStringLiteral("real-gateway-test-token");

} // namespace

class TestOpenClawRealGateway : public QObject
{
    Q_OBJECT

    std::unique_ptr<BridgeFixture> f;
    std::unique_ptr<OpenAIStandIn> model;
    std::unique_ptr<RealOpenClawGateway> gateway;

    bool usable() const { return f->manager->openClawWebSocket()->isUsable(); }

    // Starts the gateway (its configuration's "gateway" section amended by `gatewaySection`) and
    // then the bridge, which takes the token from the gateway's configuration file.
    void startGatewayAndBridge(const QJsonObject &gatewaySection = {})
    {
        const quint16 port = RealOpenClawGateway::freePort();
        QVERIFY(port != 0);
        gateway->configure(f->env.home(), port, gatewayToken, model->baseURL(), gatewaySection);
        gateway->installCommandLineTool();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(gateway->start());
        QVERIFY2(gateway->waitUntilReady(OlvaraTest::timeLeft()), gateway->output().right(4000).constData());
        qInfo("The gateway answered after %lld ms", clock.elapsed());
        clock.restart();
        f->start(gateway->endpoint().toString());
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY2(OlvaraTest::waitFor([this] { return usable(); }), "the bridge never signed in");
        qInfo("Signed in after %lld ms", clock.elapsed());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The sign-in checks read the link's debug lines.
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.OC-WS.debug=true"));
        QString missing;
        if (!RealOpenClawGateway::isInstalled(&missing))
            QSKIP(qPrintable(QStringLiteral("The real OpenClaw gateway is not installed (%1 is missing); "
                                            "scripts/setup installs it")
                                 .arg(missing)));
    }

    void init()
    {
        f = std::make_unique<BridgeFixture>();
        model = std::make_unique<OpenAIStandIn>();
        QVERIFY(model->listen());
        gateway = std::make_unique<RealOpenClawGateway>();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qWarning("Gateway output:\n%s", gateway->output().right(6000).constData());
        f.reset(); // the bridge goes first, so the gateway's stop is no drop it reacts to
        gateway.reset();
        model.reset();
    }

    void signInReconnectAndRestart()
    {
        LogCapture log;
        startGatewayAndBridge();
        QVERIFY(!QTest::currentTestFailed());
        QElapsedTimer clock;
        QVERIFY(log.contains(QStringLiteral("Using gateway token for initial auth")));
        const std::optional<QString> deviceToken = OpenClawDeviceIdentity::loadDeviceToken();
        QVERIFY(deviceToken && !deviceToken->isEmpty());
        // Its HTTP interface is on: healthy by the real model list, and so reachable.
        QVERIFY2(OlvaraTest::waitFor([this] { return f->manager->openClawHttpHealthy(); }),
                 "the HTTP interface was never found healthy");
        QVERIFY(f->manager->openClawReachable());

        // The next sign-in uses the device token the gateway handed out.
        log.clear();
        f->manager->openClawWebSocket()->disconnect();
        QVERIFY(!usable());
        clock.restart();
        f->manager->start();
        QVERIFY2(OlvaraTest::waitFor([this] { return usable(); }), "no sign-in with the device token");
        qInfo("Signed in again with the device token after %lld ms", clock.elapsed());
        QVERIFY(log.contains(QStringLiteral("Using stored deviceToken for auth")));
        QVERIFY(!log.contains(QStringLiteral("NOT_PAIRED")));

        // The gateway restarts in place: it announces it and closes with 1012; the link closes first
        // (Qt 6.4 would answer 1012 with a protocol error) and comes back after the announced wait.
        log.clear();
        clock.restart();
        gateway->restart();
        QVERIFY2(OlvaraTest::waitFor([this] { return !usable(); }), "the link never dropped on the restart");
        QVERIFY2(OlvaraTest::waitFor([this] { return usable(); }),
                 "the link never came back after the restart");
        qInfo("Back after the gateway's restart in %lld ms", clock.elapsed());
        // The drop is the announced restart, not a failure: the first reopen waits the announced
        // 1.5 s (a slow restart may refuse that attempt; the usual back-off follows).
        QVERIFY(log.contains(QStringLiteral("Gateway is restarting")));
        QStringList reopenWaits;
        for (const LogCapture::Entry &entry : log.entries()) {
            if (entry.message.startsWith(QLatin1String("OC-WS reconnecting in ")))
                reopenWaits.append(entry.message);
        }
        QVERIFY(!reopenWaits.isEmpty());
        QCOMPARE(reopenWaits.first(), QStringLiteral("OC-WS reconnecting in 1.500000s (attempt 1/20)..."));
        QVERIFY(log.contains(QStringLiteral("Using stored deviceToken for auth")));

        // Neither token reaches the bridge's log.
        for (const LogCapture::Entry &entry : log.entries()) {
            QVERIFY2(!entry.message.contains(gatewayToken), qPrintable(entry.message));
            QVERIFY2(!entry.message.contains(*deviceToken), qPrintable(entry.message));
        }
    }

    // With its chat completions switched off the gateway answers /v1/models with its web page: the
    // bridge sees the HTTP interface off, and the gateway still reachable over the WebSocket.
    void httpInterfaceOffLeavesTheWebSocket()
    {
        LogCapture log;
        f->env.settings().setValue(QStringLiteral("memorySyncEnabled"), true);
        const QJsonObject off{
            {QStringLiteral("endpoints"), QJsonObject{{QStringLiteral("chatCompletions"),
                                                       QJsonObject{{QStringLiteral("enabled"), false}}}}}};
        startGatewayAndBridge({{QStringLiteral("http"), off}});
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY2(
            OlvaraTest::waitFor([&] { return log.contains(QStringLiteral("HTTP interface switched off")); }),
            "the HTTP interface was never found switched off");
        QVERIFY(!f->manager->openClawHttpHealthy());
        QVERIFY(f->manager->openClawReachable());
        QCOMPARE(f->manager->memorySyncService(), nullptr);
    }
};

QTEST_GUILESS_MAIN(TestOpenClawRealGateway)
#include "tst_openclawrealgateway.moc"
