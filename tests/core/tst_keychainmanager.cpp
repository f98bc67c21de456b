// KeychainManager over the real Secret Service, and over an unavailable store.
#include "core/KeychainManager.h"

#include "platform/Logging.h"
#include "support/SharedStores.h"

#include <QTest>

class TestKeychainManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void saveLoadDelete();
    void keysAreExact();
    void failedSaveKeepsOldValueAndLogs();
    void unavailableStoreIsToldApart();
};

// A QSKIP in initTestCase skips every test of the class, including those that use a memory store.
void TestKeychainManager::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("needs a D-Bus session with a Secret Service (run under scripts/with-keyring)");
}

// Removing first makes the test independent of a value left by an earlier run; removing an absent
// key still succeeds.
void TestKeychainManager::saveLoadDelete()
{
    auto &k = KeychainManager::shared();
    const QString key = QStringLiteral("chat.olvara.bridge.test.token");
    QVERIFY(k.remove(key));
    QVERIFY(!k.load(key));
    QVERIFY(!KeychainManager::lastLoadWasUnavailable());
    QVERIFY(k.save(key, QStringLiteral("first")));
    QVERIFY(k.save(key, QStringLiteral("second")));
    QCOMPARE(k.load(key), std::optional<QString>(QStringLiteral("second")));
    // An empty value is stored as such: load returns an engaged empty string, which is not the
    // same as an absent key.
    QVERIFY(k.save(key, QString()));
    QCOMPARE(k.load(key), std::optional<QString>(QString()));
    QVERIFY(k.remove(key));
    QVERIFY(!k.load(key));
}

// Keys are matched case-sensitively.
void TestKeychainManager::keysAreExact()
{
    auto &k = KeychainManager::shared();
    QVERIFY(k.save(QStringLiteral("chat.olvara.bridge.bridge"), QStringLiteral("t")));
    QVERIFY(!k.load(QStringLiteral("Chat.Olvara.Bridge.Bridge")));
    QVERIFY(k.remove(QStringLiteral("chat.olvara.bridge.bridge")));
}

// The SharedStores secret store is a MemorySecretStore whose writes the test can make fail.
void TestKeychainManager::failedSaveKeepsOldValueAndLogs()
{
    SharedStores stores;
    MemorySecretStore &store = stores.secrets();
    auto &k = KeychainManager::shared();
    QVERIFY(k.save(QStringLiteral("key"), QStringLiteral("old")));
    store.setFailWrites(true);
    LogCapture log;
    // A failed save returns false, logs the key with the code -1 and leaves the stored value as it
    // was.
    QVERIFY(!k.save(QStringLiteral("key"), QStringLiteral("new")));
    QVERIFY(log.containsExactly(QStringLiteral("Keychain save failed for key: -1")));
    // A key derived from a URL never carries the URL's password into the log.
    QVERIFY(!k.save(QStringLiteral("chat.olvara.bridge.backend-api-key.mcp-http:https://ann:pw@host/mcp"),
                    QStringLiteral("v")));
    // The logged key has the URL's user and password removed but keeps scheme, host and path.
    QVERIFY(log.containsExactly(QStringLiteral(
        "Keychain save failed for chat.olvara.bridge.backend-api-key.mcp-http:https://host/mcp: -1")));
    store.setFailWrites(false);
    QCOMPARE(k.load(QStringLiteral("key")), std::optional<QString>(QStringLiteral("old")));
}

// An unavailable store and an absent key both make load return nothing; lastLoadWasUnavailable
// tells them apart.
void TestKeychainManager::unavailableStoreIsToldApart()
{
    SharedStores stores;
    stores.secrets().setUnavailable(true);
    LogCapture log;
    QVERIFY(!KeychainManager::shared().load(QStringLiteral("key")));
    QVERIFY(KeychainManager::lastLoadWasUnavailable());
    QVERIFY(log.contains(QStringLiteral("unavailable")));
}

QTEST_GUILESS_MAIN(TestKeychainManager)
#include "tst_keychainmanager.moc"
