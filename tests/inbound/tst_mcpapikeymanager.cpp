// The inbound API key against the real Secret Service (scripts/with-keyring gives each run a private,
// unlocked keyring), its random part, and the constant-time comparison.
#include "inbound/MCPAPIKeyManager.h"
#include "platform/LibsecretStore.h"
#include "platform/MemorySecretStore.h"

#include <QRegularExpression>
#include <QTest>

class TestMCPAPIKeyManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void storeReadReplaceDelete();
    void keyIsKeptInMemoryBetweenReads();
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
    MCPAPIKeyManager keys(&m_keyring);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one"));
    // Requests do not go to the keyring again; the manager's own writes are seen at once.
    m_keyring.store(QString::fromLatin1(MCPAPIKeyManager::service),
                    QString::fromLatin1(MCPAPIKeyManager::account), {}, QStringLiteral("olv_mcp_behind"));
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one"));
    keys.deleteKey();
    QCOMPARE(keys.readKey(), std::nullopt);
}

void TestMCPAPIKeyManager::absenceIsNotRemembered()
{
    // The person may store the key with another tool (secret-tool) while the bridge runs.
    MCPAPIKeyManager keys(&m_keyring);
    QCOMPARE(keys.readKey(), std::nullopt);
    m_keyring.store(QString::fromLatin1(MCPAPIKeyManager::service),
                    QString::fromLatin1(MCPAPIKeyManager::account), {}, QStringLiteral("olv_mcp_later"));
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_later"));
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
    QCOMPARE(other.readKey(), QStringLiteral("olv_mcp_x"));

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
