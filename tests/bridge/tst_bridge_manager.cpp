// The bridge manager's state, enable switch, start and stop, OpenClaw settings and health check.

#include "ScriptedBackend.h"
#include "core/BackendRegistry.h"
#include "core/KeychainManager.h"
#include "openclaw/MemorySyncService.h"
#include "openclaw/OpenClawClient.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "platform/SystemInfo.h"
#include "support/ScriptedSecretStore.h"
#include "support/bridge/BridgeFixture.h"
#include "support/gateway_http/GatewayHttpStandIn.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The key under which KeychainManager keeps the OpenClaw gateway token; tests use it both to seed
// a token and to read back what the manager saved.
const QString gatewayTokenKey = QStringLiteral("chat.olvara.bridge.openclaw");

} // namespace

class TestBridgeManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Registration lets QSignalSpy and QVariant hold BridgeConnectionState, which
    // relayDropWhileOnReconnects depends on.
    void initTestCase() { qRegisterMetaType<BridgeConnectionState>(); }

    // Only a stored JSON false turns the bridge off. The text "false" still counts as on and is
    // left as it is, and a missing setting is written back as true.
    void enableSwitchRestored_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QJsonValue>("kept"); // what the setting holds afterwards
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << true << QJsonValue(true);
        // Counts as on; the person's text stays in the file.
        QTest::newRow("text") << QJsonValue(QStringLiteral("false")) << true
                              << QJsonValue(QStringLiteral("false"));
        QTest::newRow("true") << QJsonValue(true) << true << QJsonValue(true);
        QTest::newRow("false") << QJsonValue(false) << false << QJsonValue(false);
    }

    void enableSwitchRestored()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, enabled);
        QFETCH(QJsonValue, kept);
        BridgeTestEnvironment env;
        // Undefined marks the row in which the setting is left unset.
        if (!stored.isUndefined())
            env.settings().setValue(QStringLiteral("bridgeEnabled"), stored);
        LogCapture logs;
        BridgeManager manager;
        QCOMPARE(manager.isEnabled(), enabled);
        QCOMPARE(env.settings().value(QStringLiteral("bridgeEnabled")), kept);
        // No token: on gives the error state, off stays disconnected and start() does nothing.
        const BridgeConnectionState expected =
            enabled ? BridgeConnectionState::error(QStringLiteral("No bridge token"))
                    : BridgeConnectionState::disconnected();
        // QTRY because the token read answers later; the test's enabled rows expect the "no token"
        // error only after that read.
        QTRY_COMPARE(manager.connectionState(), expected);
        QTRY_COMPARE(logs.contains(QStringLiteral("Cannot start — no bridge token in Keychain")), enabled);
        // A start() without a token must leave the state exactly as it was: still the error when
        // on, still disconnected when off.
        manager.start();
        QTRY_COMPARE(manager.connectionState(), expected);
        QCOMPARE(manager.openClawReachable(), false);
    }

    // The fixture has already started the link; starting again, as launch does, must open no
    // second relay link and register no second default backend.
    void startTwiceOpensOneLinkAndOneDefaultBackend()
    {
        BridgeFixture f;
        f.start();
        QVERIFY(!QTest::currentTestFailed());
        f.manager->start(); // as the application does at launch
        QTRY_COMPARE(f.manager->connectionState(), BridgeConnectionState::connected());
        QTRY_VERIFY(!f.manager->cachedBackendDescriptions().isEmpty());
        // One token attempt and one connected bridge at the relay show that the second start()
        // reused the running link.
        QCOMPARE(f.relay.attemptedTokens().size(), 1);
        QCOMPARE(f.relay.bridgeCount(), 1);
        // With no stored backends, the shared registry is expected to hold the single default
        // OpenClaw backend, whose description is also cached for the card.
        QCOMPARE(BackendRegistry::shared().backends().size(), 1);
        QCOMPARE(BackendRegistry::shared().backends().first()->backendId(), QStringLiteral("openclaw"));
        QCOMPARE(BackendRegistry::shared().backends().first()->displayName(), QStringLiteral("OpenClaw"));
        QCOMPARE(f.manager->cachedBackendDescriptions().first(),
                 (QJsonObject{{QStringLiteral("id"), QStringLiteral("openclaw")},
                              {QStringLiteral("display_name"), QStringLiteral("OpenClaw")}}));
    }

    void startWhileTheTokenIsReadWaitsForALaterRead()
    {
        // The keyring answers the token's read late: pairing stores the token and asks for a start
        // while the read made before it is still out. That read's "no token" refuses nothing: the
        // start goes by a read made after it. A stop meanwhile holds whatever comes back.
        BridgeFixture f;
        // The fixture is not started here, so the relay is set up by hand before a manager with
        // the scripted keyring is built.
        QVERIFY(f.relay.listen());
        f.relay.addBridgeToken(QStringLiteral("bridge-token"));
        f.env.settings().setValue(QStringLiteral("relayHost"), f.relay.host());
        ScriptedSecretStore keyring;
        // With holdAnswers set, every read waits in a queue until answer() is called, which lets
        // the test choose the order in which reads complete.
        keyring.holdAnswers = true;
        SecretStore::setSharedForTesting(&keyring);
        // The guard puts the environment's own store back even when a failed check returns early,
        // so later tests do not see the scripted keyring.
        const auto restore = qScopeGuard([&f] { SecretStore::setSharedForTesting(&f.env.secrets()); });
        LogCapture logs;
        f.manager = std::make_unique<BridgeManager>();
        f.shortenTimings();
        const int reads = keyring.unanswered(); // the token's and the device key's
        // The token is stored while the manager's earlier reads are still waiting, as pairing
        // would do.
        QVERIFY(keyring.store(QStringLiteral("chat.olvara.bridge.bridge"), QString(), QString(),
                              QStringLiteral("bridge-token")));
        f.manager->start();
        // start() is expected to make exactly one new read rather than rely on the one already
        // waiting.
        QCOMPARE(keyring.unanswered(), reads + 1);
        while (keyring.unanswered() > 0) // in the order asked
            keyring.answer();
        // Connection must follow from the read made by start(), and the earlier empty answer must
        // not log the "no token" refusal.
        QVERIFY(OlvaraTest::waitFor([&f] { return f.manager->connectionState().isConnected(); }));
        QVERIFY(!logs.contains(QStringLiteral("Cannot start — no bridge token in Keychain")));

        // start() on a connected manager followed at once by stop() leaves one read waiting;
        // answering it after the stop must neither reconnect nor send a second token.
        f.manager->start();
        f.manager->stop();
        QCOMPARE(keyring.unanswered(), 1);
        keyring.answer();
        QCOMPARE(f.manager->connectionState(), BridgeConnectionState::disconnected());
        QCOMPARE(f.relay.attemptedTokens().size(), 1);
    }

    // A backend registered before the manager starts must still be the only registered backend
    // once the manager has started, and must appear in a card's backend list.
    void storedBackendsAreKeptAndCarded()
    {
        BridgeFixture f;
        auto alpha = std::make_shared<ScriptedBackend>(QStringLiteral("alpha"), QStringLiteral("Alpha"));
        BackendRegistry::shared().registerBackend(alpha);
        LogCapture logs;
        f.start();
        QVERIFY(!QTest::currentTestFailed());
        // Waiting for this log line shows the registry's restore has run before the count is
        // checked.
        QTRY_VERIFY(logs.contains(QStringLiteral("[BackendRegistry] Active backends: Alpha")));
        QCOMPARE(BackendRegistry::shared().backends().size(), 1);
        // The card sent at connect may predate the restore; one sent after it lists the backend.
        QTRY_VERIFY(!f.agentCards.isEmpty());
        QTRY_COMPARE(f.agentCards.last()
                         .value(QStringLiteral("card"))
                         .toObject()
                         .value(QStringLiteral("capabilities"))
                         .toObject()
                         .value(QStringLiteral("backends"))
                         .toArray()
                         .size(),
                     1);
    }

    // Switching off must persist false, drop the relay link and call disconnect on each backend
    // once, while leaving the backends registered.
    void switchOffStopsEverything()
    {
        BridgeFixture f;
        auto alpha = std::make_shared<ScriptedBackend>(QStringLiteral("alpha"), QStringLiteral("Alpha"));
        BackendRegistry::shared().registerBackend(alpha);
        f.start();
        QVERIFY(!QTest::currentTestFailed());
        QSignalSpy relayGone(&f.relay, &RelayStandin::bridgeDisconnected);
        f.manager->setEnabled(false);
        // Checked without waiting: setEnabled(false) changes the state at once, not after the link
        // reports its drop.
        QCOMPARE(f.manager->connectionState(), BridgeConnectionState::disconnected());
        QCOMPARE(f.env.settings().value(QStringLiteral("bridgeEnabled")), QJsonValue(false));
        QTRY_COMPARE(relayGone.size(), 1);
        QTRY_COMPARE(alpha->disconnectCalls, 1);
        QCOMPARE(BackendRegistry::shared().backends().size(), 1); // still registered
        // The link's late drop report keeps the state at disconnected while switched off.
        QTest::qWait(50);
        QCOMPARE(f.manager->connectionState(), BridgeConnectionState::disconnected());
        QCOMPARE(f.relay.bridgeCount(), 0);
    }

    void relayDropWhileOnReconnects()
    {
        BridgeFixture f;
        f.start();
        QVERIFY(!QTest::currentTestFailed());
        // Card count before the drop; the cast turns qsizetype into int for the later comparison.
        const int cardsBefore = int(f.agentCards.size());
        LogCapture logs;
        QSignalSpy states(f.manager.get(), &BridgeManager::connectionStateChanged);
        // Closing the bridge connections on the relay side makes the drop come from the remote
        // end, which must lead to connecting, then connected again.
        f.relay.closeBridges();
        // The spy records each signal's argument list, so this checks that connecting was reported
        // at some point, not only as the latest state.
        QTRY_VERIFY(states.contains(QVariantList{QVariant::fromValue(BridgeConnectionState::connecting())}));
        QVERIFY(logs.contains(QStringLiteral("Disconnected: ")));
        QTRY_COMPARE(f.manager->connectionState(), BridgeConnectionState::connected());
        QTRY_VERIFY(f.agentCards.size() > cardsBefore); // a new card at every connect
    }

    void openClawSettings_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("storedEndpoint");
        QTest::addColumn<QString>("storedToken");
        QTest::addColumn<QString>("endpoint");      // the client's endpoint afterwards
        QTest::addColumn<QString>("token");         // the client's token afterwards
        QTest::addColumn<QString>("savedEndpoint"); // "openClawEndpoint" afterwards (empty: none)
        QTest::addColumn<QString>("savedToken");    // keychain afterwards (empty: none)

        // Computed the same way the expected lan endpoint would be, with loopback when this
        // machine has no usable IPv4 address.
        const QString lan = localIPv4Address().value_or(QStringLiteral("127.0.0.1"));
        const QByteArray full = R"({"gateway":{"auth":{"token":"tok-file"},"port":19000,"bind":"lan"}})";
        QTest::newRow("file: token, port and lan bind")
            << full << QString() << QString() << QStringLiteral("http://%1:19000").arg(lan)
            << QStringLiteral("tok-file") << QStringLiteral("http://%1:19000").arg(lan)
            << QStringLiteral("tok-file");
        QTest::newRow("file: loopback bind")
            << QByteArray(R"({"gateway":{"auth":{"token":"t"},"port":19000,"bind":"loopback"}})") << QString()
            << QString() << QStringLiteral("http://127.0.0.1:19000") << QStringLiteral("t")
            << QStringLiteral("http://127.0.0.1:19000") << QStringLiteral("t");
        QTest::newRow("file: stored endpoint wins")
            << full << QStringLiteral("http://10.1.2.3:1234") << QString()
            << QStringLiteral("http://10.1.2.3:1234") << QStringLiteral("tok-file")
            << QStringLiteral("http://10.1.2.3:1234") << QStringLiteral("tok-file");
        QTest::newRow("file: empty gateway") << QByteArray(R"({"gateway":{}})") << QString() << QString()
                                             << QStringLiteral("http://127.0.0.1:18789") << QString()
                                             << QStringLiteral("http://127.0.0.1:18789") << QString();
        QTest::newRow("file: port as text")
            << QByteArray(R"({"gateway":{"port":"19000"}})") << QString() << QString()
            << QStringLiteral("http://127.0.0.1:18789") << QString()
            << QStringLiteral("http://127.0.0.1:18789") << QString();
        QTest::newRow("file: auth of the wrong shape")
            << QByteArray(R"({"gateway":{"auth":"tok","port":19001}})") << QString() << QString()
            << QStringLiteral("http://127.0.0.1:19001") << QString()
            << QStringLiteral("http://127.0.0.1:19001") << QString();
        // When the keychain token is used, the file is not read: the port 19000 in it does not
        // reach the endpoint, and no endpoint is saved.
        QTest::newRow("keychain token: file not read")
            << full << QString() << QStringLiteral("tok-keychain") << QStringLiteral("http://127.0.0.1:18789")
            << QStringLiteral("tok-keychain") << QString() << QStringLiteral("tok-keychain");
        QTest::newRow("redacted keychain token: file read")
            << full << QString() << QStringLiteral("__OPENCLAW_REDACTED__")
            << QStringLiteral("http://%1:19000").arg(lan) << QStringLiteral("tok-file")
            << QStringLiteral("http://%1:19000").arg(lan) << QStringLiteral("tok-file");
        QTest::newRow("malformed file")
            << QByteArray("{not json") << QString() << QString() << QStringLiteral("http://127.0.0.1:18789")
            << QString() << QString() << QString();
        QTest::newRow("file without gateway")
            << QByteArray(R"({"models":{}})") << QString() << QString()
            << QStringLiteral("http://127.0.0.1:18789") << QString() << QString() << QString();
        QTest::newRow("no file") << QByteArray() << QString() << QString()
                                 << QStringLiteral("http://127.0.0.1:18789") << QString() << QString()
                                 << QString();
        // An unparsable stored endpoint is not used by the client, which falls back to the
        // default, but the stored text is kept as it was.
        QTest::newRow("unparsable stored endpoint ignored")
            << QByteArray() << QStringLiteral("::not a url") << QString()
            << QStringLiteral("http://127.0.0.1:18789") << QString() << QStringLiteral("::not a url")
            << QString();
    }

    void openClawSettings()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, storedEndpoint);
        QFETCH(QString, storedToken);
        QFETCH(QString, endpoint);
        QFETCH(QString, token);
        QFETCH(QString, savedEndpoint);
        QFETCH(QString, savedToken);

        BridgeTestEnvironment env;
        if (!file.isEmpty())
            env.writeOpenClawConfig(file);
        if (!storedEndpoint.isEmpty())
            env.settings().setValue(QStringLiteral("openClawEndpoint"), storedEndpoint);
        if (!storedToken.isEmpty())
            KeychainManager::shared().save(gatewayTokenKey, storedToken);
        // With the bridge switched off, constructing the manager only loads the OpenClaw settings
        // and opens no links, so the checks below see the loaded settings alone.
        env.settings().setValue(QStringLiteral("bridgeEnabled"), false); // settings only, no links

        LogCapture logs;
        BridgeManager manager;
        QCOMPARE(manager.openClawClient()->endpointURL().toString(), endpoint);
        QCOMPARE(manager.openClawClient()->gatewayToken(), token);
        QCOMPARE(env.settings().value(QStringLiteral("openClawEndpoint")).toString(), savedEndpoint);
        // value_or(QString()) lets "no token saved" and the empty expected string compare equal.
        QCOMPARE(KeychainManager::shared().load(gatewayTokenKey).value_or(QString()), savedToken);
        // The agent id is the same fixed value in every row, whatever the file holds.
        QCOMPARE(manager.openClawClient()->agentId(), QStringLiteral("mobile"));
        // The token never reaches the log.
        for (const LogCapture::Entry &entry : logs.entries())
            QVERIFY(!entry.message.contains(QLatin1String("tok-")));
        if (file == "{not json")
            QVERIFY(logs.contains(QStringLiteral("Ignoring OpenClaw config file")));
    }

    // A chat waits on a silent model as long as the gateway does (its longest provider time-out, a
    // margin more), whoever holds the token; the standard bound where the file sets none.
    void chatBoundFollowsTheModelTimeout_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("storedToken");
        QTest::addColumn<int>("seconds");
        QTest::newRow("raised") << QByteArray(R"({"models":{"providers":{"a":{"timeoutSeconds":600}}}})")
                                << QString() << 660;
        QTest::newRow("the longest of several")
            << QByteArray(R"({"models":{"providers":{"a":{"timeoutSeconds":300},"b":{"timeoutSeconds":900},)"
                          R"("c":{"timeoutSeconds":"2000"}}}})")
            << QString() << 960;
        QTest::newRow("keychain token: file still read")
            << QByteArray(R"({"models":{"providers":{"a":{"timeoutSeconds":600}}}})")
            << QStringLiteral("tok-k") << 660;
        QTest::newRow("shorter than the standard")
            << QByteArray(R"({"models":{"providers":{"a":{"timeoutSeconds":30}}}})") << QString() << 180;
        QTest::newRow("none set") << QByteArray(R"({"models":{"providers":{"a":{}}}})") << QString() << 180;
        QTest::newRow("malformed file") << QByteArray("{not json") << QString() << 180;
        QTest::newRow("no file") << QByteArray() << QString() << 180;
    }
    void chatBoundFollowsTheModelTimeout()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, storedToken);
        QFETCH(int, seconds);
        BridgeTestEnvironment env;
        if (!file.isEmpty())
            env.writeOpenClawConfig(file);
        if (!storedToken.isEmpty())
            KeychainManager::shared().save(gatewayTokenKey, storedToken);
        env.settings().setValue(QStringLiteral("bridgeEnabled"), false);
        BridgeManager manager;
        // The setting is a millisecond duration, so the expected seconds are converted before
        // comparing.
        QCOMPARE(manager.openClawWebSocket()->settings().chatRequestTimeout,
                 std::chrono::milliseconds(std::chrono::seconds(seconds)));
    }

    // The health check sets reachability from the gateway's models request. Reachable with memory
    // sync switched on starts the sync service; a 503 marks the gateway unreachable and removes
    // the service; a 200 brings both back.
    void healthCheckDrivesMemorySync()
    {
        GatewayHttpStandIn gateway;
        QVERIFY(gateway.listen());
        BridgeFixture f;
        f.env.settings().setValue(QStringLiteral("memorySyncEnabled"), true);
        f.env.settings().setValue(QStringLiteral("bridgeEnabled"), true);
        f.start(gateway.url().toString());
        QVERIFY(!QTest::currentTestFailed());
        QTRY_VERIFY(f.manager->openClawReachable());
        QTRY_VERIFY(f.manager->memorySyncService() != nullptr);
        QVERIFY(f.manager->memorySyncService()->isRunning());

        // Shorten the interval so the next checks come quickly.
        f.manager->healthCheckInterval = std::chrono::milliseconds(30);
        // start() is called after the interval is changed; on an already connected manager,
        // startTwiceOpensOneLinkAndOneDefaultBackend shows it opens no second link.
        f.manager->start();
        gateway.modelsStatus = 503;
        QTRY_VERIFY(!f.manager->openClawReachable());
        // Checked right after the state turns unreachable: the service is expected to be gone by
        // then.
        QCOMPARE(f.manager->memorySyncService(), nullptr);

        gateway.modelsStatus = 200;
        QTRY_VERIFY(f.manager->openClawReachable());
        QTRY_VERIFY(f.manager->memorySyncService() != nullptr);
        QCOMPARE(f.agentCards.isEmpty(), false);
    }

    // Memory sync starts only when the setting is a JSON true; the text "true" does not count.
    // Repeated starts keep the one service, and stopping clears it.
    void memorySyncOnlyWhenSwitchedOn()
    {
        BridgeTestEnvironment env;
        // Switched off so that no link or health check starts the sync; only the direct calls
        // below do.
        env.settings().setValue(QStringLiteral("bridgeEnabled"), false);
        BridgeManager manager;
        manager.startMemorySyncIfEnabled();
        QCOMPARE(manager.memorySyncService(), nullptr);
        env.settings().setValue(QStringLiteral("memorySyncEnabled"), QStringLiteral("true")); // not a bool
        manager.startMemorySyncIfEnabled();
        QCOMPARE(manager.memorySyncService(), nullptr);
        env.settings().setValue(QStringLiteral("memorySyncEnabled"), true);
        manager.startMemorySyncIfEnabled();
        MemorySyncService *first = manager.memorySyncService();
        QVERIFY(first && first->isRunning());
        manager.startMemorySyncIfEnabled();
        QCOMPARE(manager.memorySyncService(), first); // never a second one
        manager.stopMemorySync();
        QCOMPARE(manager.memorySyncService(), nullptr);
    }
};

QTEST_GUILESS_MAIN(TestBridgeManager)
#include "tst_bridge_manager.moc"
