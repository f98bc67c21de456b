// Launch and termination of the application.

#include "app/AppDelegate.h"
#include "bridge/BridgeManager.h"
#include "core/RelayWebSocket.h"
#include "platform/Logging.h"
#include "support/bridge/BridgeTestEnvironment.h"
#include "support/relay/RelayStandin.h"

#include <QSignalSpy>
#include <QtTest>

// The counters record how often the menu bar's wizard and settings callbacks fire; init() clears
// them before every test function and every data row.
class TestAppDelegate : public QObject
{
    Q_OBJECT

    int wizardOpened = 0;
    int settingsOpened = 0;
    // Set to the manager handed to the menu-bar factory, so a test can check that the menu bar got
    // the delegate's own manager.
    BridgeManager *heldManager = nullptr;

    // Returns a factory that the delegate calls with its BridgeManager. The MenuBar it builds
    // holds a placeholder QObject and two callbacks that only bump the counters.
    AppDelegate::MenuBarFactory menuBar()
    {
        return [this](BridgeManager *manager) {
            heldManager = manager;
            return AppDelegate::MenuBar{new QObject, [this] { ++wizardOpened; },
                                        [this] { ++settingsOpened; }};
        };
    }

private Q_SLOTS:
    void init()
    {
        wizardOpened = 0;
        settingsOpened = 0;
        heldManager = nullptr;
    }

    void firstLaunchOpensTheWizard()
    {
        BridgeTestEnvironment env;
        LogCapture logs;
        AppDelegate delegate(menuBar());
        delegate.applicationDidFinishLaunching();
        QVERIFY(logs.contains(QStringLiteral("Olvara Bridge launching")));
        // The wizard opens only once the token read has answered, so this waits rather than
        // checking straight away.
        QTRY_COMPARE(wizardOpened, 1); // once the keyring has answered
        QCOMPARE(heldManager, delegate.bridgeManager());
        QVERIFY(delegate.menuBarController());
        // A first launch has no stored token, so the manager is expected to sit in the error state
        // with this exact message.
        QCOMPARE(delegate.bridgeManager()->connectionState(),
                 BridgeConnectionState::error(QStringLiteral("No bridge token")));
    }

    void firstLaunchWithoutMenuBarSaysWhereTheWizardWouldOpen()
    {
        BridgeTestEnvironment env;
        LogCapture logs;
        // Built without a menu-bar factory, the delegate has no wizard to open; the test expects
        // it to log the wizard's place instead.
        AppDelegate delegate;
        delegate.applicationDidFinishLaunching();
        QTRY_VERIFY(logs.contains(QStringLiteral("setup wizard would open")));
    }

