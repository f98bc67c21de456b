/*
 * Tests the backend settings window together with the process-wide backend registry and config
 * store. Adding through the form sheet registers a backend, stores its config and connects it;
 * rows follow registry entries keyed by backend id, and errors from failing backends show in their
 * row. Because the config store lives for the whole process, init and cleanup empty it, while a
 * fresh test environment supplies settings and secrets. Helpers fill the form, find a row by id,
 * and read label text without the invisible joiners the row puts in.
 */
#include "menubar/AgentBackendSettingsView.h"

#include "backends/BackendConfigStore.h"
#include "backends/MCPStdioBackend.h"
#include "core/BackendRegistry.h"
#include "menubar/BackendRow.h"
#include "openclaw/OpenClawBackend.h"
#include "openclaw/OpenClawClient.h"
#include "platform/StoredNames.h"
#include "support/bridge/BridgeTestEnvironment.h"
#include "widgets/AddManualBackendSheet.h"
#include "widgets/ViewStyle.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextLayout>

class TestAgentBackendSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void emptyRegistryShowsHint();
    void addingOpenAICompatibleRegistersStoresAndConnects();
    void sameBackendTwiceKeepsOneRowAndTwoEntries();
    void remoteMCPThatIsDownTurnsRed();
    void stdioServerThatFailsToStartShowsWhy();
    void anAddressInTheErrorLineStaysWhole();
    void cancelAddsNothing();
    void removeDropsRowButKeepsStoredEntry();
    void statusColours();

private:
    // Fills and submits the add-backend form through the "+" button.
    void add(AgentBackendSettingsView &view, bool remote, const QString &name, const QString &url,
             const QString &key = {}, const QString &model = {})
    {
        // The view's + button opens the sheet; the sheet's own submit button is a different widget
        // that shares the object name "addButton".
        QTest::mouseClick(view.findChild<QPushButton *>(QStringLiteral("addButton")), Qt::LeftButton);
        AddManualBackendSheet *sheet = view.addSheet();
        QVERIFY(sheet && sheet->isVisible());
        // The backend type is chosen before the fields are filled.
        sheet
            ->findChild<QPushButton *>(remote ? QStringLiteral("typeRemoteMCP")
                                              : QStringLiteral("typeOpenAICompatible"))
            ->click();
        QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("displayNameField")), name);
        QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("urlField")), url);
        // keyClicks with an empty string types nothing, so an omitted key or model leaves that
        // field blank.
        QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("apiKeyField")), key);
        QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("modelField")), model);
        QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("addButton")), Qt::LeftButton);
        // The add counts as done once the view no longer shows the sheet.
        QTRY_VERIFY(!view.showingAddSheet());
    }
    // Matches on backendId, not the display name; returns null when no row has that id, which
    // callers check with QVERIFY.
    BackendRow *row(AgentBackendSettingsView &view, const QString &id)
    {
        for (BackendRow *row : view.rows()) {
            if (row->backend()->backendId() == id)
                return row;
        }
        return nullptr;
    }
    // U+2060 is the word joiner; removing it lets comparisons use the plain text.
    static QString rowText(BackendRow *row, const char *label)
    {
        // Read as a person reads it: without the invisible joiners that steer where lines break.
        return row->findChild<QLabel *>(QLatin1String(label))->text().remove(QChar(0x2060));
    }

    std::unique_ptr<BridgeTestEnvironment> m_env;
};

void TestAgentBackendSettings::init()
{
    m_env = std::make_unique<BridgeTestEnvironment>();
    // The shared store lives for the whole process: each case starts from an empty list.
    BackendConfigStore::shared().configs.clear();
}

void TestAgentBackendSettings::cleanup()
{
    // Pending events run first, so work queued during the case finishes before the store is
    // emptied and the environment goes.
    QCoreApplication::processEvents();
    BackendConfigStore::shared().configs.clear();
    m_env.reset();
}

