/*
 * Holds an Ed25519 key pair through OpenSSL and ties it to the secret store. create and
 * createLater look the private key up and reuse it when it decodes to a valid 32-byte key.
 * Otherwise they generate a fresh seed, store it as base64, and hand the identity out only after
 * that. The device id is the hex SHA-256 of the raw public key, so it stays fixed as long as the
 * stored key does. sign produces the 64-byte Ed25519 signature, and the device token is kept apart
 * through KeychainManager under its own name.
 */
#include "openclaw/OpenClawDeviceIdentity.h"

#include "core/KeychainManager.h"
#include "platform/Logging.h"
#include "platform/SecretStore.h"
#include "platform/SecureRandom.h"

#include <QCryptographicHash>
#include <QPointer>

#include <openssl/evp.h>

namespace {

// Ed25519 private seeds and public keys are both 32 bytes, which fromRawPrivateKey checks on input
// and output.
constexpr int rawKeyLength = 32;
constexpr int signatureLength = 64;
// The random source failed: no key can be made (never seen in practice).
constexpr int randomFailureStatus = -1;

// Lets unique_ptr free the OpenSSL key on every return path, including the early failures in
// fromRawPrivateKey.
struct PKeyDeleter
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

} // namespace

// Defined here so the header needs no OpenSSL types; the identity owns its key alone.
struct OpenClawDeviceIdentity::Key
{
    PKeyPtr pkey;
};

Error DeviceIdentityError::keychainError(int status)
{
    return {QStringLiteral("DeviceIdentityError"), KeychainError,
            QStringLiteral("Keychain error: %1").arg(status)};
}

Error DeviceIdentityError::invalidPayload()
{
    return {QStringLiteral("DeviceIdentityError"), InvalidPayload,
            QStringLiteral("Failed to create payload data")};
}

Error DeviceIdentityError::invalidKeychainData()
{
    return {QStringLiteral("DeviceIdentityError"), InvalidKeychainData,
            QStringLiteral("Invalid data in Keychain")};
}

OpenClawDeviceIdentity::OpenClawDeviceIdentity(std::unique_ptr<Key> key, QByteArray publicKey)
    : m_key(std::move(key)), m_publicKey(std::move(publicKey))
{
}

OpenClawDeviceIdentity::~OpenClawDeviceIdentity() = default;

std::shared_ptr<OpenClawDeviceIdentity> OpenClawDeviceIdentity::fromRawPrivateKey(const QByteArray &raw)
{
    // A 31- or 33-byte input is refused before OpenSSL sees it.
    if (raw.size() != rawKeyLength)
        return nullptr;
    PKeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char *>(raw.constData()),
                                              size_t(raw.size())));
    if (!pkey)
        return nullptr;
    QByteArray publicKey(rawKeyLength, Qt::Uninitialized);
    size_t length = size_t(publicKey.size());
    // The public key is derived from the private seed, so the same stored seed always gives the
    // same device id.
    if (EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char *>(publicKey.data()),
                                    &length) != 1 ||
        length != size_t(rawKeyLength))
        return nullptr;
    auto key = std::make_unique<Key>();
    key->pkey = std::move(pkey);
    // Built with new because the constructor is private, which rules out make_shared.
    return std::shared_ptr<OpenClawDeviceIdentity>(new OpenClawDeviceIdentity(std::move(key), publicKey));
}

Result<std::shared_ptr<OpenClawDeviceIdentity>> OpenClawDeviceIdentity::create()
{
    return create(SecretStore::shared());
}

