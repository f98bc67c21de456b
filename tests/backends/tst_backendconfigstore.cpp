/*
 * Tests BackendConfigStore in several ways. It checks that the list of configured backends is
 * written to settings with API keys moved to the secret store and read back, and how a slow or
 * refusing keyring shapes what is written. It also covers how unreadable stored documents are
 * handled and how registerAll builds and connects backends in the shared registry. Each test
 * starts from fresh shared stores and an empty registry through init and cleanup. Saving is
 * asynchronous, so saved() waits for the settings change of the backendConfigs key before a test
 * reads it.
 */
#include "backends/BackendConfigStore.h"
#include "core/BackendRegistry.h"
#include "core/KeychainManager.h"
#include "openclaw/OpenClawBackend.h"
#include "openclaw/OpenClawClient.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"
#include "support/ScriptedSecretStore.h"
#include "support/SharedStores.h"
#include "support/TestTime.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <algorithm>

using StoredConfig = BackendConfig;

class TestBackendConfigStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void roundTripWithKeysInTheSecretStore();
    void storedKeyIsMovedOut();
    void keyTheSecretStoreRefusesStaysInItsEntry();
    void listWaitsForTheKeyring_data();
    void listWaitsForTheKeyring();
    void laterSaveWins();
    void documents_data();
    void documents();
    void unreadableListIsKeptAside();
    void registerAllInOrder();

private:
    // The probe listens on a port the system picks, and is destroyed on return, so nothing listens
    // there afterwards. Connections to it are then refused.
    static quint16 closedPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }
    // The stored array is turned into JSON text, so tests can search it for key names and secret
    // values.
    static QString storedText()
    {
        return QString::fromUtf8(
            QJsonDocument(Settings::shared().value(SettingsKey::backendConfigs).toArray()).toJson());
    }
    // Saves and waits until the list is written (once the keyring has answered for its keys).
    static bool saved(BackendConfigStore &store)
    {
        // The spy exists before save() runs, so a change emitted while save() is still running is
        // caught too.
        QSignalSpy changes(&Settings::shared(), &Settings::valueChanged);
        store.save();
        // Only a change of the backendConfigs key counts. The save may change other settings as
        // well.
        return OlvaraTest::waitFor([&changes] {
            return std::any_of(changes.cbegin(), changes.cend(), [](const QList<QVariant> &change) {
                return change.value(0).toString() == SettingsKey::backendConfigs;
            });
        });
    }

    std::unique_ptr<SharedStores> m_stores;
    // Backends built from this config get the id openai-compat:localhost:llama3, made of host and
    // model. The keychain entries checked below use that id.
    const OpenAICompatibleBackend::Config m_openAI{QUrl(QStringLiteral("http://localhost:11434/v1")),
                                                   QStringLiteral("sk-1"), QStringLiteral("llama3"),
                                                   QStringLiteral("Ollama")};
    // The HTTP MCP config's key "hk" is stored under an id built from its endpoint.
    const MCPHTTPBackend::Config m_http{QUrl(QStringLiteral("https://mcp.example.test/mcp")),
                                        QStringLiteral("hk"),
                                        {{QStringLiteral("X-Team"), QStringLiteral("a")}},
                                        QStringLiteral("Remote"),
                                        std::nullopt};
};

void TestBackendConfigStore::init()
{
    // A fresh set of shared stores per test keeps settings and keychain contents from leaking
    // between tests.
    m_stores = std::make_unique<SharedStores>();
    // The registry is emptied on both sides of each test, because registerAllInOrder fills it.
    BackendRegistry::shared().resetForTesting();
}

void TestBackendConfigStore::cleanup()
{
    BackendRegistry::shared().resetForTesting();
    m_stores.reset();
}

