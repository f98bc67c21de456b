// The start-at-login step (settings and the XDG autostart entry) and the completion step (starting
// the bridge against the relay stand-in, live status lines, "Done").

#include "WizardFixture.h"

#include "bridge/BridgeManager.h"
#include "core/KeychainManager.h"
#include "openclaw/OpenClawClient.h"
#include "platform/Logging.h"
#include "platform/LoginItem.h"
#include "platform/StoredNames.h"
#include "wizard/AutoStartStep.h"
#include "wizard/CompletionStep.h"

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QTest>

// Each test builds a fresh WizardFixture in init and drops it in cleanup. m_calls counts how often
// the step's "go on" callback ran, so a test can check that Continue or Done fired exactly once.
class TestAutoStartCompletion : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void continueAppliesTheSwitch_data();
    void continueAppliesTheSwitch();
    void failedRegistrationStoresTheRealState();
    void completionStartsABridgeWithoutToken();
    void completionLeavesARunningBridgeAlone();
    void disabledBridgeStaysOff();
    void pairedLineNeedsOnlyAStoredToken();

private:
    // The relay socket's connected check and first reconnect wait are cut to 20 ms, so connecting
    // and retrying finish well inside the QTRY_* time limits and the 50 ms wait used below.
    std::unique_ptr<BridgeManager> makeManager();
    // Maps a line index to one of the completion step's status lines: 0 is the relay, 1 is
    // OpenClaw, and any other index is the paired line.
    bool lineOk(CompletionStep &step, int index) const;

    std::unique_ptr<WizardFixture> m_fixture;
    int m_calls = 0;
};

// The world is rebuilt before every test and the callback counter restarts at zero, so settings,
// keychain and relay state from one test can't reach the next.
void TestAutoStartCompletion::init()
{
    m_fixture = std::make_unique<WizardFixture>();
    m_calls = 0;
}

void TestAutoStartCompletion::cleanup()
{
    // Releasing the fixture here tears down that test's environment before the next init builds a
    // new one.
    m_fixture.reset();
}

std::unique_ptr<BridgeManager> TestAutoStartCompletion::makeManager()
{
    auto manager = std::make_unique<BridgeManager>();
    manager->relayWebSocket()->connectedCheckDelay = std::chrono::milliseconds(20);
    manager->relayWebSocket()->initialReconnectDelay = std::chrono::milliseconds(20);
    return manager;
}

bool TestAutoStartCompletion::lineOk(CompletionStep &step, int index) const
{
    switch (index) {
    case 0:
        return step.relayOk();
    case 1:
        return step.openClawOk();
    default:
        return step.pairedOk();
    }
}

// The three rows cover switching on from a stored "off", leaving it off with no entry, and
// switching off while an autostart entry already exists. The last row proves that Continue removes
// an entry and doesn't just skip writing one.
void TestAutoStartCompletion::continueAppliesTheSwitch_data()
{
    QTest::addColumn<bool>("on");
    QTest::addColumn<bool>("registeredBefore");
    QTest::addRow("on") << true << false;
    QTest::addRow("off, never registered") << false << false;
    QTest::addRow("off, registered") << false << true;
}

// The stored setting starts as false, yet the switch opens checked. Only Continue writes the
// setting and the desktop entry, and both must end up matching the switch.
void TestAutoStartCompletion::continueAppliesTheSwitch()
{
    QFETCH(bool, on);
    QFETCH(bool, registeredBefore);
    m_fixture->env.settings().setValue(SettingsKey::startAtLogin, false); // an earlier choice
    // Registering first gives the "off, registered" row a real entry that Continue must delete.
    if (registeredBefore)
        QVERIFY(LoginItem::registerItem());
    AutoStartStep step([this] { ++m_calls; }, true);
    step.show();
    auto *toggle = child<QCheckBox>(&step, "startAtLoginSwitch");
    QVERIFY(toggle->isChecked()); // on, whatever was stored
    // The click lands at (5, 5), inside the check box indicator, so it really toggles the switch.
    if (!on)
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(5, 5));
    // Moving the switch alone stores nothing.
    QCOMPARE(m_fixture->env.settings().value(SettingsKey::startAtLogin), QJsonValue(false));
    QTest::mouseClick(child<QPushButton>(&step, "continueButton"), Qt::LeftButton);

    QCOMPARE(m_calls, 1);
    QCOMPARE(m_fixture->env.settings().value(SettingsKey::startAtLogin), QJsonValue(on));
    // In the "off, registered" row this file was created above, so a false result shows that
    // Continue deleted it.
    QCOMPARE(QFile::exists(m_fixture->configHome() + QStringLiteral("/autostart/chat.olvara.bridge.desktop")),
             on);
}

