// The wizard window: header and navigation, the two continue handlers, and the registration of
// the agent step's drafts.

#include "WizardFixture.h"

#include "backends/BackendConfigStore.h"
#include "bridge/BridgeManager.h"
#include "core/BackendRegistry.h"
#include "core/KeychainManager.h"
#include "detection/FrameworkDetector.h"
#include "detection/ProviderDetectionService.h"
#include "inbound/MCPEndpoint.h"
#include "openclaw/OpenClawBackend.h"
#include "openclaw/OpenClawClient.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"
#include "support/openai/OpenAIStandIn.h"
#include "wizard/AgentConfigStep.h"
#include "wizard/InboundMCPStep.h"
#include "wizard/SetupWizardView.h"
#include "wizard/WelcomeStep.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

// WizardFixture::detectNothing runs once before all tests, while each test gets a fresh fixture
// from init and loses it in cleanup.
class TestSetupWizard : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void headerFollowsStep_data();
    void headerFollowsStep();
    void forwardAndBack();
    void stepStateStartsAfresh();
    void closedWindowIgnoresLateCallbacks();
    void registersEveryDraftKind();
    void openClawDraftStoresEndpointAndToken_data();
    void openClawDraftStoresEndpointAndToken();
    void registeringAgainStoresTwiceButHoldsOnce();
    void emptyDraftListStillConnects();
    void continuingAgainWhileConnecting();
    void inboundContinueStoresChoice_data();
    void inboundContinueStoresChoice();
    void inboundSkipStoresNothing();
    void shownOnItsOwnKeepsItsSize();
    void returnTriggersTheDefaultButton_data();
    void returnTriggersTheDefaultButton();
    void forwardButtonStandsInOnePlace_data();
    void forwardButtonStandsInOnePlace();

private:
    // manager may be null; detection is pointed at loopback port 1 instead of any real local
    // server, and the finish callback does nothing.
    std::unique_ptr<SetupWizardView> makeWizard(BridgeManager *manager = nullptr);
    // The account and pairing steps then open on their signed-in and paired views.
    void signInAndPair();

    std::unique_ptr<WizardFixture> m_fixture;
};

void TestSetupWizard::initTestCase()
{
    WizardFixture::detectNothing();
}

void TestSetupWizard::init()
{
    m_fixture = std::make_unique<WizardFixture>();
}

void TestSetupWizard::cleanup()
{
    m_fixture.reset();
}

std::unique_ptr<SetupWizardView> TestSetupWizard::makeWizard(BridgeManager *manager)
{
    auto wizard = std::make_unique<SetupWizardView>(manager, m_fixture->services(manager).account,
                                                    m_fixture->services(manager).inbound, [] {});
    wizard->providerDetection()->setFallbackOllamaHost(QStringLiteral("http://127.0.0.1:1"));
    wizard->resize(520, 560);
    wizard->show();
    return wizard;
}

void TestSetupWizard::signInAndPair()
{
    KeychainManager::shared().save(SecretName::relayToken, QStringLiteral("relay-token"));
    KeychainManager::shared().save(SecretName::bridgeToken, QStringLiteral("bridge-token"));
    m_fixture->env.settings().setValue(SettingsKey::accountEmail, QStringLiteral("ada@example.com"));
}

void TestSetupWizard::headerFollowsStep_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("backUsable");
    // Back is usable only on steps 1 through 6, neither on the welcome step 0 nor on step 7.
    for (int step = 0; step < SetupWizardView::stepCount; ++step)
        QTest::addRow("step %d", step) << step << (step >= 1 && step <= 6);
}

