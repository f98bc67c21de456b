// A first run through the whole wizard window, as a person would click it, against the relay
// stand-in and an OpenAI-compatible stand-in: afterwards the bridge is paired, connected and answers
// a companion's chat message through the backend chosen in the wizard.

#include "WizardFixture.h"

#include "bridge/BridgeManager.h"
#include "core/BackendRegistry.h"
#include "core/KeychainManager.h"
#include "detection/FrameworkDetector.h"
#include "detection/ProviderDetectionService.h"
#include "inbound/MCPEndpoint.h"
#include "platform/StoredNames.h"
#include "support/openai/OpenAIStandIn.h"
#include "widgets/AddManualBackendSheet.h"
#include "wizard/AgentConfigStep.h"
#include "wizard/CompletionStep.h"
#include "wizard/SetupWizardView.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

class TestWizardFirstRun : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void wholeFirstRun();

private:
    // Finds the named button anywhere under the current step widget and fails with that name as
    // the message if there is none. It then waits until the button is enabled and clicks it 5
    // pixels in from its top-left corner. The QVERIFY macros return from this helper only, so a
    // failure ends the helper and not wholeFirstRun.
    void click(SetupWizardView &wizard, const char *name)
    {
        auto *button = wizard.stepWidget()->findChild<QAbstractButton *>(QLatin1String(name));
        QVERIFY2(button, name);
        QTRY_VERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
    }
};

// Goes through steps 0 to 7 in order, only by clicks and typing, and ends with a chat round trip
// through the relay.
void TestWizardFirstRun::wholeFirstRun()
{
    WizardFixture fixture;
    // These credentials are the ones typed on the account step, so the relay accepts the sign-in.
    fixture.relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
    OpenAIStandIn server;
    // The listening server's base URL is later typed into the add-backend sheet as the manual
    // backend's URL.
    QVERIFY(server.listen());
    // The detector factory captures this folder by reference, so it has to outlive every detector
    // the agents step makes; the factory is cleared at the end.
    QTemporaryDir systemRoot;
    AgentConfigStep::setDetectorFactoryForTesting([&systemRoot](QObject *parent) {
        auto *detector = new FrameworkDetector(parent);
        detector->systemRoot = systemRoot.path();
        detector->openClawPort = detector->lettaPort = detector->ollamaPort = detector->lmStudioPort = 1;
        return detector;
    });
    // The endpoint already listens on a free port, so that starting it keeps that port.
    MCPEndpoint::shared().configure(0, MCPEndpoint::shared().dispatcher());
    QVERIFY(MCPEndpoint::shared().start().isOk());

    BridgeManager manager; // first start: no bridge token
    manager.relayWebSocket()->connectedCheckDelay = std::chrono::milliseconds(20);
    // Waiting for this exact error confirms the first-start state: the manager runs before any
    // bridge token has been stored.
    QTRY_COMPARE(manager.connectionState(), BridgeConnectionState::error(QStringLiteral("No bridge token")));
    // Counts calls of the wizard's completion callback, which must be exactly 1 after Done is
    // clicked.
    int completions = 0;
    SetupWizardView wizard(&manager, fixture.services(&manager).account, fixture.services(&manager).inbound,
                           [&completions] { ++completions; });
    wizard.providerDetection()->setFallbackOllamaHost(QStringLiteral("http://127.0.0.1:1"));
    // 520x560 is the size the wizard keeps on a roomy screen in the fit test.
    wizard.resize(520, 560);
    wizard.show();

    click(wizard, "getStartedButton");
    // Compared at once, without waiting: Get Started moves on synchronously, while sign-in below
    // waits for the relay's answer.
    QCOMPARE(wizard.currentStep(), 1);

    QTest::keyClicks(wizard.stepWidget()->findChild<QLineEdit *>(QStringLiteral("emailField")),
                     QStringLiteral("ada@example.com"));
    QTest::keyClicks(wizard.stepWidget()->findChild<QLineEdit *>(QStringLiteral("passwordField")),
                     QStringLiteral("correct horse"));
    click(wizard, "submitButton");
    QTRY_COMPARE(wizard.currentStep(), 2);

    click(wizard, "pairThisMacButton");
    // Continue is only clicked once the pairing has stored the bridge token, which the completion
    // step later uses.
    QTRY_VERIFY(KeychainManager::shared().load(SecretName::bridgeToken).has_value());
    click(wizard, "continueButton");
    QCOMPARE(wizard.currentStep(), 3);

    click(wizard, "addBackendButton");
    auto *step = qobject_cast<AgentConfigStep *>(wizard.stepWidget());
    // The add-backend sheet appears asynchronously, so the test waits for it before typing into
    // its fields.
    QTRY_VERIFY(step->addSheet());
    AddManualBackendSheet *sheet = step->addSheet();
    QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("displayNameField")),
                     QStringLiteral("Local server"));
    QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("urlField")), server.baseURL().toString());
    QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("modelField")), QStringLiteral("m1"));
    QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("addButton")), Qt::LeftButton);
    // One manual backend in the step's list shows the Add click was accepted.
    QTRY_COMPARE(step->manualBackends().size(), 1);
    click(wizard, "continueButton");
    QCOMPARE(wizard.currentStep(), 4);
    const QString backendId = QStringLiteral("openai-compat:127.0.0.1:m1");
    QVERIFY(BackendRegistry::shared().backend(backendId));

    click(wizard, "enableSwitch");
    click(wizard, "continueButton");
    QTRY_COMPARE(wizard.currentStep(), 5); // once the keyring has taken the new key
    QVERIFY(fixture.env.settings().boolValue(QStringLiteral("chat.olvara.bridge.inbound-mcp.enabled")));

    click(wizard, "continueButton"); // the managed free tier, once detection has found nothing else
    QCOMPARE(wizard.currentStep(), 6);
    click(wizard, "continueButton");
    QCOMPARE(wizard.currentStep(), 7);
    QVERIFY(fixture.env.settings().boolValue(QStringLiteral("startAtLogin")));
    QVERIFY(QFile::exists(fixture.configHome() + QStringLiteral("/autostart/chat.olvara.bridge.desktop")));
    QVERIFY(!wizard.backButton()->isVisible());

    // The completion step started the bridge with the token the pairing stored.
    QTRY_VERIFY(manager.connectionState().isConnected());
    auto *completion = qobject_cast<CompletionStep *>(wizard.stepWidget());
    QVERIFY(completion->relayOk() && completion->pairedOk());
    // The relay saw exactly one bridge-token attempt, and it was the token the pairing stored.
    QCOMPARE(fixture.relay.attemptedTokens(),
             QStringList{*KeychainManager::shared().load(SecretName::bridgeToken)});

    // A companion's message is answered by the backend chosen in the wizard.
    QSignalSpy ends(&fixture.relay, &RelayStandin::chatStreamEnd);
    QTRY_VERIFY(BackendRegistry::shared().backend(backendId));
    const QString id = fixture.relay.sendChatMessage(QStringLiteral("hello"), backendId);
    QVERIFY(!id.isEmpty());
    QTRY_COMPARE(ends.size(), 1);
    QCOMPARE(ends.first().at(0).toString(), id);
    // The stream end carries the message id first and the status second; "ok" means the backend
    // answered.
    QCOMPARE(ends.first().at(1).toString(), QStringLiteral("ok"));

    click(wizard, "doneButton");
    QCOMPARE(completions, 1);
    // Clears the test factory so later detectors are built the normal way.
    AgentConfigStep::setDetectorFactoryForTesting({});
}

QTEST_MAIN(TestWizardFirstRun)
#include "tst_wizardfirstrun.moc"