void TestAgentBackendSettings::emptyRegistryShowsHint()
{
    AgentBackendSettingsView view;
    view.show();
    auto *hint = view.findChild<QLabel *>(QStringLiteral("emptyLabel"));
    QVERIFY(hint->isVisible());
    QCOMPARE(hint->text(), QStringLiteral("No agent backends configured. Click + to add one."));
    QVERIFY(view.rows().isEmpty());
}

void TestAgentBackendSettings::addingOpenAICompatibleRegistersStoresAndConnects()
{
    AgentBackendSettingsView view;
    view.show();
    add(view, false, QStringLiteral("Local LM"), QStringLiteral("http://127.0.0.1:1234/v1"),
        QStringLiteral("sk-local"), QStringLiteral("llama3"));

    // Expected id for this address and model: kind, host and model, with the port left out, which
    // the next case relies on.
    const QString id = QStringLiteral("openai-compat:127.0.0.1:llama3");
    QCOMPARE(view.rows().size(), 1);
    BackendRow *added = row(view, id);
    QVERIFY(added);
    QCOMPARE(rowText(added, "displayNameLabel"), QStringLiteral("Local LM"));
    QCOMPARE(rowText(added, "backendIdLabel"), id);
    QVERIFY(!view.findChild<QLabel *>(QStringLiteral("emptyLabel"))->isVisible());
    // Connected by the connect-all after the addition (this backend makes no request to connect).
    QTRY_COMPARE(added->state(), BackendConnectionState::connected());

    // The config, unlike the id, keeps the full URL including the port.
    const auto configs = BackendConfigStore::shared().configs;
    QCOMPARE(configs.size(), 1);
    QCOMPARE(configs.first().kind(), BackendConfig::OpenAICompatible);
    QCOMPARE(configs.first().as<OpenAICompatibleBackend::Config>()->baseURL,
             QUrl(QStringLiteral("http://127.0.0.1:1234/v1")));
    QCOMPARE(configs.first().as<OpenAICompatibleBackend::Config>()->model, QStringLiteral("llama3"));
    QCOMPARE(configs.first().as<OpenAICompatibleBackend::Config>()->displayName, QStringLiteral("Local LM"));
    // Saved: the key in the secret store only, then the list in the settings.
    QTRY_COMPARE(m_env->settings().value(SettingsKey::backendConfigs).toArray().size(), 1);
    // The key must not appear anywhere in the stored JSON list; it lives only under a secret name
    // derived from the backend id.
    const QJsonValue stored = m_env->settings().value(SettingsKey::backendConfigs);
    QVERIFY(!QJsonDocument(stored.toArray()).toJson().contains("sk-local"));
    QCOMPARE(m_env->secrets().lookup(BackendConfigStore::apiKeyKeychainKey(id), QString()).value,
             QStringLiteral("sk-local"));
}

void TestAgentBackendSettings::sameBackendTwiceKeepsOneRowAndTwoEntries()
{
    AgentBackendSettingsView view;
    view.show();
    add(view, false, QStringLiteral("A"), QStringLiteral("http://127.0.0.1:1234/v1"), {},
        QStringLiteral("m"));
    // Another port on the same host: the same backend id.
    add(view, false, QStringLiteral("B"), QStringLiteral("http://127.0.0.1:5678/v1"), {},
        QStringLiteral("m"));
    // The second add has the same id, so it replaces the row, which shows the newer name, while
    // the store keeps both configs.
    QCOMPARE(view.rows().size(), 1);
    QCOMPARE(rowText(view.rows().first(), "displayNameLabel"), QStringLiteral("B"));
    QCOMPARE(BackendConfigStore::shared().configs.size(), 2);
}