void TestSetupWizard::headerFollowsStep()
{
    QFETCH(int, step);
    QFETCH(bool, backUsable);
    auto wizard = makeWizard();
    // Walks forward one step at a time with setStep rather than jumping to the target.
    for (int i = 1; i <= step; ++i)
        wizard->setStep(i);
    QCOMPARE(wizard->currentStep(), step);
    QCOMPARE(wizard->backButton()->isVisible(), backUsable);
    QCOMPARE(wizard->backButton()->isEnabled(), backUsable);
    QCOMPARE(wizard->backButton()->text(), QStringLiteral("Back"));
    for (int dot = 0; dot < SetupWizardView::stepCount; ++dot) {
        QWidget *widget = wizard->findChild<QWidget *>(QStringLiteral("stepDot%1").arg(dot));
        QVERIFY(widget);
        // Dots are lit for every index up to the current step, so step 2 lights dots 0, 1 and 2.
        QCOMPARE(widget->property("lit").toBool(), dot <= step);
    }
    // Back does nothing where it is not usable.
    wizard->goBack();
    // Usable Back moves one step down; otherwise the step stays where it was.
    QCOMPARE(wizard->currentStep(), backUsable ? step - 1 : step);
}

void TestSetupWizard::forwardAndBack()
{
    auto wizard = makeWizard();
    QVERIFY(qobject_cast<WelcomeStep *>(wizard->stepWidget()));
    // The welcome step's Get Started moves to step 1, the account step.
    QTest::mouseClick(child(wizard->stepWidget(), "getStartedButton"), Qt::LeftButton);
    QCOMPARE(wizard->currentStep(), 1);
    QTest::mouseClick(wizard->backButton(), Qt::LeftButton);
    QCOMPARE(wizard->currentStep(), 0);
    // Retried while the event loop runs, since the step-1 widget holding formView need not be
    // removed at once.
    QTRY_VERIFY(
        wizard->findChildren<QWidget *>(QStringLiteral("formView")).isEmpty()); // the old step is gone
}

void TestSetupWizard::stepStateStartsAfresh()
{
    auto wizard = makeWizard();
    wizard->setStep(1);
    wizard->setStep(2);
    wizard->setStep(3);
    wizard->setStep(4);
    // Step 4 is the inbound step; switching it on produces a key asynchronously, hence the QTRY.
    auto *inbound = qobject_cast<InboundMCPStep *>(wizard->stepWidget());
    QVERIFY(inbound);
    inbound->setSwitchOn(true);
    QTRY_VERIFY(inbound->generatedKey());
    wizard->goBack();
    // Coming back builds a new step widget, so neither the switch nor the key survives.
    wizard->setStep(4);
    inbound = qobject_cast<InboundMCPStep *>(wizard->stepWidget());
    QVERIFY(!inbound->isSwitchOn());
    QVERIFY(!inbound->generatedKey());
}

void TestSetupWizard::closedWindowIgnoresLateCallbacks()
{
    auto wizard = makeWizard();
    wizard->setStep(1);
    // A sign-in still running when the window goes must store its result without touching the window.
    QWidget *account = wizard->stepWidget();
    auto *email = account->findChild<QLineEdit *>(QStringLiteral("emailField"));
    auto *password = account->findChild<QLineEdit *>(QStringLiteral("passwordField"));
    // Gives the relay fixture an account whose credentials the fields below then submit.
    m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
    QTest::keyClicks(email, QStringLiteral("ada@example.com"));
    QTest::keyClicks(password, QStringLiteral("secret"));
    QTest::mouseClick(child(account, "submitButton"), Qt::LeftButton);
    // The window goes right after submit, before the sign-in reply arrives; the QTRYs below wait
    // for the stored token and email.
    wizard.reset();
    QTRY_VERIFY(KeychainManager::shared().load(QStringLiteral("chat.olvara.bridge.relay")).has_value());
    QTRY_COMPARE(m_fixture->env.settings().stringValue(QStringLiteral("accountEmail")),
                 QStringLiteral("ada@example.com"));
}