    void pairedLaunchStartsOnce_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("token") << QStringLiteral("bridge-token");
        // An empty stored token counts as present: the delegate starts the link, and the relay
        // sees one attempt carrying the empty string.
        QTest::newRow("empty token counts as present") << QString();
    }

    void pairedLaunchStartsOnce()
    {
        QFETCH(QString, token);
        BridgeTestEnvironment env;
        RelayStandin relay;
        QVERIFY(relay.listen());
        relay.addBridgeToken(QStringLiteral("bridge-token"));
        env.settings().setValue(QStringLiteral("relayHost"), relay.host());
        // Points OpenClaw at a loopback address so that no real gateway is contacted during the
        // test.
        env.settings().setValue(QStringLiteral("openClawEndpoint"), QStringLiteral("http://127.0.0.1:1"));
        env.setBridgeToken(token);

        QSignalSpy connected(&relay, &RelayStandin::bridgeConnected);
        LogCapture logs;
        AppDelegate delegate(menuBar());
        delegate.applicationDidFinishLaunching();
        QTRY_COMPARE(delegate.bridgeManager()->connectionState(), BridgeConnectionState::connecting());
        QCOMPARE(wizardOpened, 0);
        QTRY_VERIFY(relay.attemptedTokens().size() >= 1);
        // The pause gives any second connection attempt time to reach the relay before the list of
        // tokens is compared.
        QTest::qWait(50);
        // Exactly one attempt is expected, made with whichever token this row stored.
        QCOMPARE(relay.attemptedTokens(), QStringList{token}); // the second start found the link running
    }

    void switchedOffLaunchDoesNothing()
    {
        BridgeTestEnvironment env;
        env.setBridgeToken(QStringLiteral("bridge-token"));
        // With the switch off, launch opens no wizard and no link even though a token is present.
        env.settings().setValue(QStringLiteral("bridgeEnabled"), false);
        AppDelegate delegate(menuBar());
        delegate.applicationDidFinishLaunching();
        QCOMPARE(wizardOpened, 0);
        QCOMPARE(delegate.bridgeManager()->connectionState(), BridgeConnectionState::disconnected());
        QVERIFY(!delegate.bridgeManager()->relayWebSocket()->isRunning());
    }

    // A second launch brings the running copy forward: the settings window once paired, the wizard before.
    void reopenShowsWhatFits_data()
    {
        QTest::addColumn<bool>("paired");
        QTest::newRow("paired") << true;
        QTest::newRow("not paired") << false;
    }

    void reopenShowsWhatFits()
    {
        QFETCH(bool, paired);
        BridgeTestEnvironment env;
        env.settings().setValue(QStringLiteral("bridgeEnabled"), false);
        if (paired)
            env.setBridgeToken(QStringLiteral("bridge-token"));
        AppDelegate delegate(menuBar());
        delegate.applicationDidFinishLaunching();
        const int wizardAtLaunch = wizardOpened;
        // Bringing the app forward again opens settings once when paired, or the wizard once more
        // when not; the wizard count is taken as a difference because an unpaired launch may
        // already have opened it.
        delegate.applicationShouldHandleReopen();
        QCOMPARE(settingsOpened, paired ? 1 : 0);
        QCOMPARE(wizardOpened - wizardAtLaunch, paired ? 0 : 1);
    }

    // A store that cannot be asked may hold a token: the log must not say there is none, nor the
    // wizard open to pair again.
    void unreadableStoreIsNotAnEmptyOne_data()
    {
        QTest::addColumn<bool>("unavailable");
        QTest::newRow("empty store") << false;
        QTest::newRow("unavailable store") << true;
    }

    void unreadableStoreIsNotAnEmptyOne()
    {
        QFETCH(bool, unavailable);
        BridgeTestEnvironment env;
        // Toggles the store between one that answers "nothing stored" and one that cannot be asked
        // at all. Each case expects its own log line, and only the empty store opens the wizard.
        env.secrets().setUnavailable(unavailable);
        LogCapture logs;
        AppDelegate delegate(menuBar());
        delegate.applicationDidFinishLaunching();
        QTRY_COMPARE(logs.contains(QStringLiteral("Cannot start — no bridge token in Keychain")),
                     !unavailable);
        QTRY_COMPARE(
            logs.contains(QStringLiteral("Cannot start — the bridge token cannot be read: the Secret "
                                         "Service is unavailable or locked")),
            unavailable);
        QTRY_COMPARE(wizardOpened, unavailable ? 0 : 1);
    }

    // Termination is called without any launch: it must only log, and bridgeManager() staying null
    // shows the manager is created during launch, not in the constructor.
    void terminationOnlyLogs()
    {
        BridgeTestEnvironment env;
        AppDelegate delegate;
        LogCapture logs;
        delegate.applicationWillTerminate();
        // containsExactly expects this to be the only log entry, so any extra logging during
        // termination fails the test.
        QVERIFY(logs.containsExactly(QStringLiteral("Olvara Bridge terminating")));
        QCOMPARE(delegate.bridgeManager(), nullptr);
    }
};

QTEST_GUILESS_MAIN(TestAppDelegate)
#include "tst_app_delegate.moc"