void TestBackendConfigStore::roundTripWithKeysInTheSecretStore()
{
    const MCPStdioBackend::Config stdio{QStringLiteral("/usr/bin/srv"),
                                        {QStringLiteral("--stdio")},
                                        std::nullopt,
                                        {{QStringLiteral("TOKEN"), QStringLiteral("env-secret")}},
                                        QStringLiteral("Local MCP"),
                                        QStringLiteral("ask")};
    {
        // The store is destroyed at the end of this block, so everything checked below comes from
        // settings and the keychain, not from memory.
        BackendConfigStore store;
        QVERIFY(store.configs.isEmpty());
        store.configs.append(StoredConfig::openAICompatible(m_openAI));
        store.configs.append(StoredConfig::mcpHTTP(m_http));
        store.configs.append(StoredConfig::mcpStdio(stdio));
        // escapes that a readable URL text needs are written as they are
        store.configs.append(StoredConfig::openclaw(
            QUrl(QStringLiteral("http://127.0.0.1:18789/a%20b?k=c%20d")), QStringLiteral("OpenClaw")));
        // saved() returns only after the list was written, which happens once the keyring has
        // answered for both keys.
        QVERIFY(saved(store));
        // the entries in memory keep their keys
        QCOMPARE(store.configs.at(0).apiKey(), std::optional<QString>(QStringLiteral("sk-1")));
    }
    const QJsonArray document = Settings::shared().value(SettingsKey::backendConfigs).toArray();
    QCOMPARE(document.size(), 4);
    // Each stored element is an object with exactly one member, named after its kind, in the order
    // the entries were appended.
    const QStringList cases{"openAICompatible", "mcpHTTP", "mcpStdio", "openclaw"};
    for (int i = 0; i < 4; ++i)
        QCOMPARE(document.at(i).toObject().keys(), QStringList{cases.at(i)});
    // Neither the field name nor the value of the key appears in the stored text.
    QVERIFY(!storedText().contains(QStringLiteral("apiKey")));
    QVERIFY(!storedText().contains(QStringLiteral("sk-1")));
    // Keychain keys are a fixed prefix followed by the backend id: host and model for
    // OpenAI-compatible, the endpoint for MCP over HTTP.
    QCOMPARE(KeychainManager::shared().load(
                 QStringLiteral("chat.olvara.bridge.backend-api-key.openai-compat:localhost:llama3")),
             std::optional<QString>(QStringLiteral("sk-1")));
    QCOMPARE(KeychainManager::shared().load(
                 QStringLiteral("chat.olvara.bridge.backend-api-key.mcp-http:https://mcp.example.test/mcp")),
             std::optional<QString>(QStringLiteral("hk")));

    // A new store reads the list at construction and fills each entry's key back from the
    // keychain.
    BackendConfigStore reloaded;
    QCOMPARE(reloaded.configs.size(), 4);
    QVERIFY(reloaded.configs.at(0) == StoredConfig::openAICompatible(m_openAI));
    QVERIFY(reloaded.configs.at(1) == StoredConfig::mcpHTTP(m_http));
    QVERIFY(reloaded.configs.at(2) == StoredConfig::mcpStdio(stdio));
    QVERIFY(reloaded.configs.at(3) ==
            StoredConfig::openclaw(QUrl(QStringLiteral("http://127.0.0.1:18789/a%20b?k=c%20d")),
                                   QStringLiteral("OpenClaw")));

    // a key that cannot be read back leaves the entry without one
    KeychainManager::shared().remove(
        BackendConfigStore::apiKeyKeychainKey(reloaded.configs.at(0).backendId()));
    // With the keychain entry removed, the first entry loads with no key, and the other entries
    // still load.
    BackendConfigStore withoutKey;
    QVERIFY(!withoutKey.configs.at(0).apiKey().has_value());
}

void TestBackendConfigStore::storedKeyIsMovedOut()
{
    // This is a stored form that kept apiKey inside the config object. Loading must still read it
    // and then move it out.
    const QJsonObject legacy{
        {"openAICompatible", QJsonObject{{"config", QJsonObject{{"baseURL", "http://localhost:1234/v1"},
                                                                {"apiKey", "legacy-key"},
                                                                {"model", "qwen"},
                                                                {"displayName", "Studio"}}}}}};
    Settings::shared().setValue(SettingsKey::backendConfigs, QJsonArray{legacy});
    BackendConfigStore store;
    QCOMPARE(store.configs.size(), 1);
    QCOMPARE(store.configs.first().apiKey(), std::optional<QString>(QStringLiteral("legacy-key")));
    // The key leaves the stored text after construction rather than during it, hence the wait.
    QVERIFY(OlvaraTest::waitFor([] { return !storedText().contains(QStringLiteral("legacy-key")); }));
    QCOMPARE(KeychainManager::shared().load(
                 QStringLiteral("chat.olvara.bridge.backend-api-key.openai-compat:localhost:qwen")),
             std::optional<QString>(QStringLiteral("legacy-key")));
}

