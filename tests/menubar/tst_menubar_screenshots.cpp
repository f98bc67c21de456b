// Renders every settings window, the add-backend form and the tray menu offscreen to PNG files under
// the build's "screenshots" folder, for people to look at (nothing here compares pixels).

#include "backends/BackendConfigStore.h"
#include "bridge/PairingQRPayload.h"
#include "core/BackendRegistry.h"
#include "core/KeychainManager.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "menubar/AboutView.h"
#include "menubar/AccountSettingsView.h"
#include "menubar/AgentBackendSettingsView.h"
#include "menubar/InboundMCPSettingsView.h"
#include "menubar/ModelSelectionView.h"
#include "menubar/QRCodeWindowView.h"
#include "openclaw/OpenClawClient.h"
#include "support/bridge/BridgeFixture.h"
#include "support/bridge/WindowServices.h"
#include "support/probes/ProbeHttpStandIn.h"
#include "widgets/AddManualBackendSheet.h"

#if __has_include("menubar/MenuBarController.h")
#include "menubar/MenuBarController.h"
#define OLVARA_HAS_MENU_BAR_CONTROLLER 1
#include <QMenu>
#endif

#include <QDir>
#include <QJsonArray>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#ifndef OLVARA_SCREENSHOT_DIR
#define OLVARA_SCREENSHOT_DIR "screenshots"
#endif

class TestMenuBarScreenshots : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void qrCodeWindow();
    void agentBackendsWindow();
    void addBackendForm();
    void inboundMCPWindow();
    void accountWindow_data();
    void accountWindow();
    void mobileModelWindow();
    void aboutWindow();
    void trayMenu();

private:
    // Shows `view` as the tray controller would (title and fixed size), then writes its picture.
    void shoot(QWidget *view, const QString &title, int width, int height, const QString &file)
    {
        view->setWindowTitle(title);
        view->setFixedSize(width, height);
        view->show();
        QCoreApplication::processEvents();
        save(view->grab(), file);
    }
    void save(const QPixmap &picture, const QString &file)
    {
        QVERIFY(!picture.isNull());
        const QString path = QDir(m_dir).filePath(file);
        QVERIFY2(picture.save(path), qPrintable(path));
        qInfo("wrote %s", qPrintable(path));
    }

    QString m_dir;
    std::unique_ptr<BridgeFixture> m_fixture;
    std::unique_ptr<BridgeManager> m_manager;
    std::unique_ptr<WindowServices> m_services;
};

void TestMenuBarScreenshots::initTestCase()
{
    m_dir = QStringLiteral(OLVARA_SCREENSHOT_DIR);
    QVERIFY(QDir().mkpath(m_dir));
    setQRRelayHostForTesting(QStringLiteral("relay.olvara.example"));
    setQRLocalAddressProviderForTesting(
        [] { return std::optional<QString>(QStringLiteral("192.168.1.20")); });
    m_fixture = std::make_unique<BridgeFixture>();
    QVERIFY(m_fixture->relay.listen());
    Settings &settings = m_fixture->env.settings();
    settings.setValue(QStringLiteral("relayHost"), m_fixture->relay.host());
    settings.setValue(QStringLiteral("bridgeName"), QStringLiteral("Studio Desktop"));
    settings.setValue(QStringLiteral("bridgeId"), QStringLiteral("bridge-7"));
    m_manager = std::make_unique<BridgeManager>();
    m_manager->openClawClient()->setGatewayToken(QStringLiteral("gateway-token"));
    m_services = std::make_unique<WindowServices>(m_manager.get());
}

void TestMenuBarScreenshots::cleanupTestCase()
{
    MCPEndpoint::shared().stop();
    m_services.reset();
    m_manager.reset();
    m_fixture.reset();
}

void TestMenuBarScreenshots::qrCodeWindow()
{
    KeychainManager::shared().save(
        QStringLiteral("chat.olvara.bridge.relay"),
        m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw")));
    QRCodeWindowView view(m_manager.get(), m_services->account);
    QSignalSpy generated(&view, &QRCodeWindowView::codeGenerated);
    view.setWindowTitle(QStringLiteral("Olvara Bridge QR Code"));
    view.setFixedSize(320, 380);
    view.show();
    QVERIFY(generated.wait());
    shoot(&view, QStringLiteral("Olvara Bridge QR Code"), 320, 380, QStringLiteral("window-qr-code.png"));
}

void TestMenuBarScreenshots::agentBackendsWindow()
{
    OpenAICompatibleBackend::Config local;
    local.baseURL = QUrl(QStringLiteral("http://127.0.0.1:11434/v1"));
    local.model = QStringLiteral("llama3.2:3b");
    local.displayName = QStringLiteral("Ollama");
    MCPHTTPBackend::Config remote;
    remote.endpoint = QUrl(QStringLiteral("http://127.0.0.1:1/mcp"));
    remote.displayName = QStringLiteral("Team tools");
    BackendRegistry &registry = BackendRegistry::shared();
    registry.registerBackend(BackendConfig::openAICompatible(local).makeBackend());
    registry.registerBackend(BackendConfig::mcpHTTP(remote).makeBackend());
    bool connected = false;
    registry.connectAll([&connected] { connected = true; });
    QTRY_VERIFY(connected);

    AgentBackendSettingsView view;
    shoot(&view, QStringLiteral("Agent Backends"), 500, 400, QStringLiteral("window-agent-backends.png"));
    registry.resetForTesting();
}

void TestMenuBarScreenshots::addBackendForm()
{
    AddManualBackendSheet sheet;
    sheet.findChild<QLineEdit *>(QStringLiteral("displayNameField"))->setText(QStringLiteral("Venice"));
    sheet.findChild<QLineEdit *>(QStringLiteral("urlField"))
        ->setText(QStringLiteral("https://api.venice.ai/v1"));
    sheet.show();
    QCoreApplication::processEvents();
    save(sheet.grab(), QStringLiteral("form-add-backend.png"));
}

void TestMenuBarScreenshots::inboundMCPWindow()
{
    m_fixture->env.settings().setValue(QStringLiteral("chat.olvara.bridge.inbound-mcp.enabled"), true);
    MCPAPIKeyManager::shared().storeKey(*MCPAPIKeyManager::makeKey());
    InboundMCPSettingsView view(m_services->inbound);
    shoot(&view, QStringLiteral("Inbound MCP"), 450, 350, QStringLiteral("window-inbound-mcp.png"));
}

void TestMenuBarScreenshots::accountWindow_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("signed in") << true;
    QTest::newRow("signed out") << false;
}