// When the entry can't be written, the stored setting is false, matching what the system really
// has, even though the switch was on. The step still calls its callback and logs the failure.
void TestAutoStartCompletion::failedRegistrationStoresTheRealState()
{
    // A file where the autostart folder should be: no entry can be written.
    QFile blocker(m_fixture->configHome() + QStringLiteral("/autostart"));
    // Opening the file for writing creates it empty, which is enough to block the folder.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The capture must exist before submit so that the warning logged during registration is
    // recorded.
    LogCapture log;
    AutoStartStep step([this] { ++m_calls; }, true);
    // submit() is called directly instead of clicking Continue. The switch is still in its default
    // on state.
    step.submit();
    QCOMPARE(m_calls, 1); // the wizard still moves on
    QCOMPARE(m_fixture->env.settings().value(SettingsKey::startAtLogin), QJsonValue(false));
    QVERIFY(log.contains(QStringLiteral("Could not register the login item")));
}

void TestAutoStartCompletion::completionStartsABridgeWithoutToken()
{
    auto manager = makeManager();
    QTRY_COMPARE(manager->connectionState(), BridgeConnectionState::error(QStringLiteral("No bridge token")));
    // Pairing stored a token and the backend registration a gateway endpoint after the bridge was made.
    m_fixture->relay.addBridgeToken(QStringLiteral("bridge-token"));
    KeychainManager::shared().save(SecretName::bridgeToken, QStringLiteral("bridge-token"));
    m_fixture->env.settings().setValue(QStringLiteral("openClawEndpoint"),
                                       QStringLiteral("http://127.0.0.1:1"));

    CompletionStep step(manager.get(), m_fixture->services().account, [this] { ++m_calls; });
    step.show();
    // The endpoint is taken over from settings as soon as the step exists, before any event loop
    // runs.
    QCOMPARE(manager->openClawClient()->endpointURL(), QUrl(QStringLiteral("http://127.0.0.1:1")));
    QVERIFY(!step.relayOk());    // the token is being read
    QTRY_VERIFY(step.relayOk()); // the line follows the bridge while the step is shown
    QVERIFY(step.pairedOk());
    // Nothing is expected to answer at port 1 on loopback, so the OpenClaw line stays failed while
    // the other two lines pass.
    QVERIFY(!step.openClawOk());
    QCOMPARE(m_fixture->relay.attemptedTokens(), QStringList{QStringLiteral("bridge-token")});

    QTest::mouseClick(child<QPushButton>(&step, "doneButton"), Qt::LeftButton);
    QCOMPARE(m_calls, 1);
}

// When the bridge is already connected, building the step must not start it again. The relay line
// reads as passing at once, and after 50 ms, longer than both 20 ms delays, the relay has still
// seen only one connection attempt.
void TestAutoStartCompletion::completionLeavesARunningBridgeAlone()
{
    m_fixture->relay.addBridgeToken(QStringLiteral("bridge-token"));
    auto manager = makeManager(); // made without a token, so that the shortened timings apply
    KeychainManager::shared().save(SecretName::bridgeToken, QStringLiteral("bridge-token"));
    manager->start();
    QTRY_VERIFY(manager->connectionState().isConnected());
    CompletionStep step(manager.get(), m_fixture->services().account, [] {});
    QVERIFY(step.relayOk());
    QTest::qWait(50);
    QCOMPARE(m_fixture->relay.attemptedTokens().size(), 1);
}

// With bridgeEnabled false, the step leaves the bridge disconnected even though a token is stored.
// Done stays enabled, so the wizard can finish with a failed relay line.
void TestAutoStartCompletion::disabledBridgeStaysOff()
{
    KeychainManager::shared().save(SecretName::bridgeToken, QStringLiteral("bridge-token"));
    m_fixture->env.settings().setValue(QStringLiteral("bridgeEnabled"), false);
    auto manager = makeManager();
    QCOMPARE(manager->connectionState(), BridgeConnectionState::disconnected());
    CompletionStep step(manager.get(), m_fixture->services().account, [] {});
    QCOMPARE(manager->connectionState(), BridgeConnectionState::disconnected());
    QVERIFY(!step.relayOk());
    QVERIFY(child<QPushButton>(&step, "doneButton")->isEnabled());
}

// The paired line depends only on whether a bridge token is stored. With no token all three lines
// fail, and a stored empty string is enough to make the paired line pass.
void TestAutoStartCompletion::pairedLineNeedsOnlyAStoredToken()
{
    m_fixture->env.settings().setValue(QStringLiteral("bridgeEnabled"), false);
    auto manager = makeManager();
    {
        CompletionStep step(manager.get(), m_fixture->services().account, [] {});
        QVERIFY(!step.pairedOk());
        for (int line = 0; line < 3; ++line)
            QVERIFY(!lineOk(step, line));
    }
    KeychainManager::shared().save(SecretName::bridgeToken, QString());
    // The braces above destroy the first step, so this second step reads the keychain afresh after
    // the save.
    CompletionStep step(manager.get(), m_fixture->services().account, [] {});
    QVERIFY(step.pairedOk());
}

QTEST_MAIN(TestAutoStartCompletion)
#include "tst_autostartcompletion.moc"