void TestBackendConfigStore::keyTheSecretStoreRefusesStaysInItsEntry()
{
    // Refused writes keep the key in the stored entry, so it is not lost when the secret store
    // fails.
    m_stores->secrets().setFailWrites(true);
    LogCapture logs;
    {
        BackendConfigStore store;
        store.configs.append(StoredConfig::openAICompatible(m_openAI));
        QVERIFY(saved(store));
    }
    QVERIFY(storedText().contains(QStringLiteral("sk-1")));
    // The failure is logged with the backend id, and the loop below checks that no log entry holds
    // the key itself.
    QVERIFY(logs.contains(QStringLiteral("Could not store the API key of openai-compat:localhost:llama3")));
    for (const auto &entry : logs.entries())
        QVERIFY2(!entry.message.contains(QStringLiteral("sk-1")), "a key reached the log");

    // once the store takes keys again, the next start moves it
    m_stores->secrets().setFailWrites(false);
    // Constructing another store retries the move, and now the write succeeds.
    BackendConfigStore later;
    QCOMPARE(later.configs.first().apiKey(), std::optional<QString>(QStringLiteral("sk-1")));
    QVERIFY(OlvaraTest::waitFor([] { return !storedText().contains(QStringLiteral("sk-1")); }));
}

void TestBackendConfigStore::listWaitsForTheKeyring_data()
{
    QTest::addColumn<bool>("taken");
    QTest::newRow("the keyring takes the key") << true;
    QTest::newRow("the keyring refuses it") << false;
}

void TestBackendConfigStore::listWaitsForTheKeyring()
{
    // A keyring that takes its time (a stalled daemon, an unlock prompt) holds up neither the caller
    // nor the key: the list is written once it has answered, with the key only where it was refused.
    QFETCH(bool, taken);
    ScriptedSecretStore keyring;
    // With holdWrites set, each keyring write waits until finishWrite answers it, and
    // pendingWrites counts those still waiting.
    keyring.holdWrites = true;
    SecretStore::setSharedForTesting(&keyring);
    // The guard puts the shared secret store back even when a check returns early. Otherwise the
    // local keyring would stay shared after it is destroyed.
    const auto restore = qScopeGuard([this] { SecretStore::setSharedForTesting(&m_stores->secrets()); });
    {
        BackendConfigStore store;
        store.configs.append(StoredConfig::openAICompatible(m_openAI));
        store.save();
    }
    // The store is already gone, yet its key write is still pending and nothing has been written
    // to settings.
    QCOMPARE(keyring.pendingWrites(), 1);
    QVERIFY(!Settings::shared().contains(SettingsKey::backendConfigs));

    keyring.finishWrite(taken);
    QVERIFY(OlvaraTest::waitFor(
        [] { return Settings::shared().value(SettingsKey::backendConfigs).toArray().size() == 1; }));
    // The key appears in the stored text exactly when the keyring refused it: taken true means
    // absent, false means present.
    QCOMPARE(storedText().contains(QStringLiteral("sk-1")), !taken);
    QCOMPARE(keyring
                 .lookup(BackendConfigStore::apiKeyKeychainKey(
                             StoredConfig::openAICompatible(m_openAI).backendId()),
                         QString())
                 .found(),
             taken);
}

// The first save holds its key write open. The second save, with one keyless entry, writes its
// list meanwhile. Answering the first write afterwards must not bring back the first list.
void TestBackendConfigStore::laterSaveWins()
{
    // The keyring answers the first save's key after a second save without keys wrote its list.
    ScriptedSecretStore keyring;
    keyring.holdWrites = true;
    SecretStore::setSharedForTesting(&keyring);
    const auto restore = qScopeGuard([this] { SecretStore::setSharedForTesting(&m_stores->secrets()); });
    BackendConfigStore store;
    store.configs.append(StoredConfig::openAICompatible(m_openAI));
    store.save();
    store.configs = {
        StoredConfig::openclaw(QUrl(QStringLiteral("http://127.0.0.1:18789")), QStringLiteral("C"))};
    // The second save's list is written even while the first save's key write is still held.
    QVERIFY(saved(store));
    QCOMPARE(keyring.pendingWrites(), 1);
    // The first save's write is refused only now. The stored list still has one openclaw entry,
    // not the earlier OpenAI-compatible one.
    keyring.finishWrite(false);
    const QJsonArray document = Settings::shared().value(SettingsKey::backendConfigs).toArray();
    QCOMPARE(document.size(), 1);
    QCOMPARE(document.first().toObject().keys(), QStringList{QStringLiteral("openclaw")});
}

