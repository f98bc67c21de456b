#include "inbound/MCPAPIKeyManager.h"

#include "platform/SecretStore.h"
#include "platform/SecureRandom.h"

namespace {
const QString kLabel = QStringLiteral("Olvara Bridge inbound MCP API key");
}

Error MCPAPIKeyManager::KeychainError::status(int code)
{
    return Error{QStringLiteral("MCPAPIKeyManager.KeychainError"), Status,
                 QStringLiteral("The API key could not be stored (status %1)").arg(code)};
}

Error MCPAPIKeyManager::KeychainError::encoding()
{
    return Error{QStringLiteral("MCPAPIKeyManager.KeychainError"), Encoding,
                 QStringLiteral("The API key could not be encoded")};
}

MCPAPIKeyManager &MCPAPIKeyManager::shared()
{
    static MCPAPIKeyManager manager;
    return manager;
}

MCPAPIKeyManager::MCPAPIKeyManager(SecretStore *store) : m_store(store) {}

SecretStore &MCPAPIKeyManager::store() const
{
    return m_store ? *m_store : SecretStore::shared();
}

Result<void> MCPAPIKeyManager::storeKey(const QString &key)
{
    // A QString always has a UTF-8 form, but lone surrogates would not survive the round trip.
    const QByteArray utf8 = key.toUtf8();
    if (QString::fromUtf8(utf8) != key)
        return Result<void>::failure(KeychainError::encoding());

    m_cached = false;
    m_key.reset();
    const QString service = QString::fromLatin1(MCPAPIKeyManager::service);
    const QString account = QString::fromLatin1(MCPAPIKeyManager::account);
    store().remove(service, account);
    if (!store().store(service, account, kLabel, key))
        return Result<void>::failure(KeychainError::status(-1));
    return Result<void>::ok();
}

std::optional<QString> MCPAPIKeyManager::readKey()
{
    if (m_cached)
        return m_key;
    const SecretStore::Lookup lookup =
        store().lookup(QString::fromLatin1(service), QString::fromLatin1(account));
    switch (lookup.status) {
    case SecretStore::Status::Found:
        m_key = lookup.value;
        m_cached = true;
        break;
    case SecretStore::Status::NotFound:
    case SecretStore::Status::Unavailable:
        // Not remembered: a key stored later by another tool, or a keyring unlocked later, counts
        // without a restart.
        m_key.reset();
        break;
    }
    return m_key;
}

void MCPAPIKeyManager::deleteKey()
{
    m_cached = false;
    m_key.reset();
    store().remove(QString::fromLatin1(service), QString::fromLatin1(account));
}

std::optional<QString> MCPAPIKeyManager::randomHex(int byteCount)
{
    if (byteCount < 0)
        return std::nullopt;
    return SecureRandom::hex(byteCount);
}

std::optional<QString> MCPAPIKeyManager::makeKey()
{
    const std::optional<QString> random = randomHex(32);
    if (!random)
        return std::nullopt;
    return QString::fromLatin1(keyPrefix) + *random;
}

bool MCPAPIKeyManager::keysMatch(QStringView a, QStringView b)
{
    // Every character is looked at whatever differs, so that the time taken tells nothing of where.
    if (a.size() != b.size())
        return false;
    const char16_t *x = reinterpret_cast<const char16_t *>(a.utf16());
    const char16_t *y = reinterpret_cast<const char16_t *>(b.utf16());
    char16_t diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= char16_t(x[i] ^ y[i]);
    return diff == 0;
}