void TestSetupWizard::registersEveryDraftKind()
{
    // Listens so the OpenAI-compatible draft has a real base URL; the stdio draft's command does
    // not exist and the gateway is loopback port 1.
    OpenAIStandIn server;
    QVERIFY(server.listen());
    const QUrl gateway(QStringLiteral("http://127.0.0.1:1"));
    const QUrl mcpEndpoint(QStringLiteral("http://127.0.0.1:1/mcp"));
    const QList<BackendConfig> drafts = {
        BackendConfig::openAICompatible(server.baseURL(), QStringLiteral("sk-1"), QStringLiteral("m1"),
                                        QStringLiteral("Server")),
        BackendConfig::mcpStdio(QStringLiteral("/nonexistent/mcp-server"), {QStringLiteral("--stdio")},
                                QStringLiteral("Stdio")),
        BackendConfig::mcpHTTP(mcpEndpoint, std::nullopt, QStringLiteral("Remote")),
        BackendConfig::openclaw(gateway, std::nullopt, QStringLiteral("OpenClaw")),
    };
    auto wizard = makeWizard();
    wizard->setStep(3);
    wizard->handleAgentConfigContinue(drafts);
    // The wizard moves on at once; registration goes on behind it.
    QCOMPARE(wizard->currentStep(), 4);

    QStringList ids;
    for (const AgentBackendPtr &backend : BackendRegistry::shared().backends())
        ids.append(backend->backendId());
    // Ids follow the draft order: the OpenAI-compatible one from host and model without scheme or
    // port, the stdio one from the command, the HTTP one from the endpoint URL, and a fixed
    // "openclaw".
    QCOMPARE(ids,
             QStringList({QStringLiteral("openai-compat:127.0.0.1:m1"),
                          QStringLiteral("mcp-stdio:/nonexistent/mcp-server"),
                          QStringLiteral("mcp-http:http://127.0.0.1:1/mcp"), QStringLiteral("openclaw")}));

    // One stored config per draft, with unset optional fields left empty.
    const QList<BackendConfig> stored = BackendConfigStore::shared().configs;
    QCOMPARE(stored.size(), 4);
    QCOMPARE(stored[0].kind(), BackendConfig::OpenAICompatible);
    QCOMPARE(stored[0].as<OpenAICompatibleBackend::Config>()->apiKey,
             std::optional<QString>(QStringLiteral("sk-1")));
    QCOMPARE(stored[1].as<MCPStdioBackend::Config>()->arguments, QStringList{QStringLiteral("--stdio")});
    QVERIFY(!stored[1].as<MCPStdioBackend::Config>()->workingDirectory);
    QVERIFY(stored[1].as<MCPStdioBackend::Config>()->environment.isEmpty());
    QVERIFY(!stored[1].as<MCPStdioBackend::Config>()->chatToolName);
    QCOMPARE(stored[2].as<MCPHTTPBackend::Config>()->endpoint, mcpEndpoint);
    QVERIFY(stored[2].as<MCPHTTPBackend::Config>()->customHeaders.isEmpty());
    // Compared with the overload that takes no token, since this draft had none.
    QCOMPARE(stored[3], BackendConfig::openclaw(gateway, QStringLiteral("OpenClaw")));

    // Saved where the next start finds them, once the keyring has taken the key.
    QTRY_COMPARE(Settings::shared().value(SettingsKey::backendConfigs).toArray().size(), 4);
    // A fresh store reads its configs back from settings and recovers the API key along with them.
    BackendConfigStore reloaded;
    QCOMPARE(reloaded.configs.size(), 4);
    QCOMPARE(reloaded.configs[0].as<OpenAICompatibleBackend::Config>()->apiKey,
             std::optional<QString>(QStringLiteral("sk-1")));

    // Every backend is asked to connect; the OpenAI-compatible one connects without a request.
    const AgentBackendPtr openAI =
        BackendRegistry::shared().backend(QStringLiteral("openai-compat:127.0.0.1:m1"));
    QTRY_COMPARE(openAI->statePublisher()->state().kind, BackendConnectionState::Connected);
    // The stdio backend ends in Error because its command does not exist.
    QTRY_COMPARE(BackendRegistry::shared()
                     .backend(QStringLiteral("mcp-stdio:/nonexistent/mcp-server"))
                     ->statePublisher()
                     ->state()
                     .kind,
                 BackendConnectionState::Error);
}