namespace {

using Made = Result<std::shared_ptr<OpenClawDeviceIdentity>>;
const QString keyLabel = QStringLiteral("Olvara Bridge OpenClaw device key");

// The stored key, when the lookup found a usable one.
std::shared_ptr<OpenClawDeviceIdentity> storedIdentity(const SecretStore::Lookup &lookup)
{
    if (!lookup.found())
        return nullptr;
    // The secret store holds text, so the 32 raw bytes are kept in base64.
    const auto decoded =
        QByteArray::fromBase64Encoding(lookup.value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    auto identity = decoded ? OpenClawDeviceIdentity::fromRawPrivateKey(*decoded) : nullptr;
    if (identity)
        qCInfo(lcDeviceID, "Loaded existing device identity — deviceId: %s",
               qUtf8Printable(identity->deviceId()));
    return identity;
}

Made unavailable()
{
    return Made::failure(DeviceIdentityError::keychainError(DeviceIdentityError::storeUnavailableStatus));
}

// A new key and its text form to store; a failure when the random source fails.
Result<std::pair<std::shared_ptr<OpenClawDeviceIdentity>, QString>> newIdentity()
{
    using R = Result<std::pair<std::shared_ptr<OpenClawDeviceIdentity>, QString>>;
    const auto seed = SecureRandom::bytes(rawKeyLength);
    auto identity = seed ? OpenClawDeviceIdentity::fromRawPrivateKey(*seed) : nullptr;
    if (!identity)
        return R::failure(DeviceIdentityError::keychainError(randomFailureStatus));
    return R::ok({identity, QString::fromLatin1(seed->toBase64())});
}

void generated(const OpenClawDeviceIdentity &identity)
{
    qCInfo(lcDeviceID, "Generated NEW device identity — deviceId: %s", qUtf8Printable(identity.deviceId()));
}

} // namespace

Result<std::shared_ptr<OpenClawDeviceIdentity>> OpenClawDeviceIdentity::create(SecretStore &store)
{
    const SecretStore::Lookup lookup = store.lookup(keyService, keyAccount);
    // An unreachable store fails here before any key is generated, so a key that exists but could
    // not be read is never overwritten.
    if (lookup.status == SecretStore::Status::Unavailable)
        return unavailable();
    // A found value that does not decode to a valid 32-byte key falls through and is replaced by a
    // newly generated one under the same service and account.
    if (auto identity = storedIdentity(lookup))
        return Made::ok(identity);
    const auto made = newIdentity();
    if (!made.isOk())
        return Made::failure(made.error());
    // The new identity is returned only once it is stored; otherwise the next create would
    // generate a different key and device id.
    if (!store.store(keyService, keyAccount, keyLabel, made.value().second))
        return unavailable();
    generated(*made.value().first);
    return Made::ok(made.value().first);
}

void OpenClawDeviceIdentity::createLater(SecretStore &store, QObject *context, std::function<void(Made)> done)
{
    QPointer<SecretStore> secrets(&store);
    store.lookupLater(keyService, keyAccount, context,
                      [secrets, context, done = std::move(done)](const SecretStore::Lookup &lookup) {
                          // The store may be destroyed while the lookup runs; the guarded pointer
                          // turns that into the same failure as an unavailable store.
                          if (lookup.status == SecretStore::Status::Unavailable || !secrets) {
                              done(unavailable());
                              return;
                          }
                          if (auto identity = storedIdentity(lookup)) {
                              done(Made::ok(identity));
                              return;
                          }
                          const auto made = newIdentity();
                          if (!made.isOk()) {
                              done(Made::failure(made.error()));
                              return;
                          }
                          const auto identity = made.value().first;
                          // Unlike create, this write does not prompt: a locked keyring reports
                          // false, and the caller gets the unavailable failure.
                          secrets->storeIfUnlockedLater(keyService, keyAccount, keyLabel, made.value().second,
                                                        context, [identity, done](bool stored) {
                                                            if (!stored) {
                                                                done(unavailable());
                                                                return;
                                                            }
                                                            generated(*identity);
                                                            done(Made::ok(identity));
                                                        });
                      });
}

QString OpenClawDeviceIdentity::deviceId() const
{
    // Example: a 32-byte key hashes to 32 bytes, which toHex turns into 64 lower-case characters.
    return QString::fromLatin1(QCryptographicHash::hash(m_publicKey, QCryptographicHash::Sha256).toHex());
}

std::optional<QByteArray> OpenClawDeviceIdentity::sign(const QByteArray &message) const
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return std::nullopt;
    QByteArray signature(signatureLength, Qt::Uninitialized);
    size_t length = size_t(signature.size());
    // Ed25519 takes no separate digest, hence the null digest in the init and the one-shot
    // EVP_DigestSign over the whole message.
    const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key->pkey.get()) == 1 &&
                    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &length,
                                   reinterpret_cast<const unsigned char *>(message.constData()),
                                   size_t(message.size())) == 1 &&
                    length == size_t(signatureLength);
    // Freed before the result check, so the context is released on success and on failure.
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    return signature;
}

void OpenClawDeviceIdentity::saveDeviceToken(const QString &token) const
{
    // The bridge's own write: never an unlock prompt, and the gateway hands out a token again.
    KeychainManager::shared().keepLater(deviceTokenKey, token);
    qCInfo(lcDeviceID, "Saved device token");
}

std::optional<QString> OpenClawDeviceIdentity::loadDeviceToken()
{
    const std::optional<QString> token = KeychainManager::shared().load(deviceTokenKey);
    // An empty stored string is treated the same as no token.
    if (!token || token->isEmpty())
        return std::nullopt;
    return token;
}

bool OpenClawDeviceIdentity::removeDeviceToken()
{
    return KeychainManager::shared().remove(deviceTokenKey);
}

void OpenClawDeviceIdentity::removeDeviceTokenLater()
{
    SecretStore &store = SecretStore::shared();
    // The outcome only reaches the log; no caller is told whether the removal worked.
    KeychainManager::shared().removeLater(deviceTokenKey, &store, [](bool removed) {
        if (removed)
            qCInfo(lcOCWS, "Removed the refused device token — next connect uses the gateway token");
        else
            qCWarning(lcOCWS, "The keyring did not remove the refused device token — this process no longer "
                              "uses it; next connect uses the gateway token");
    });
}

QString OpenClawDeviceIdentity::base64Url(const QByteArray &bytes)
{
    // Example: the bytes FB FF encode to "+/8=" in standard base64 and to "-_8" here.
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
