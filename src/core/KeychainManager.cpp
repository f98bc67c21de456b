#include "core/KeychainManager.h"

#include "platform/Logging.h"
#include "platform/SecretStore.h"

namespace {
thread_local bool t_lastUnavailable = false;
}

KeychainManager &KeychainManager::shared()
{
    static KeychainManager instance;
    return instance;
}

std::optional<QString> KeychainManager::load(const QString &key) const
{
    // There is no older store to migrate from on this platform: one lookup is the whole read.
    const auto result = SecretStore::shared().lookup(key, QString());
    t_lastUnavailable = result.status == SecretStore::Status::Unavailable;
    if (t_lastUnavailable)
        qCWarning(lcKeychain, "Keychain unavailable while reading %s",
                  qUtf8Printable(withoutURLCredentials(key)));
    if (!result.found())
        return std::nullopt;
    return result.value;
}

bool KeychainManager::save(const QString &key, const QString &value) const
{
    if (!SecretStore::shared().store(key, QString(), key, value)) {
        // No status codes here: -1 marks a refused or unavailable store.
        qCWarning(lcKeychain, "Keychain save failed for %s: %d", qUtf8Printable(withoutURLCredentials(key)),
                  -1);
        return false;
    }
    return true;
}

bool KeychainManager::remove(const QString &key) const
{
    return SecretStore::shared().remove(key, QString());
}

bool KeychainManager::lastLoadWasUnavailable()
{
    return t_lastUnavailable;
}