void TestAgentBackendSettings::remoteMCPThatIsDownTurnsRed()
{
    AgentBackendSettingsView view;
    view.show();
    // Nothing listens on port 1.
    add(view, true, QStringLiteral("Tools"), QStringLiteral("http://127.0.0.1:1/mcp"), {},
        QStringLiteral("ignored"));

    // For MCP over HTTP the id holds the full URL, port included.
    const QString id = QStringLiteral("mcp-http:http://127.0.0.1:1/mcp");
    BackendRow *added = row(view, id);
    QVERIFY(added);
    QTRY_COMPARE(added->state().kind, BackendConnectionState::Error);
    const auto configs = BackendConfigStore::shared().configs;
    QCOMPARE(configs.size(), 1);
    QCOMPARE(configs.first().kind(), BackendConfig::MCPHTTP);
    // The model typed into the sheet does not count for this type, and no headers, tool name or
    // key are stored.
    QVERIFY(configs.first().as<MCPHTTPBackend::Config>()->customHeaders.isEmpty());
    QVERIFY(!configs.first().as<MCPHTTPBackend::Config>()->chatToolName);
    QVERIFY(!configs.first().as<MCPHTTPBackend::Config>()->apiKey);

    // "Test" tries again: connecting, then red once more.
    QTest::mouseClick(added->findChild<QPushButton *>(QStringLiteral("testButton")), Qt::LeftButton);
    // Checked straight after the click: the retry sets Connecting and hides the old error before
    // any result comes back.
    QCOMPARE(added->state().kind, BackendConnectionState::Connecting);
    QVERIFY(!added->findChild<QLabel *>(QStringLiteral("errorLabel"))->isVisible());
    QTRY_COMPARE(added->state().kind, BackendConnectionState::Error);
    QVERIFY(added->findChild<QLabel *>(QStringLiteral("errorLabel"))->isVisible());
    // The error label shows the state's message text.
    QCOMPARE(rowText(added, "errorLabel"), added->state().message);
}

void TestAgentBackendSettings::stdioServerThatFailsToStartShowsWhy()
{
    // A server that writes more than a line may hold before its "initialize" reply; the bridge
    // starts it with nobody looking at the outcome.
    auto backend = std::make_shared<MCPStdioBackend>(MCPStdioBackend::Config{
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("head -c 17000000 /dev/zero | tr '\\0' x; sleep 60")},
        std::nullopt,
        {},
        QStringLiteral("Chatty"),
        QStringLiteral("chat")});
    // Registered and connected outside any view, so the failure happens before any row exists.
    BackendRegistry::shared().registerBackend(backend);
    BackendRegistry::shared().connectAll();
    // 17,000,000 bytes with no newline exceed the 16 MiB limit of 16,777,216 bytes, so connecting
    // ends in Error; the long timeout allows for writing that much.
    QTRY_COMPARE_WITH_TIMEOUT(backend->statePublisher()->state().kind, BackendConnectionState::Error, 20000);

    // A window opened afterwards still shows why.
    AgentBackendSettingsView view;
    view.show();
    // The row built afterwards takes the backend's present state, error message included, not only
    // changes that come later.
    BackendRow *shown = row(view, backend->backendId());
    QVERIFY(shown);
    QCOMPARE(shown->state().kind, BackendConnectionState::Error);
    QVERIFY(shown->findChild<QLabel *>(QStringLiteral("errorLabel"))->isVisible());
    QCOMPARE(rowText(shown, "errorLabel"),
             QStringLiteral("Invalid response: The MCP server sent a line longer than 16 MiB"));
}

