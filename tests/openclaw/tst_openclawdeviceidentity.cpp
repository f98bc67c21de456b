/*
 * Tests the bridge's device identity: its Ed25519 key kept in a secret store, the device id
 * derived from it, signatures, the signed connect text and the device token. `create` loads a
 * stored 32-byte key or makes and stores a new one. `fromRawPrivateKey` builds an identity
 * straight from bytes for the fixed-vector checks. Most tests use a `MemorySecretStore`. Those
 * that use `SecretStore::shared()` rely on the private session bus and keyring daemon that
 * `initTestCase` starts, and QSKIP there skips the whole test case when either is missing. One
 * test locks that keyring to check that start-up neither prompts nor blocks.
 */
#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "platform/MemorySecretStore.h"
#include "support/BusCalls.h"
#include "support/SharedStores.h"
#include "support/gateway_ws/GatewayWsStandIn.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

class TestOpenClawDeviceIdentity : public QObject
{
    Q_OBJECT

private:
    // Service and account under which the device key is stored.
    const QString service = OpenClawDeviceIdentity::keyService;
    const QString account = OpenClawDeviceIdentity::keyAccount;

    std::unique_ptr<SessionBus> m_bus;
    // Declared after `m_bus`, so it is destroyed first: the daemon goes before the bus it runs on.
    std::unique_ptr<PrivateKeyring> m_daemon;

private Q_SLOTS:
    void initTestCase()
    {
        // A keyring of this test's own, before anything has used a session bus: one test locks it.
        m_bus = std::make_unique<SessionBus>();
        // An empty address means no session bus could be started.
        if (m_bus->address().isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
            QSKIP("needs dbus-daemon and gnome-keyring-daemon");
        m_daemon = std::make_unique<PrivateKeyring>();
        QVERIFY(m_daemon->start());
    }

    // The bridge's own start-up against a locked keyring and no device key yet: nothing asks the
    // person to unlock and nothing waits; the identity is made once the person unlocks.
    void lockedKeyringAtFirstStartAsksNothing()
    {
        SecretStore &store = SecretStore::shared();
        // Starts with no key, so start-up has to take the path that generates one.
        QVERIFY(store.remove(service, account));
        // Counts the calls made on this bus; `sync()` below waits until the counts are up to date.
        CallCounter calls(m_bus->address());
        QVERIFY(m_daemon->lock());
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        OpenClawWebSocket link; // as the bridge makes it at start-up
        // Constructing the link must return within 2 s, not block on the locked keyring.
        QVERIFY2(clock.elapsed() < 2000, "waited on the keyring");
        QTRY_VERIFY(log.contains(QStringLiteral("Failed to initialize device identity")));
        QVERIFY(calls.sync());
        // No Unlock or Prompt call from this process means the person was never asked to unlock.
        QCOMPARE(BusCalls::fromThisProcess(calls, "Unlock"), 0);
        QCOMPARE(BusCalls::fromThisProcess(calls, "Prompt"), 0);
        QVERIFY(!log.contains(QStringLiteral("Generated NEW device identity")));

        QVERIFY(m_daemon->unlock()); // the person's own
        // Polled with no new construction: unlocking alone leads to the key being generated.
        QTRY_VERIFY(log.contains(QStringLiteral("Generated NEW device identity")));
        QVERIFY(store.lookup(service, account).found());
    }

    // The real Secret Service: the key survives between constructions under its own account.
    void persistsInSecretStore()
    {
        SecretStore &store = SecretStore::shared();
        QVERIFY(store.remove(service, account));

        LogCapture log;
        auto first = OpenClawDeviceIdentity::create(store);
        QVERIFY(first.isOk());
        const QString id = first.value()->deviceId();
        QVERIFY(log.contains(QStringLiteral("Generated NEW device identity — deviceId: ") + id));
        // The id is 64 lowercase hex characters, the hex SHA-256 of the public key (see
        // `signsWithTheRawKey`).
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(id).hasMatch());

        const SecretStore::Lookup item = store.lookup(service, account);
        QVERIFY(item.found());
        // The key lives under its own account only.
        QVERIFY(!store.lookup(service, QString()).found());

        log.clear();
        auto second = OpenClawDeviceIdentity::create(store);
        QVERIFY(second.isOk());
        QCOMPARE(second.value()->deviceId(), id);
        QVERIFY(log.containsExactly(QStringLiteral("Loaded existing device identity — deviceId: ") + id));
        // Loading leaves the stored value as it was; the existing key is not rewritten.
        QCOMPARE(store.lookup(service, account).value, item.value);
        // The private key never reaches the log.
        for (const LogCapture::Entry &entry : log.entries())
            QVERIFY(!entry.message.contains(item.value));
        QVERIFY(store.remove(service, account));
    }

