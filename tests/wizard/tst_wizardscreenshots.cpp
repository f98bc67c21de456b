// Renders every step of the setup wizard (and its sheets) offscreen to PNG files under the build
// folder's "screenshots", with believable content from the stand-ins.

#include "WizardFixture.h"

#include "bridge/BridgeManager.h"
#include "bridge/PairingQRPayload.h"
#include "core/KeychainManager.h"
#include "detection/FrameworkDetector.h"
#include "detection/ProviderDetectionService.h"
#include "openclaw/OpenClawClient.h"
#include "platform/StoredNames.h"
#include "support/openai/OpenAIStandIn.h"
#include "support/probes/ProbeHttpStandIn.h"
#include "wizard/AccountStep.h"
#include "wizard/AgentConfigStep.h"
#include "wizard/ConnectPhoneStep.h"
#include "wizard/InboundMCPStep.h"
#include "wizard/ModelSelectionStep.h"
#include "wizard/SetupWizardView.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTest>

#ifndef OLVARA_SCREENSHOT_DIR
// Used when the build does not define the folder; a relative path lands under the working
// directory.
#define OLVARA_SCREENSHOT_DIR "screenshots"
#endif

class TestWizardScreenshots : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void renderEveryStep();

private:
    void save(QWidget *widget, const QString &name);
    QString m_dir;
};

void TestWizardScreenshots::initTestCase()
{
    m_dir = QStringLiteral(OLVARA_SCREENSHOT_DIR);
    QVERIFY(QDir().mkpath(m_dir));
    // A fixed local address makes the pairing view always show the same address in its QR code.
    setQRLocalAddressProviderForTesting(
        [] { return std::optional<QString>(QStringLiteral("192.168.1.20")); });
}

void TestWizardScreenshots::save(QWidget *widget, const QString &name)
{
    // Runs pending layout work so the grab shows the final layout.
    QCoreApplication::processEvents();
    // For example, the name "1-account" gives screenshots/wizard-1-account.png under the default
    // folder.
    const QString path = m_dir + QStringLiteral("/wizard-") + name + QStringLiteral(".png");
    QVERIFY2(widget->grab().save(path), qPrintable(path));
    QVERIFY(QFile::exists(path));
    // No wrapped text on screen is cut off at the bottom.
    for (QLabel *label : widget->findChildren<QLabel *>()) {
        if (!label->isVisible() || !label->wordWrap() || label->text().isEmpty())
            continue;
        // A wrapped label shorter than the height its text needs at its current width has lost
        // lines at the bottom.
        QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                 qPrintable(name + QStringLiteral(": ") + label->text()));
    }
}

