// The inbound API key against the real Secret Service (scripts/with-keyring gives each run a private,
// unlocked keyring), changed from outside the process while the endpoint serves, its random part,
// and the constant-time comparison.
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "platform/LibsecretStore.h"
#include "platform/MemorySecretStore.h"
#include "platform/Settings.h"
#include "support/SharedStores.h"

#include "EndpointTestClient.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

// Counts what reaches the store, and tells of changes as a store with change signals does.
class CountingStore : public MemorySecretStore
{
public:
    int lookups = 0;
    std::function<void()> changed;
    Lookup lookup(const QString &service, const QString &account) override
    {
        ++lookups;
        return MemorySecretStore::lookup(service, account);
    }
    bool watchChanges(QObject *, std::function<void()> onChange) override
    {
        changed = std::move(onChange);
        return true;
    }
};

// Runs secret-tool as another program would, the secret on its standard input.
bool secretTool(const QStringList &arguments, const QByteArray &secret = {})
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), arguments);
    if (!tool.waitForStarted(10000))
        return false;
    tool.write(secret);
    tool.closeWriteChannel();
    return tool.waitForFinished(20000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

} // namespace

class TestMCPAPIKeyManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void storeReadReplaceDelete();
    void keyIsKeptInMemoryBetweenReads();
    void changesElsewhereShowWithinTheInterval();
    void keyChangedFromOutsideIsRefusedWithinASecond();
    void absenceIsNotRemembered();
    void unavailableStoreIsAskedAgain();
    void randomHex();
    void makeKey();
    void keysMatch_data();
    void keysMatch();

private:
    LibsecretStore m_keyring;
};

void TestMCPAPIKeyManager::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("needs a D-Bus session with a Secret Service (run under scripts/with-keyring)");
}

void TestMCPAPIKeyManager::init()
{
    m_keyring.remove(QString::fromLatin1(MCPAPIKeyManager::service),
                     QString::fromLatin1(MCPAPIKeyManager::account));
}

void TestMCPAPIKeyManager::storeReadReplaceDelete()
{
    MCPAPIKeyManager keys(&m_keyring);
    QCOMPARE(keys.readKey(), std::nullopt);
    keys.deleteKey(); // nothing stored: harmless

    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_first")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_first"));
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_second")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_second"));

    // One item under the fixed service and account, as other tools see it.
    const auto item =
        m_keyring.lookup(QStringLiteral("chat.olvara.bridge.mcp-api-key"), QStringLiteral("default"));
    QCOMPARE(item.status, SecretStore::Status::Found);
    QCOMPARE(item.value, QStringLiteral("olv_mcp_second"));

    keys.deleteKey();
    QCOMPARE(keys.readKey(), std::nullopt);
    QCOMPARE(
        m_keyring.lookup(QStringLiteral("chat.olvara.bridge.mcp-api-key"), QStringLiteral("default")).status,
        SecretStore::Status::NotFound);

    // Text that has no faithful UTF-8 form changes nothing.
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_kept")).isOk());
    const auto failed = keys.storeKey(QString(QChar(0xD800)));
    QVERIFY(!failed.isOk());
    QCOMPARE(failed.error().code, int(MCPAPIKeyManager::KeychainError::Encoding));
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_kept"));
}

void TestMCPAPIKeyManager::keyIsKeptInMemoryBetweenReads()
{
    // Requests do not go to the store: a store that tells of changes is read once, and again only
    // when it tells of one.
    CountingStore store;
    MCPAPIKeyManager keys(&store);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    for (int i = 0; i < 100; ++i)
        QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one"));
    QVERIFY(store.changed);
    QCOMPARE(store.lookups, 0);
    store.store(QString::fromLatin1(MCPAPIKeyManager::service),
                QString::fromLatin1(MCPAPIKeyManager::account), {}, QStringLiteral("olv_mcp_two"));
    store.changed();
    QTRY_COMPARE(keys.readKey(), QStringLiteral("olv_mcp_two"));
    QCOMPARE(store.lookups, 1);
}