void TestSetupWizard::openClawDraftStoresEndpointAndToken_data()
{
    // Absent, empty and set tokens, checked against an earlier token already in the keychain.
    QTest::addColumn<std::optional<QString>>("token");
    QTest::addRow("no token") << std::optional<QString>();
    QTest::addRow("empty token") << std::optional<QString>(QString());
    QTest::addRow("token") << std::optional<QString>(QStringLiteral("gw-token"));
}

void TestSetupWizard::openClawDraftStoresEndpointAndToken()
{
    QFETCH(std::optional<QString>, token);
    const QString tokenKey = QStringLiteral("chat.olvara.bridge.openclaw");
    KeychainManager::shared().save(tokenKey, QStringLiteral("earlier"));
    const QUrl gateway(QStringLiteral("http://127.0.0.1:28789"));

    BackendConfigStore::shared().addOrReplace(
        {BackendConfig::openclaw(gateway, token, QStringLiteral("Claw"))});

    // The endpoint is written to settings as a string.
    QCOMPARE(m_fixture->env.settings().stringValue(QStringLiteral("openClawEndpoint")),
             QStringLiteral("http://127.0.0.1:28789"));
    // An absent token keeps "earlier", while an empty one replaces it with an empty value.
    QCOMPARE(KeychainManager::shared().load(tokenKey),
             std::optional<QString>(token.value_or(QStringLiteral("earlier"))));
    auto backend = std::dynamic_pointer_cast<OpenClawBackend>(
        BackendRegistry::shared().backend(QStringLiteral("openclaw")));
    QVERIFY(backend);
    QCOMPARE(backend->displayName(), QStringLiteral("Claw"));
    QCOMPARE(backend->httpClient()->endpointURL(), gateway);
    QCOMPARE(backend->httpClient()->gatewayToken(), token.value_or(QString()));
    // The client always targets the "mobile" agent.
    QCOMPARE(backend->httpClient()->agentId(), QStringLiteral("mobile"));
    const QJsonObject storedEntry = BackendConfigStore::shared().configs.at(0).toJson(true);
    // The token stays out of the JSON the store builds for its entry.
    QVERIFY(!QJsonDocument(storedEntry).toJson().contains("gw-token"));
}

void TestSetupWizard::registeringAgainStoresTwiceButHoldsOnce()
{
    const auto draft =
        BackendConfig::openAICompatible(QUrl(QStringLiteral("http://127.0.0.1:1/v1")), std::nullopt,
                                        QStringLiteral("m"), QStringLiteral("Local"));
    auto wizard = makeWizard();
    wizard->setStep(3);
    wizard->handleAgentConfigContinue({draft});
    // Back from step 4 returns to the agent step.
    wizard->goBack();
    QCOMPARE(wizard->currentStep(), 3);
    wizard->handleAgentConfigContinue({draft});
    // The same id replaces the registered backend, while the store appends a second equal entry.
    QCOMPARE(BackendRegistry::shared().backends().size(), 1);
    QCOMPARE(BackendConfigStore::shared().configs.size(), 2);
    QCOMPARE(BackendConfigStore::shared().configs[0], BackendConfigStore::shared().configs[1]);
}

void TestSetupWizard::emptyDraftListStillConnects()
{
    OpenAIStandIn server;
    QVERIFY(server.listen());
    OpenAICompatibleBackend::Config config{server.baseURL(), std::nullopt, QStringLiteral("m"),
                                           QStringLiteral("Earlier")};
    auto earlier = std::make_shared<OpenAICompatibleBackend>(config);
    BackendRegistry::shared().registerBackend(earlier);

    // An empty list leaves the store empty and writes no settings key, yet already registered
    // backends are still asked to connect.
    BackendConfigStore::shared().addOrReplace({});
    QVERIFY(BackendConfigStore::shared().configs.isEmpty());
    QVERIFY(!m_fixture->env.settings().contains(SettingsKey::backendConfigs));
    QTRY_COMPARE(earlier->statePublisher()->state().kind, BackendConnectionState::Connected);
}