void TestMenuBarScreenshots::accountWindow()
{
    QFETCH(bool, signedIn);
    if (signedIn) {
        KeychainManager::shared().save(QStringLiteral("chat.olvara.bridge.relay"),
                                       QStringLiteral("relay-token"));
        m_fixture->env.settings().setValue(QStringLiteral("accountEmail"), QStringLiteral("ada@example.com"));
    } else {
        KeychainManager::shared().remove(QStringLiteral("chat.olvara.bridge.relay"));
        m_fixture->env.settings().remove(QStringLiteral("accountEmail"));
    }
    AccountSettingsView view(m_services->account);
    shoot(&view, QStringLiteral("Bridge & Account Settings"), 400, 380,
          signedIn ? QStringLiteral("window-account-signed-in.png")
                   : QStringLiteral("window-account-signed-out.png"));
}

void TestMenuBarScreenshots::mobileModelWindow()
{
    ProbeHttpStandIn ollama;
    QVERIFY(ollama.listen());
    QJsonArray models;
    for (const auto &[name, size] : {std::pair{"llama3.2:3b", "3.2B"}, std::pair{"qwen2.5:14b", "14.8B"}})
        models.append(QJsonObject{{QStringLiteral("name"), QLatin1String(name)},
                                  {QStringLiteral("size"), 2000000000},
                                  {QStringLiteral("details"),
                                   QJsonObject{{QStringLiteral("parameter_size"), QLatin1String(size)}}}});
    ollama.reply(QStringLiteral("/api/tags"), 200,
                 QJsonDocument(QJsonObject{{QStringLiteral("models"), models}}).toJson());
    const QJsonObject config{
        {QStringLiteral("models"),
         QJsonObject{{QStringLiteral("providers"),
                      QJsonObject{{QStringLiteral("ollama"),
                                   QJsonObject{{QStringLiteral("baseUrl"), ollama.baseURL()}}}}}}},
        {QStringLiteral("agents"),
         QJsonObject{{QStringLiteral("list"),
                      QJsonArray{QJsonObject{
                          {QStringLiteral("id"), QStringLiteral("mobile")},
                          {QStringLiteral("model"), QJsonObject{{QStringLiteral("primary"),
                                                                 QStringLiteral("ollama/llama3.2:3b")}}}}}}}},
    };
    m_fixture->env.writeOpenClawConfig(QJsonDocument(config).toJson());

    auto *service = new ProviderDetectionService;
    service->setFallbackOllamaHost(QStringLiteral("http://127.0.0.1:1"));
    ModelSelectionView view(service);
    QSignalSpy loaded(&view, &ModelSelectionView::recommendationsLoaded);
    view.setFixedSize(500, 520);
    view.show();
    QVERIFY(loaded.wait());
    QSignalSpy tested(&view, &ModelSelectionView::testFinished);
    view.startTest();
    QVERIFY(tested.wait());
    shoot(&view, QStringLiteral("Mobile Model"), 500, 520, QStringLiteral("window-mobile-model.png"));
}

void TestMenuBarScreenshots::aboutWindow()
{
    AboutView view;
    shoot(&view, QStringLiteral("About Olvara Bridge"), 360, 240, QStringLiteral("window-about.png"));
}

void TestMenuBarScreenshots::trayMenu()
{
#ifdef OLVARA_HAS_MENU_BAR_CONTROLLER
    m_fixture->env.settings().setValue(QStringLiteral("accountEmail"), QStringLiteral("ada@example.com"));
    m_fixture->env.settings().setValue(QStringLiteral("memorySyncEnabled"), true);
    MenuBarController controller(m_manager.get(), m_services->account, m_services->inbound);
    QCoreApplication::processEvents();
    controller.buildMenu();
    QMenu *menu = controller.menu();
    QVERIFY(menu);
    menu->popup(QPoint(0, 0));
    QCoreApplication::processEvents();
    save(menu->grab(), QStringLiteral("menu.png"));
    menu->hide();
#else
    QSKIP("the tray controller is not built yet");
#endif
}

QTEST_MAIN(TestMenuBarScreenshots)
#include "tst_menubar_screenshots.moc"
