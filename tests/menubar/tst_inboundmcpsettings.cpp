#include "menubar/InboundMCPSettingsView.h"

#include "bridge/BridgeManager.h"
#include "bridge/InboundStartup.h"
#include "inbound/AgentPersonalityStore.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "inbound/MCPToolRegistry.h"
#include "inbound/StubDispatcher.h"
#include "platform/StoredNames.h"
#include "support/bridge/BridgeTestEnvironment.h"
#include "support/bridge/WindowServices.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

class TestInboundMCPSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void settingAbsentShowsOnlyTheSwitch();
    void switchingOnMakesAKeyAndStartsTheEndpoint();
    void offAndOnKeepsTheKey();
    void openingWithSettingOnStartsNothing();
    void rotateReplacesTheKey();
    void failedKeyStoreShowsDashes();
    void limitSwitchesWriteAtOnce();

private:
    QCheckBox *box(InboundMCPSettingsView &view, const char *name)
    {
        return view.findChild<QCheckBox *>(QLatin1String(name));
    }
    QString previewText(InboundMCPSettingsView &view)
    {
        return view.findChild<QLabel *>(QStringLiteral("keyPreviewLabel"))->text();
    }
    std::optional<QString> storedKey()
    {
        const auto lookup = m_env->secrets().lookup(QLatin1String(MCPAPIKeyManager::service),
                                                    QLatin1String(MCPAPIKeyManager::account));
        return lookup.found() ? std::optional<QString>(lookup.value) : std::nullopt;
    }

    // The endpoint listens on a free port before the switch starts it: starting keeps a running
    // listener, so no case here takes port 18790 from the tests that need it.
    void listenOnFreePort()
    {
        MCPEndpoint &endpoint = MCPEndpoint::shared();
        endpoint.stop();
        endpoint.configure(0, endpoint.dispatcher() ? endpoint.dispatcher()
                                                    : std::make_shared<StubDispatcher>());
        QVERIFY(endpoint.start().isOk());
    }

    std::unique_ptr<BridgeTestEnvironment> m_env;
    std::unique_ptr<BridgeManager> m_manager;
    std::unique_ptr<WindowServices> m_services;
};

void TestInboundMCPSettings::init()
{
    m_env = std::make_unique<BridgeTestEnvironment>();
    MCPAPIKeyManager::shared().deleteKey(); // forget what an earlier case kept in memory
    AgentPersonalityStore::shared().resetForTesting();
    m_manager = std::make_unique<BridgeManager>();
    m_services = std::make_unique<WindowServices>(m_manager.get());
    listenOnFreePort();
}

void TestInboundMCPSettings::cleanup()
{
    QCoreApplication::processEvents(); // a start queued by the last switch-on runs here, not in the next case
    MCPEndpoint::shared().stop();
    m_services.reset();
    m_manager.reset();
    m_env.reset();
}

void TestInboundMCPSettings::settingAbsentShowsOnlyTheSwitch()
{
    InboundMCPSettingsView view(m_services->inbound);
    view.show();
    QVERIFY(!box(view, "enabledSwitch")->isChecked());
    QVERIFY(!view.findChild<QWidget *>(QStringLiteral("details"))->isVisible());
    QCOMPARE(previewText(view), QStringLiteral("--"));
    QVERIFY(!view.keyPreview());
}

void TestInboundMCPSettings::switchingOnMakesAKeyAndStartsTheEndpoint()
{
    const auto dispatcherBefore = MCPEndpoint::shared().dispatcher();
    InboundMCPSettingsView view(m_services->inbound);
    view.show();
    QTest::mouseClick(box(view, "enabledSwitch"), Qt::LeftButton, {}, QPoint(4, 4));

    QVERIFY(m_env->settings().boolValue(SettingsKey::inboundMCPEnabled, false));
    QVERIFY(view.findChild<QWidget *>(QStringLiteral("details"))->isVisible());
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("endpointLabel"))->text(),
             QStringLiteral("http://127.0.0.1:18790/mcp"));
    // Made once the keyring has answered that it holds none: the window does not wait for it.
    QTRY_VERIFY(storedKey());
    const std::optional<QString> key = storedKey();
    QVERIFY(QRegularExpression(QStringLiteral("^olv_mcp_[0-9a-f]{64}$")).match(*key).hasMatch());
    QTRY_COMPARE(previewText(view), key->left(10) + QStringLiteral("...") + key->right(4));
    QCOMPARE(previewText(view).size(), 17);

    // The start runs from the event loop: new dispatcher and the ten tools.
    QTRY_VERIFY(MCPEndpoint::shared().dispatcher() != dispatcherBefore);
    QCOMPARE(MCPToolRegistry::shared().tools().size(), 10);
    QCOMPARE(MCPEndpoint::shared().port(), MCPEndpoint::defaultPort);
    QVERIFY(MCPEndpoint::shared().isListening());
}