void TestSetupWizard::continuingAgainWhileConnecting()
{
    // Back to the agent step and Continue again before the first attempt to reach the gateway ends.
    const auto draft = BackendConfig::openclaw(QUrl(QStringLiteral("http://127.0.0.1:1")), std::nullopt,
                                               QStringLiteral("OpenClaw"));
    BackendConfigStore::shared().addOrReplace({draft});
    // A weak reference does not keep the first backend alive; lock() then yields null or the old
    // object, either of which differs from the current one.
    const std::weak_ptr<AgentBackend> first = BackendRegistry::shared().backend(QStringLiteral("openclaw"));
    BackendConfigStore::shared().addOrReplace({draft});
    BackendConfigStore::shared().addOrReplace({draft});
    QVERIFY(BackendRegistry::shared().backend(QStringLiteral("openclaw")) != first.lock());
    // The latest backend ends in Error because nothing answers at port 1.
    QTRY_COMPARE(
        BackendRegistry::shared().backend(QStringLiteral("openclaw"))->statePublisher()->state().kind,
        BackendConnectionState::Error);
    QTest::qWait(50); // every attempt ends and its reply is released
    // Each addOrReplace call appended one entry, three in all.
    QCOMPARE(BackendConfigStore::shared().configs.size(), 3);
}

void TestSetupWizard::inboundContinueStoresChoice_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addRow("on") << true;
    QTest::addRow("off") << false;
}

void TestSetupWizard::inboundContinueStoresChoice()
{
    QFETCH(bool, enabled);
    BridgeManager manager;
    // A listener on a free port first, so that starting keeps it instead of binding the real port.
    MCPEndpoint &endpoint = MCPEndpoint::shared();
    // Port 0 lets the system pick a free port; the current dispatcher is passed back unchanged.
    endpoint.configure(0, endpoint.dispatcher());
    QVERIFY(endpoint.start().isOk());
    const auto standbyDispatcher = endpoint.dispatcher();

    auto wizard = makeWizard(&manager);
    wizard->setStep(1);
    wizard->setStep(2);
    wizard->setStep(3);
    wizard->setStep(4);
    auto *step = qobject_cast<InboundMCPStep *>(wizard->stepWidget());
    step->setSwitchOn(enabled);
    // Continue is pressed only after the switch's save has finished.
    QTRY_VERIFY(!step->isSaving());
    QTest::mouseClick(child(step, "continueButton"), Qt::LeftButton);

    QCOMPARE(wizard->currentStep(), 5);
    // The choice is stored as a JSON boolean under the inbound key.
    QCOMPARE(m_fixture->env.settings().value(QStringLiteral("chat.olvara.bridge.inbound-mcp.enabled")),
             QJsonValue(enabled));
    if (enabled) {
        // On, the endpoint gets a new dispatcher while keeping the listener started above.
        QTRY_VERIFY(endpoint.dispatcher() != standbyDispatcher);
        QVERIFY(endpoint.isListening());
    } else {
        // Off holds at once: a running endpoint stops.
        QVERIFY(!endpoint.isListening());
    }
}

void TestSetupWizard::inboundSkipStoresNothing()
{
    auto wizard = makeWizard();
    for (int step = 1; step <= 4; ++step)
        wizard->setStep(step);
    QTest::mouseClick(child(wizard->stepWidget(), "skipButton"), Qt::LeftButton);
    QCOMPARE(wizard->currentStep(), 5);
    // Skip moves on without writing the inbound key at all.
    QVERIFY(!m_fixture->env.settings().contains(QStringLiteral("chat.olvara.bridge.inbound-mcp.enabled")));
}

// Opened by anything but the tray (a test, a later caller), the wizard still has its own size and
// the inbound step's key card its full height.
void TestSetupWizard::shownOnItsOwnKeepsItsSize()
{
    // Built directly rather than through makeWizard, which would resize it, so the 520 by 560
    // below is the wizard's own size.
    SetupWizardView wizard(nullptr, m_fixture->services().account, m_fixture->services().inbound, [] {});
    wizard.providerDetection()->setFallbackOllamaHost(QStringLiteral("http://127.0.0.1:1"));
    wizard.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    QCOMPARE(wizard.size(), QSize(520, 560));

    wizard.setStep(4);
    auto *step = wizard.findChild<InboundMCPStep *>();
    QVERIFY(step);
    auto *toggle = step->findChild<QAbstractButton *>(QStringLiteral("enableSwitch"));
    QVERIFY(toggle);
    // Switching on brings up the key card with its copy button.
    toggle->click();
    auto *copy = step->findChild<QPushButton *>(QStringLiteral("copyButton"));
    QVERIFY(copy);
    QTRY_VERIFY(copy->isVisible());
    // The button gets at least its hinted height without the window growing.
    QTRY_VERIFY(copy->height() >= copy->minimumSizeHint().height());
    QCOMPARE(wizard.size(), QSize(520, 560));
}