// However narrow the row, the error line does not break an address after its scheme ("http://" at the
// end of one line, the host on the next).
void TestAgentBackendSettings::anAddressInTheErrorLineStaysWhole()
{
    // Nothing listens on port 1, so connecting fails with an error that names the address.
    auto backend = std::make_shared<OpenClawBackend>(
        std::make_shared<OpenClawClient>(QUrl(QStringLiteral("http://127.0.0.1:1"))),
        QStringLiteral("OpenClaw"));
    BackendRegistry::shared().registerBackend(backend);
    BackendRegistry::shared().connectAll();
    AgentBackendSettingsView view;
    view.show();
    BackendRow *shown = row(view, backend->backendId());
    QVERIFY(shown);
    QTRY_COMPARE_WITH_TIMEOUT(shown->state().kind, BackendConnectionState::Error, 20000);
    QCOMPARE(rowText(shown, "errorLabel"), QStringLiteral("OpenClaw unreachable at http://127.0.0.1:1"));
    const auto *label = shown->findChild<QLabel *>(QStringLiteral("errorLabel"));
    // Lays the label's text out at every width from 40 to 400 pixels with word wrap, and checks
    // that no line ends with the scheme's slashes or a colon.
    for (int width = 40; width <= 400; ++width) {
        QTextLayout layout(label->text(), label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // Lines are cut from the label text itself, joiners included, since those are what
            // hold the address together; trailing spaces are trimmed before the check.
            const QString text = label->text().mid(line.textStart(), line.textLength()).trimmed();
            QVERIFY2(!text.endsWith(QLatin1String("//")) && !text.endsWith(QLatin1String(":")),
                     qPrintable(QStringLiteral("at %1: a line ends with \"%2\"").arg(width).arg(text)));
        }
        layout.endLayout();
    }
}

void TestAgentBackendSettings::cancelAddsNothing()
{
    AgentBackendSettingsView view;
    view.show();
    QTest::mouseClick(view.findChild<QPushButton *>(QStringLiteral("addButton")), Qt::LeftButton);
    QVERIFY(view.showingAddSheet());
    // A name is typed first, so cancelling has something it could wrongly keep.
    QTest::keyClicks(view.addSheet()->findChild<QLineEdit *>(QStringLiteral("displayNameField")),
                     QStringLiteral("x"));
    QTest::mouseClick(view.addSheet()->findChild<QPushButton *>(QStringLiteral("cancelButton")),
                      Qt::LeftButton);
    QTRY_VERIFY(!view.showingAddSheet());
    // After cancel there is no row, no stored config and no registry entry.
    QVERIFY(view.rows().isEmpty());
    QVERIFY(BackendConfigStore::shared().configs.isEmpty());
    QVERIFY(BackendRegistry::shared().backends().isEmpty());
}

void TestAgentBackendSettings::removeDropsRowButKeepsStoredEntry()
{
    AgentBackendSettingsView view;
    view.show();
    add(view, false, QStringLiteral("A"), QStringLiteral("http://127.0.0.1:1234/v1"), {},
        QStringLiteral("m"));
    QCOMPARE(view.rows().size(), 1);
    // Removing unregisters the backend and shows the empty hint again, but the stored config
    // stays.
    QTest::mouseClick(view.rows().first()->findChild<QPushButton *>(QStringLiteral("removeButton")),
                      Qt::LeftButton);
    QTRY_VERIFY(view.rows().isEmpty());
    QVERIFY(BackendRegistry::shared().backends().isEmpty());
    QVERIFY(view.findChild<QLabel *>(QStringLiteral("emptyLabel"))->isVisible());
    QCOMPARE(BackendConfigStore::shared().configs.size(), 1);
}

void TestAgentBackendSettings::statusColours()
{
    // statusColour is static, so it is checked without a view, one colour for each state kind.
    QCOMPARE(BackendRow::statusColour(BackendConnectionState::disconnected()), ViewStyle::gray());
    QCOMPARE(BackendRow::statusColour(BackendConnectionState::connecting()), ViewStyle::yellow());
    QCOMPARE(BackendRow::statusColour(BackendConnectionState::connected()), ViewStyle::green());
    QCOMPARE(BackendRow::statusColour(BackendConnectionState::error(QStringLiteral("any"))),
             ViewStyle::red());
}

QTEST_MAIN(TestAgentBackendSettings)
#include "tst_agentbackendsettings.moc"