void TestWizardScreenshots::renderEveryStep()
{
    WizardFixture fixture;
    // A machine with OpenClaw installed, Claude Code, a Hermes folder and a running Ollama server.
    for (const char *binary : {".local/bin/openclaw", ".local/bin/claude"}) {
        const QString path = fixture.env.home() + QLatin1Char('/') + QLatin1String(binary);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Empty files with the owner execute bit set are enough for these programs to show as
        // installed.
        file.setPermissions(file.permissions() | QFile::ExeOwner);
    }
    QDir(fixture.env.home()).mkpath(QStringLiteral(".hermes"));
    ProbeHttpStandIn probes;
    QVERIFY(probes.listen());
    // Only the Ollama port points at this server, so Ollama is the one framework server detection
    // finds running. The other ports are set to 1.
    probes.reply(QStringLiteral("/api/tags"), 200, R"({"models":[]})");
    const quint16 probePort = probes.port();
    QTemporaryDir systemRoot;
    AgentConfigStep::setDetectorFactoryForTesting([&systemRoot, probePort](QObject *parent) {
        auto *detector = new FrameworkDetector(parent);
        detector->systemRoot = systemRoot.path();
        detector->probeHost = QStringLiteral("127.0.0.1");
        detector->openClawPort = detector->lettaPort = detector->lmStudioPort = 1;
        detector->ollamaPort = probePort;
        return detector;
    });
    OpenAIStandIn ollama;
    QVERIFY(ollama.listen());
    OpenAIStandIn::Reply tags;
    tags.contentType = "application/json";
    tags.pieces = {QByteArray(
        R"({"models":[{"name":"llama3.2:3b","size":3825819519,"details":{"parameter_size":"3.2B"}},)"
        R"({"name":"qwen2.5:14b","size":9000000000,"details":{"parameter_size":"14B"}}]})")};
    // Two replies are queued: first the model list, then an empty chat answer for the test of the
    // selected model.
    ollama.enqueue(tags);
    OpenAIStandIn::Reply answer;
    answer.contentType = "application/json";
    answer.pieces = {QByteArray(R"({"choices":[]})")};
    ollama.enqueue(answer);

    BridgeManager manager;
    manager.openClawClient()->setGatewayToken(QStringLiteral("gateway-token"));
    SetupWizardView wizard(&manager, fixture.services(&manager).account, fixture.services(&manager).inbound,
                           [] {});
    wizard.setWindowTitle(QStringLiteral("Olvara Bridge Setup"));
    // Fixed at the wizard's usual size so every capture has the same dimensions.
    wizard.setFixedSize(520, 560);
    wizard.providerDetection()->setFallbackOllamaHost(ollama.baseURL(QString()).toString());
    wizard.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    save(&wizard, QStringLiteral("0-welcome"));

    wizard.setStep(1);
    auto *account = qobject_cast<AccountStep *>(wizard.stepWidget());
    account->setEmail(QStringLiteral("ada@example.com"));
    account->setPassword(QStringLiteral("secret"));
    save(&wizard, QStringLiteral("1-account"));
    account->openForgotPassword();
    save(account->resetSheet(), QStringLiteral("1-account-reset"));
    account->closeResetSheet();
    // The token and email are saved after the signed-out captures. Stepping to 0 and back then
    // shows the account step again for the signed-in capture.
    KeychainManager::shared().save(SecretName::relayToken, QStringLiteral("relay-token"));
    fixture.env.settings().setValue(SettingsKey::accountEmail, QStringLiteral("ada@example.com"));
    wizard.setStep(0);
    wizard.setStep(1);
    save(&wizard, QStringLiteral("1-account-signed-in"));

    wizard.setStep(2);
    auto *phone = qobject_cast<ConnectPhoneStep *>(wizard.stepWidget());
    phone->setManualCode(QStringLiteral("ABCD-EFGH"));
    save(&wizard, QStringLiteral("2-phone"));
    // The same pattern for pairing: the bridge token and id are stored, and step 1 and back shows
    // the paired view.
    KeychainManager::shared().save(SecretName::bridgeToken, QStringLiteral("bridge-token"));
    fixture.env.settings().setValue(SettingsKey::bridgeId, QStringLiteral("7d4f0c2e-bridge"));
    wizard.setStep(1);
    wizard.setStep(2);
    save(&wizard, QStringLiteral("2-phone-paired"));

    wizard.setStep(3);
    auto *agents = qobject_cast<AgentConfigStep *>(wizard.stepWidget());
    // Captured while detection is still running, then the test waits for it to end before the
    // finished list.
    save(&wizard, QStringLiteral("3-agents-detecting"));
    QTRY_VERIFY(!agents->detector()->isDetecting());
    agents->appendManualBackend(ManualBackendDraft::make(
        BackendConfig::openAICompatible(QUrl(QStringLiteral("https://api.example.com/v1")), std::nullopt,
                                        QStringLiteral("llama-3.1-70b"), QStringLiteral("Hosted model"))));
    save(&wizard, QStringLiteral("3-agents"));
    // Rows rebuilt after a click are laid out before the next frame.
    agents->toggle(QStringLiteral("openclaw"));
    save(&wizard, QStringLiteral("3-agents-unchecked"));
    agents->showAddSheet();
    save(agents->addSheet(), QStringLiteral("3-agents-add-backend"));
    // Closed so that the sheet does not stay open over the later steps.
    agents->addSheet()->close();

    wizard.setStep(4);
    auto *inbound = qobject_cast<InboundMCPStep *>(wizard.stepWidget());
    inbound->setSwitchOn(true);
    // Turning the switch on starts a save; the capture waits for it to end.
    QTRY_VERIFY(!inbound->isSaving());
    save(&wizard, QStringLiteral("4-inbound"));

    wizard.setStep(5);
    auto *models = qobject_cast<ModelSelectionStep *>(wizard.stepWidget());
    save(&wizard, QStringLiteral("5-model-scanning"));
    QTRY_VERIFY(!models->recommendations().isEmpty() && !wizard.providerDetection()->isDetecting());
    models->testSelectedModel();
    // Waits until the test result has left the testing state, so the capture shows its outcome.
    QTRY_VERIFY(models->testResult() &&
                models->testResult()->kind != ModelSelectionStep::TestResult::testing);
    save(&wizard, QStringLiteral("5-model"));

    wizard.setStep(6);
    save(&wizard, QStringLiteral("6-start-at-login"));
    wizard.setStep(7);
    save(&wizard, QStringLiteral("7-completion"));

    // The empty-state sheet of a machine where nothing was found.
    WizardFixture::detectNothing();
    QDir(fixture.env.home() + QStringLiteral("/.local")).removeRecursively();
    QDir(fixture.env.home() + QStringLiteral("/.hermes")).removeRecursively();
    // Built outside the wizard with no-op callbacks, just for the capture.
    AgentConfigStep empty([](const QList<BackendConfig> &) {}, [] {});
    empty.resize(472, 464); // the wizard's page
    empty.show();
    QTRY_VERIFY(!empty.detector()->isDetecting());
    save(&empty, QStringLiteral("3-agents-nothing-found"));
    // With nothing found, skipping opens the empty-state sheet that is captured next.
    empty.handleSkip();
    QVERIFY(empty.emptyStateSheet());
    save(empty.emptyStateSheet(), QStringLiteral("3-agents-none-found"));
    AgentConfigStep::setDetectorFactoryForTesting({});
}

QTEST_MAIN(TestWizardScreenshots)
#include "tst_wizardscreenshots.moc"