void TestSetupWizard::returnTriggersTheDefaultButton_data()
{
    QTest::addColumn<int>("step");
    // signInAndPair makes steps 1 and 2 open on their signed-in and paired views.
    QTest::addRow("signed in") << 1;
    QTest::addRow("paired") << 2;
}

// Return moves on from the signed-in and paired views wherever the focus is, Back included.
void TestSetupWizard::returnTriggersTheDefaultButton()
{
    QFETCH(int, step);
    signInAndPair();
    BridgeManager manager;
    auto wizard = makeWizard(&manager);
    wizard->setStep(step);
    QVERIFY(QTest::qWaitForWindowExposed(wizard.get()));
    for (const bool onBack : {true, false}) {
        // Set again each round because the previous Return moved past this step.
        wizard->setStep(step);
        QWidget *focus = onBack ? static_cast<QWidget *>(wizard->backButton()) : wizard->stepWidget();
        focus->setFocus();
        // Return from the Back button must still move forward, not back.
        QTest::keyClick(focus, Qt::Key_Return);
        QCOMPARE(wizard->currentStep(), step + 1);
    }
}

void TestSetupWizard::forwardButtonStandsInOnePlace_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("button");
    QTest::addRow("signed in") << 1 << "continueButton";
    QTest::addRow("paired") << 2 << "continueButton";
    QTest::addRow("inbound") << 4 << "continueButton";
    QTest::addRow("model") << 5 << "continueButton";
    QTest::addRow("start at login") << 6 << "continueButton";
    // The completion step moves on with doneButton instead of continueButton.
    QTest::addRow("completion") << 7 << "doneButton";
}

// The button that moves on stands where it stood on the agent step, so the pointer and the eye
// need not look for it on each page.
void TestSetupWizard::forwardButtonStandsInOnePlace()
{
    QFETCH(int, step);
    QFETCH(QString, button);
    signInAndPair();
    BridgeManager manager;
    auto wizard = makeWizard(&manager);
    QVERIFY(QTest::qWaitForWindowExposed(wizard.get()));
    // Shows a step, waits up to ten seconds for the wizard's detection and any agent-step detector
    // to finish, and returns the button's rectangle in wizard coordinates, or an empty one when
    // the button is missing or hidden.
    const auto place = [&wizard](int shown, const QString &name) {
        wizard->setStep(shown);
        // Where it stands once the page's list is there.
        auto *agentStep = qobject_cast<AgentConfigStep *>(wizard->stepWidget());
        (void)QTest::qWaitFor(
            [&] {
                return !wizard->providerDetection()->isDetecting() &&
                       !(agentStep && agentStep->detector()->isDetecting());
            },
            10000);
        // Delivers pending layout events so the button has its final place before it is measured.
        QCoreApplication::sendPostedEvents();
        auto *forward = wizard->stepWidget()->findChild<QPushButton *>(name);
        return forward && forward->isVisible()
                   ? QRect(forward->mapTo(wizard.get(), QPoint(0, 0)), forward->size())
                   : QRect();
    };
    const QRect agents = place(3, QStringLiteral("continueButton"));
    // Step 3, the agent step, is the reference every other page is compared with.
    QVERIFY(agents.isValid());
    QCOMPARE(place(step, button), agents);
}

// QTEST_MAIN creates the application and runs the slots; the moc include is needed because the
// Q_OBJECT class lives in this .cpp.
QTEST_MAIN(TestSetupWizard)
#include "tst_setupwizard.moc"