void TestInboundMCPSettings::offAndOnKeepsTheKey()
{
    InboundMCPSettingsView view(m_services->inbound);
    view.show();
    QCheckBox *enabled = box(view, "enabledSwitch");
    enabled->click();
    QTRY_VERIFY(storedKey());
    const std::optional<QString> key = storedKey();
    QTRY_COMPARE(previewText(view), InboundMCPSettingsView::preview(*key));
    const QString preview = previewText(view);

    enabled->click();
    QVERIFY(!m_env->settings().boolValue(SettingsKey::inboundMCPEnabled, true));
    QVERIFY(!MCPEndpoint::shared().isListening());
    QVERIFY(!view.findChild<QWidget *>(QStringLiteral("details"))->isVisible());
    QCOMPARE(storedKey(), key);

    listenOnFreePort();
    enabled->click();
    QCOMPARE(storedKey(), key);
    QCOMPARE(previewText(view), preview);
}

void TestInboundMCPSettings::openingWithSettingOnStartsNothing()
{
    m_env->settings().setValue(SettingsKey::inboundMCPEnabled, true);
    const QString key = *MCPAPIKeyManager::makeKey();
    QVERIFY(MCPAPIKeyManager::shared().storeKey(key).isOk());
    const auto dispatcherBefore = MCPEndpoint::shared().dispatcher();

    InboundMCPSettingsView view(m_services->inbound);
    view.show();
    QVERIFY(box(view, "enabledSwitch")->isChecked());
    QVERIFY(view.findChild<QWidget *>(QStringLiteral("details"))->isVisible());
    QCOMPARE(previewText(view), InboundMCPSettingsView::preview(key));
    QTest::qWait(0);
    QCOMPARE(MCPEndpoint::shared().dispatcher(), dispatcherBefore);
    QCOMPARE(storedKey(), std::optional<QString>(key));
}

void TestInboundMCPSettings::rotateReplacesTheKey()
{
    m_env->settings().setValue(SettingsKey::inboundMCPEnabled, true);
    const QString old = *MCPAPIKeyManager::makeKey();
    MCPAPIKeyManager::shared().storeKey(old);

    InboundMCPSettingsView view(m_services->inbound);
    view.show();
    QTest::mouseClick(view.findChild<QPushButton *>(QStringLiteral("rotateButton")), Qt::LeftButton);
    QTRY_VERIFY(storedKey() != std::optional<QString>(old));
    const std::optional<QString> key = storedKey();
    QVERIFY(key);
    QCOMPARE(key->size(), 72);
    QTRY_COMPARE(previewText(view), InboundMCPSettingsView::preview(*key));
    // The endpoint compares with the stored key: the old one no longer matches.
    QVERIFY(!MCPAPIKeyManager::keysMatch(old, *MCPAPIKeyManager::shared().readKey()));
}

void TestInboundMCPSettings::failedKeyStoreShowsDashes()
{
    InboundMCPSettingsView view(m_services->inbound);
    view.show();
    m_env->secrets().setFailWrites(true);
    box(view, "enabledSwitch")->click();
    QVERIFY(box(view, "enabledSwitch")->isChecked());
    QCOMPARE(previewText(view), QStringLiteral("--"));
    QVERIFY(!storedKey());
}

void TestInboundMCPSettings::limitSwitchesWriteAtOnce()
{
    const QString hintsKey = SettingsKey::allowPersonalityHints;
    m_env->settings().setValue(SettingsKey::inboundMCPEnabled, true);
    InboundMCPSettingsView view(m_services->inbound);
    view.show();
    QVERIFY(!box(view, "silenceAllSwitch")->isChecked());
    QVERIFY(!box(view, "allowHintsSwitch")->isChecked());

    box(view, "silenceAllSwitch")->click();
    QCOMPARE(m_env->settings().value(SettingsKey::inboundMCPSilenceAll), QJsonValue(true));
    box(view, "allowHintsSwitch")->click();
    QCOMPARE(m_env->settings().value(hintsKey), QJsonValue(true));
    QVERIFY(AgentPersonalityStore::shared().allowHints());

    // Hidden while the endpoint is off, and still set.
    box(view, "enabledSwitch")->click();
    QVERIFY(!box(view, "silenceAllSwitch")->isVisible());
    QCOMPARE(m_env->settings().value(SettingsKey::inboundMCPSilenceAll), QJsonValue(true));
    InboundMCPSettingsView reopened(m_services->inbound);
    reopened.show();
    QVERIFY(box(reopened, "silenceAllSwitch")->isChecked());
    QVERIFY(box(reopened, "allowHintsSwitch")->isChecked());

    box(reopened, "allowHintsSwitch")->click();
    QCOMPARE(m_env->settings().value(hintsKey), QJsonValue(false));
    QVERIFY(!box(view, "allowHintsSwitch")->isChecked()); // the other window follows the store
}

QTEST_MAIN(TestInboundMCPSettings)
#include "tst_inboundmcpsettings.moc"
