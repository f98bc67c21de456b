#pragma once
// This machine's Ed25519 identity towards the OpenClaw gateway: the key lives in the secret store,
// the device id is derived from it, and the gateway's device token is kept beside it.

#include "platform/Error.h"
#include "platform/StoredNames.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class SecretStore;

class DeviceIdentityError
{
public:
    enum Kind { KeychainError, InvalidPayload, InvalidKeychainData };

    static Error keychainError(int status); // "Keychain error: <status>"
    static Error invalidPayload();          // "Failed to create payload data"
    static Error invalidKeychainData();     // "Invalid data in Keychain"

    // Status reported when the secret store cannot be reached or refuses a write.
    static constexpr int storeUnavailableStatus = -25291;
};

class OpenClawDeviceIdentity
{
public:
    static inline const QString keyService = SecretName::openClawDeviceKey;
    static inline const QString keyAccount = QStringLiteral("ed25519-private");
    static inline const QString deviceTokenKey = SecretName::openClawDeviceToken;

    // Loads the stored key or generates and stores a new one. Fails when the store refuses the
    // read (the stored key is left alone) or the new key cannot be stored.
    static Result<std::shared_ptr<OpenClawDeviceIdentity>> create(SecretStore &store);
    // Same, with the shared secret store.
    static Result<std::shared_ptr<OpenClawDeviceIdentity>> create();
    // The same without waiting on the store, and without asking the person anything: a locked
    // keyring fails the write (the caller tries again once it is unlocked). `done` runs once, later,
    // unless `context` has gone.
    static void createLater(SecretStore &store, QObject *context,
                            std::function<void(Result<std::shared_ptr<OpenClawDeviceIdentity>>)> done);
    // An identity over a given 32-byte private key (nothing stored); none for a wrong size.
    static std::shared_ptr<OpenClawDeviceIdentity> fromRawPrivateKey(const QByteArray &raw);

    ~OpenClawDeviceIdentity();
    OpenClawDeviceIdentity(const OpenClawDeviceIdentity &) = delete;
    OpenClawDeviceIdentity &operator=(const OpenClawDeviceIdentity &) = delete;

    // SHA-256 of the raw public key, 64 lower-case hexadecimal characters.
    QString deviceId() const;
    QByteArray rawPublicKey() const { return m_publicKey; } // 32 bytes
    // Ed25519 signature (64 bytes) over exactly `message`; none when signing fails.
    std::optional<QByteArray> sign(const QByteArray &message) const;

    // The gateway's device token, through KeychainManager ("chat.olvara.bridge.openclaw.devicetoken"),
    // stored without waiting and only while the keyring is unlocked.
    void saveDeviceToken(const QString &token) const;
    // The stored device token; none when missing or empty.
    static std::optional<QString> loadDeviceToken();
    // False when the keyring would not remove it.
    static bool removeDeviceToken();
    // The same without waiting; the outcome is logged.
    static void removeDeviceTokenLater();

    // base64url without padding ("+"→"-", "/"→"_", no "=").
    static QString base64Url(const QByteArray &bytes);

private:
    struct Key;
    explicit OpenClawDeviceIdentity(std::unique_ptr<Key> key, QByteArray publicKey);

    std::unique_ptr<Key> m_key;
    QByteArray m_publicKey;
};