void TestBackendConfigStore::documents_data()
{
    QTest::addColumn<QByteArray>("document");
    // For -1 the store starts empty and the stored value is left untouched.
    QTest::addColumn<int>("entries"); // -1: unreadable
    QTest::addColumn<QString>("firstElementError");
    const QByteArray http = R"({"config":{"endpoint":"http://h/mcp","customHeaders":{},"displayName":"H"}})";
    const QByteArray claw = R"({"endpoint":"http://127.0.0.1:18789","displayName":"C"})";
    // This is the error the JSON reader gives an element that does not have exactly one member.
    const QString keys = QStringLiteral("Invalid number of keys found, expected one.");
    QTest::newRow("two known members")
        << "[{\"openclaw\":" + claw + ",\"mcpHTTP\":" + http + "}]" << -1 << keys;
    QTest::newRow("empty element") << QByteArray("[{}]") << -1 << keys;
    QTest::newRow("case-sensitive names") << "[{\"OpenClaw\":" + claw + "}]" << -1 << keys;
    // An unknown member beside one known kind is accepted, and the entry loads.
    QTest::newRow("one known and one unknown member")
        << "[{\"mcpHTTP\":" + http + ",\"other\":1}]" << 1 << "";
    // customHeaders is required: without it the list is unreadable, even though it may be empty.
    QTest::newRow("mcpHTTP without customHeaders")
        << QByteArray(R"([{"mcpHTTP":{"config":{"endpoint":"http://h/mcp","displayName":"H"}}}])") << -1
        << "";
    // One unreadable element makes the whole list unreadable, so the good first entry does not
    // load either.
    QTest::newRow("one bad element spoils all")
        << "[{\"openclaw\":" + claw + "},{\"openclaw\":{}}]" << -1 << "";
    QTest::newRow("bad endpoint URL")
        << QByteArray(R"([{"openclaw":{"endpoint":"http://[x","displayName":"C"}}])") << -1 << "";
    // An empty list reads as zero entries, which is different from an unreadable list.
    QTest::newRow("empty list") << QByteArray("[]") << 0 << "";
    QTest::newRow("not a list") << QByteArray("{}") << -1 << "";
}

void TestBackendConfigStore::documents()
{
    QFETCH(QByteArray, document);
    QFETCH(int, entries);
    QFETCH(QString, firstElementError);
    const QJsonValue value = JSONValue::parseText(document).value();
    Settings::shared().setValue(SettingsKey::backendConfigs, value);
    BackendConfigStore store;
    // qMax turns -1, unreadable, into zero loaded entries.
    QCOMPARE(store.configs.size(), qMax(entries, 0));
    // loading never rewrites what it could not read
    QCOMPARE(Settings::shared().value(SettingsKey::backendConfigs), value);
    // When a message is given, the first element is read alone to check which error the reader
    // reports.
    if (!firstElementError.isEmpty())
        QCOMPARE(StoredConfig::fromJson(value.toArray().first()).error().message, firstElementError);
}

void TestBackendConfigStore::unreadableListIsKeptAside()
{
    // The kind name "mystery" is unknown, so the whole list is unreadable.
    const QJsonValue unreadable = JSONValue::parseText(R"([{"mystery":{}}])").value();
    Settings::shared().setValue(SettingsKey::backendConfigs, unreadable);
    BackendConfigStore store;
    QVERIFY(store.configs.isEmpty());
    store.configs.append(
        StoredConfig::openclaw(QUrl(QStringLiteral("http://127.0.0.1:18789")), QStringLiteral("C")));
    // Saving over an unreadable list moves the old value to unreadableKey first, so it is kept
    // rather than overwritten. The checks follow save() directly.
    store.save();
    QCOMPARE(Settings::shared().value(BackendConfigStore::unreadableKey()), unreadable);
    QCOMPARE(Settings::shared().value(SettingsKey::backendConfigs).toArray().size(), 1);
}

void TestBackendConfigStore::registerAllInOrder()
{
    // The OpenClaw gateway token lives under one fixed keychain key, and OpenClaw backends made by
    // the store read it from there.
    KeychainManager::shared().save(QStringLiteral("chat.olvara.bridge.openclaw"),
                                   QStringLiteral("gateway-token"));
    // A closed port makes the OpenClaw and HTTP MCP entries point at nothing.
    const quint16 port = closedPort();
    const QUrl firstClaw(QStringLiteral("http://127.0.0.1:%1").arg(port));
    // The two OpenClaw URLs differ only by a trailing slash. Both entries get the id "openclaw",
    // so the later one replaces the earlier.
    const QUrl secondClaw(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    OpenAICompatibleBackend::Config otherPort = m_openAI;
    // Host and model stay the same, so this entry shares m_openAI's id
    // openai-compat:localhost:llama3. Only its port and name differ.
    otherPort.baseURL = QUrl(QStringLiteral("http://localhost:1234/v1"));
    otherPort.displayName = QStringLiteral("Same id, later");
    MCPHTTPBackend::Config unreachable = m_http;
    unreachable.endpoint = QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(port));

    // something registered before the restore is connected too
    auto earlier = std::make_shared<OpenAICompatibleBackend>(
        OpenAICompatibleBackend::Config{QUrl(QStringLiteral("http://earlier.test/v1")), std::nullopt,
                                        QStringLiteral("m"), QStringLiteral("Earlier")});
    // A backend registered before registerAll keeps its place at the front.
    BackendRegistry::shared().registerBackend(earlier);

    BackendConfigStore store;
    // Five entries give three ids. The registry order follows the last entry of each id: mcp-http
    // (index 2), then openai-compat (last at 3), then openclaw (last at 4), after the earlier
    // backend.
    store.configs = {StoredConfig::openclaw(firstClaw, QStringLiteral("Claw 1")),
                     StoredConfig::openAICompatible(m_openAI), StoredConfig::mcpHTTP(unreachable),
                     StoredConfig::openAICompatible(otherPort),
                     StoredConfig::openclaw(secondClaw, QStringLiteral("Claw 2"))};
    bool done = false;
    store.registerAll([&] { done = true; });
    // The long limit allows for the attempts against the closed port to fail before registerAll
    // finishes.
    QVERIFY(QTest::qWaitFor([&] { return done; }, 30000));

    QStringList ids;
    for (const AgentBackendPtr &backend : BackendRegistry::shared().backends())
        ids.append(backend->backendId());
    QCOMPARE(ids, (QStringList{"openai-compat:earlier.test:m", "mcp-http:" + unreachable.endpoint.toString(),
                               "openai-compat:localhost:llama3", "openclaw"}));
    const auto backends = BackendRegistry::shared().backends();
    // The OpenAI-compatible backends are checked as connected, and the HTTP MCP backend on the
    // closed port as in error.
    QCOMPARE(backends.at(0)->statePublisher()->state(), BackendConnectionState::connected());
    QCOMPARE(backends.at(1)->statePublisher()->state().kind, BackendConnectionState::Error);
    QCOMPARE(backends.at(2)->displayName(), QStringLiteral("Same id, later"));
    QCOMPARE(backends.at(2)->statePublisher()->state(), BackendConnectionState::connected());
    auto claw = std::dynamic_pointer_cast<OpenClawBackend>(backends.at(3));
    QVERIFY(claw);
    QCOMPARE(claw->displayName(), QStringLiteral("Claw 2"));
    QCOMPARE(claw->httpClient()->endpointURL(), secondClaw);
    QCOMPARE(claw->httpClient()->gatewayToken(), QStringLiteral("gateway-token"));
    // The agent id "mobile" is not set by any config field here.
    QCOMPARE(claw->httpClient()->agentId(), QStringLiteral("mobile"));

    // without a stored gateway token the client gets an empty one
    KeychainManager::shared().remove(QStringLiteral("chat.olvara.bridge.openclaw"));
    auto tokenless =
        std::dynamic_pointer_cast<OpenClawBackend>(StoredConfig::openclaw(firstClaw, "C").makeBackend());
    QCOMPARE(tokenless->httpClient()->gatewayToken(), QString());

    // an empty list registers nothing and still connects what is there
    BackendConfigStore empty;
    // The constructor may have loaded a stored list, so it is cleared to make registerAll work
    // from an empty list.
    empty.configs.clear();
    bool emptyDone = false;
    empty.registerAll([&] { emptyDone = true; });
    QVERIFY(QTest::qWaitFor([&] { return emptyDone; }, 30000));
    // Still four: an empty list adds nothing and removes nothing.
    QCOMPARE(BackendRegistry::shared().backends().size(), 4);
}

QTEST_GUILESS_MAIN(TestBackendConfigStore)
#include "tst_backendconfigstore.moc"