void TestMCPAPIKeyManager::changesElsewhereShowWithinTheInterval()
{
    // A store that cannot tell of changes is read again, in the background, once what is held is
    // older than the interval; a change it told of but that cannot be read back in time counts as
    // no key.
    MemorySecretStore store;
    MCPAPIKeyManager keys(&store);
    keys.rereadInterval = std::chrono::milliseconds(200);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    store.remove(QString::fromLatin1(MCPAPIKeyManager::service),
                 QString::fromLatin1(MCPAPIKeyManager::account));
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one")); // read a moment ago
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE(keys.readKey(), std::nullopt);
    QVERIFY(clock.elapsed() >= 150);

    CountingStore told;
    MCPAPIKeyManager watched(&told);
    watched.rereadInterval = std::chrono::milliseconds(200);
    QVERIFY(watched.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    QCOMPARE(watched.readKey(), QStringLiteral("olv_mcp_one"));
    told.setUnavailable(true); // a keyring that stops answering
    told.changed();
    QTRY_COMPARE(watched.readKey(), std::nullopt);
}

void TestMCPAPIKeyManager::keyChangedFromOutsideIsRefusedWithinASecond()
{
    // The person removes the key with another program (fearing it leaked), then another program
    // stores a new one: the endpoint refuses the old key and takes the new one, each within a second
    // of the change and without being told by the bridge.
    if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
        QSKIP("needs secret-tool (libsecret-tools)");
    SharedStores stores(SharedStores::Secrets::untouched);
    MCPAPIKeyManager keys(&m_keyring);
    const QString old = *MCPAPIKeyManager::makeKey();
    QVERIFY(keys.storeKey(old).isOk());
    MCPEndpoint endpoint;
    endpoint.setKeyManager(&keys);
    endpoint.configure(0, nullptr);
    QVERIFY(endpoint.start().isOk());
    const auto status = [&](const QString &key) {
        return EndpointTestClient::exchange(
                   endpoint.listeningPort(),
                   {EndpointTestClient::request(
                       QStringLiteral("POST"), QStringLiteral("/mcp"),
                       {{QStringLiteral("Host"), QStringLiteral("localhost")},
                        {QStringLiteral("Authorization"), QStringLiteral("Bearer ") + key}},
                       QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"))})
            .status;
    };
    // Waits for the status, a second and the time a loaded machine takes to run the tool allowed.
    const auto within = [&](const QString &key, int expected) {
        QElapsedTimer clock;
        clock.start();
        int got = 0;
        while ((got = status(key)) != expected && clock.elapsed() < 5000)
            QTest::qWait(20);
        return got == expected;
    };
    QCOMPARE(status(old), 200);

    const QStringList item{QStringLiteral("service"), QString::fromLatin1(MCPAPIKeyManager::service),
                           QStringLiteral("account"), QString::fromLatin1(MCPAPIKeyManager::account)};
    QVERIFY(secretTool(QStringList{QStringLiteral("clear")} + item));
    QVERIFY(within(old, 401));

    const QString next = *MCPAPIKeyManager::makeKey();
    QVERIFY(secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=replaced")} + item,
                       next.toUtf8()));
    QVERIFY(within(next, 200));
    QCOMPARE(status(old), 401);

    // Replaced in place, as a keyring manager edits an item's secret.
    const QString third = *MCPAPIKeyManager::makeKey();
    QVERIFY(secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=edited")} + item,
                       third.toUtf8()));
    QVERIFY(within(next, 401));
    QCOMPARE(status(third), 200);
}

void TestMCPAPIKeyManager::absenceIsNotRemembered()
{
    // The person may store the key with another tool (secret-tool) while the bridge runs.
    MCPAPIKeyManager keys(&m_keyring);
    QCOMPARE(keys.readKey(), std::nullopt);
    m_keyring.store(QString::fromLatin1(MCPAPIKeyManager::service),
                    QString::fromLatin1(MCPAPIKeyManager::account), {}, QStringLiteral("olv_mcp_later"));
    QTRY_COMPARE(keys.readKey(), QStringLiteral("olv_mcp_later"));
}

void TestMCPAPIKeyManager::unavailableStoreIsAskedAgain()
{
    MemorySecretStore store;
    MCPAPIKeyManager keys(&store);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_x")).isOk());
    MCPAPIKeyManager other(&store);
    store.setUnavailable(true);
    QCOMPARE(other.readKey(), std::nullopt);
    store.setUnavailable(false);
    QTRY_COMPARE(other.readKey(), QStringLiteral("olv_mcp_x"));

    // A store that refuses the write leaves no key behind.
    store.setFailWrites(true);
    QVERIFY(!keys.storeKey(QStringLiteral("olv_mcp_y")).isOk());
    QCOMPARE(keys.readKey(), std::nullopt);
}

void TestMCPAPIKeyManager::randomHex()
{
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    const auto first = MCPAPIKeyManager::randomHex(32);
    const auto second = MCPAPIKeyManager::randomHex(32);
    QVERIFY(first && second);
    QVERIFY(hex.match(*first).hasMatch());
    QVERIFY(*first != *second);
    QCOMPARE(MCPAPIKeyManager::randomHex(0), QString());
    QCOMPARE(MCPAPIKeyManager::randomHex(-1), std::nullopt);
}

void TestMCPAPIKeyManager::makeKey()
{
    const auto key = MCPAPIKeyManager::makeKey();
    QVERIFY(key);
    QCOMPARE(key->size(), 72);
    QVERIFY(key->startsWith(QLatin1String(MCPAPIKeyManager::keyPrefix)));
    QCOMPARE(QString::fromLatin1(MCPAPIKeyManager::keyPrefix).size(), 8);
}

void TestMCPAPIKeyManager::keysMatch_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("match");
    const QString key = QStringLiteral("olv_mcp_00ff");
    QTest::newRow("same") << key << key << true;
    QTest::newRow("both empty") << QString() << QString() << true;
    QTest::newRow("last character changed") << key << QStringLiteral("olv_mcp_00fe") << false;
    QTest::newRow("first character changed") << key << QStringLiteral("Olv_mcp_00ff") << false;
    QTest::newRow("prefix of the key") << key << key.left(8) << false;
    QTest::newRow("empty against key") << QString() << key << false;
    // Canonically equal texts with different bytes are different keys.
    QTest::newRow("normalisation differs")
        << QString::fromUtf8("caf\xc3\xa9") << QString::fromUtf8("cafe\xcc\x81") << false;
}

void TestMCPAPIKeyManager::keysMatch()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, match);
    QCOMPARE(MCPAPIKeyManager::keysMatch(a, b), match);
    QCOMPARE(MCPAPIKeyManager::keysMatch(b, a), match);
}

QTEST_GUILESS_MAIN(TestMCPAPIKeyManager)
#include "tst_mcpapikeymanager.moc"