    void invalidStoredKeyIsReplaced_data()
    {
        QTest::addColumn<QString>("stored");
        // 31 and 33 bytes decode from base64 cleanly but have the wrong length. Only 32 bytes
        // pass, as checked below.
        QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'a').toBase64());
        QTest::newRow("33 bytes") << QString::fromLatin1(QByteArray(33, 'a').toBase64());
        QTest::newRow("empty") << QString();
        QTest::newRow("not base64") << QStringLiteral("***");
    }
    void invalidStoredKeyIsReplaced()
    {
        QFETCH(QString, stored);
        MemorySecretStore store;
        store.store(service, account, QStringLiteral("key"), stored);
        LogCapture log;
        auto identity = OpenClawDeviceIdentity::create(store);
        QVERIFY(identity.isOk());
        QVERIFY(log.contains(QStringLiteral("Generated NEW device identity")));
        const QString replaced = store.lookup(service, account).value;
        // The bad value has been overwritten with a new 32-byte key, and the next `create` loads
        // that key rather than making another.
        QVERIFY(replaced != stored);
        QCOMPARE(QByteArray::fromBase64(replaced.toLatin1()).size(), 32);
        auto again = OpenClawDeviceIdentity::create(store);
        QCOMPARE(again.value()->deviceId(), identity.value()->deviceId());
    }

    void unavailableStoreFailsWithoutTouchingTheKey()
    {
        MemorySecretStore store;
        store.store(service, account, QStringLiteral("key"),
                    QString::fromLatin1(QByteArray(32, 'k').toBase64()));
        // With the store unavailable, `create` fails instead of treating the key as missing and
        // replacing it.
        store.setUnavailable(true);
        auto identity = OpenClawDeviceIdentity::create(store);
        QVERIFY(!identity.isOk());
        // The store's status code is carried into the description as it stands.
        QCOMPARE(identity.error().description(), QStringLiteral("Keychain error: -25291"));
        store.setUnavailable(false);
        QCOMPARE(store.lookup(service, account).value, QString::fromLatin1(QByteArray(32, 'k').toBase64()));
    }

    void failedStoreOfNewKeyFails()
    {
        MemorySecretStore store;
        // If the new key cannot be written, `create` fails and the store is left empty.
        store.setFailWrites(true);
        auto identity = OpenClawDeviceIdentity::create(store);
        QVERIFY(!identity.isOk());
        QCOMPARE(identity.error().domain, QStringLiteral("DeviceIdentityError"));
        QCOMPARE(store.itemCount(), 0);
    }

    void errorDescriptions()
    {
        QCOMPARE(DeviceIdentityError::keychainError(-25300).description(),
                 QStringLiteral("Keychain error: -25300"));
        QCOMPARE(DeviceIdentityError::invalidPayload().description(),
                 QStringLiteral("Failed to create payload data"));
        QCOMPARE(DeviceIdentityError::invalidKeychainData().description(),
                 QStringLiteral("Invalid data in Keychain"));
    }

    // RFC 8032, test 1: the key, its public key and the signature over the empty message.
    void signsWithTheRawKey()
    {
        const auto identity = OpenClawDeviceIdentity::fromRawPrivateKey(
            QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
        QVERIFY(identity);
        const QByteArray publicKey =
            QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
        QCOMPARE(identity->rawPublicKey(), publicKey);
        // Device id equals the lowercase hex SHA-256 of the raw 32-byte public key.
        QCOMPARE(
            identity->deviceId(),
            QString::fromLatin1(QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(identity->sign(QByteArray()).value(),
                 QByteArray::fromHex(
                     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33"
                     "bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
        // A 31-byte private key yields no identity.
        QVERIFY(!OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(31, 'x')));
    }

    void signedTextAndEncodings()
    {
        const QString deviceId(64, QLatin1Char('a'));
        // Nine `|`-separated fields: the version, the device id, fixed text up to and including
        // the scope list, the millisecond timestamp, the token and the nonce.
        QCOMPARE(OpenClawWebSocket::signedPayload(deviceId, 1700000000123, QStringLiteral("tok"),
                                                  QStringLiteral("n-1")),
                 QByteArray("v2|") + deviceId.toLatin1() +
                     "|openclaw-ios|ui|operator|operator.admin,operator.approvals,operator.pairing|"
                     "1700000000123|tok|n-1");
        // An empty token leaves an empty eighth field.
        QVERIFY(
            OpenClawWebSocket::signedPayload(deviceId, 1, QString(), QStringLiteral("n")).endsWith("|1||n"));

        const auto identity = OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, '\x07'));
        const QString publicKey = OpenClawDeviceIdentity::base64Url(identity->rawPublicKey());
        const QByteArray message =
            OpenClawWebSocket::signedPayload(identity->deviceId(), 42, {}, QStringLiteral("n"));
        const QString signature = OpenClawDeviceIdentity::base64Url(identity->sign(message).value());
        // Unpadded base64url: a 32-byte key gives ceil(32·4/3) = 43 characters, and a 64-byte
        // signature gives ceil(64·4/3) = 86.
        QCOMPARE(publicKey.size(), 43);
        QCOMPARE(signature.size(), 86);
        for (const QString &text : {publicKey, signature})
            QVERIFY(!text.contains(QLatin1Char('=')) && !text.contains(QLatin1Char('+')) &&
                    !text.contains(QLatin1Char('/')));
        // Bytes fb ff encode as "+/8=" in standard base64. The URL alphabet maps + to - and / to
        // _, and the = padding is dropped, giving "-_8".
        QCOMPARE(OpenClawDeviceIdentity::base64Url(QByteArray::fromHex("fbff")), QStringLiteral("-_8"));
        QVERIFY(GatewayWsStandIn::verifySignature(identity->rawPublicKey(), message,
                                                  identity->sign(message).value()));
    }

    void deviceTokenGoesThroughKeychainManager()
    {
        // The token calls below read and write this memory store, as the lookups confirm.
        SharedStores stores;
        MemorySecretStore &store = stores.secrets();
        const auto identity = OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, '\x01'));
        // There is no token at first.
        QVERIFY(!OpenClawDeviceIdentity::loadDeviceToken());
        LogCapture log;
        identity->saveDeviceToken(QStringLiteral("device-secret"));
        QVERIFY(log.containsExactly(QStringLiteral("Saved device token")));
        // The token is saved without its value reaching the log.
        QVERIFY(!log.contains(QStringLiteral("device-secret")));
        QCOMPARE(store.lookup(OpenClawDeviceIdentity::deviceTokenKey, QString()).value,
                 QStringLiteral("device-secret"));
        QCOMPARE(OpenClawDeviceIdentity::loadDeviceToken().value(), QStringLiteral("device-secret"));
        identity->saveDeviceToken(QString());
        QVERIFY(!OpenClawDeviceIdentity::loadDeviceToken()); // empty counts as none
        // Removal leaves the store with no items at all.
        OpenClawDeviceIdentity::removeDeviceToken();
        QCOMPARE(store.itemCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestOpenClawDeviceIdentity)
#include "tst_openclawdeviceidentity.moc"
