/*
 * Reads and writes string secrets through the shared SecretStore, one item per key with no
 * account. The waiting calls return the store's answer directly. The *Later calls hand a callback
 * to the store and add failure logging around it. Each load also records, per thread, whether the
 * store was unavailable, which lastLoadWasUnavailable() then reports.
 */
#include "core/KeychainManager.h"

#include "platform/Logging.h"
#include "platform/SecretStore.h"

namespace {
// Per thread, so a load on one thread never changes what lastLoadWasUnavailable() reports on
// another; false until this thread's first load.
thread_local bool t_lastUnavailable = false;

void logFailedSave(const QString &key)
{
    // No status codes here: -1 marks a refused or unavailable store.
    qCWarning(lcKeychain, "Keychain save failed for %s: %d", qUtf8Printable(withoutURLCredentials(key)), -1);
}
} // namespace

KeychainManager &KeychainManager::shared()
{
    static KeychainManager instance;
    return instance;
}

std::optional<QString> KeychainManager::load(const QString &key) const
{
    // There is no older store to migrate from on this platform: one lookup is the whole read.
    const auto result = SecretStore::shared().lookup(key, QString());
    // Set on every load, found or not, so it always describes only this thread's latest load.
    t_lastUnavailable = result.status == SecretStore::Status::Unavailable;
    if (t_lastUnavailable)
        qCWarning(lcKeychain, "Keychain unavailable while reading %s",
                  qUtf8Printable(withoutURLCredentials(key)));
    // A missing value does not say why; lastLoadWasUnavailable() separates an unavailable store
    // from an item that is not there.
    if (!result.found())
        return std::nullopt;
    return result.value;
}

bool KeychainManager::save(const QString &key, const QString &value) const
{
    if (!SecretStore::shared().store(key, QString(), key, value)) {
        logFailedSave(key);
        return false;
    }
    return true;
}

bool KeychainManager::remove(const QString &key) const
{
    return SecretStore::shared().remove(key, QString());
}

void KeychainManager::saveLater(const QString &key, const QString &value, QObject *context,
                                std::function<void(bool)> done) const
{
    SecretStore &store = SecretStore::shared();
    // With no context the store itself holds the callback, so the failure log and done still run
    // for a caller that has no object to give.
    store.storeLater(key, QString(), key, value, context ? context : &store,
                     [key, done = std::move(done)](bool ok) {
                         if (!ok)
                             logFailedSave(key);
                         if (done)
                             done(ok);
                     });
}

void KeychainManager::removeLater(const QString &key, QObject *context, std::function<void(bool)> done) const
{
    SecretStore &store = SecretStore::shared();
    // Wrapped so that an empty done is skipped rather than called.
    store.removeLater(key, QString(), context ? context : &store, [done = std::move(done)](bool ok) {
        if (done)
            done(ok);
    });
}

void KeychainManager::keepLater(const QString &key, const QString &value) const
{
    SecretStore &store = SecretStore::shared();
    // No caller callback here: the store is the context, and a failure only reaches the log.
    store.storeIfUnlockedLater(key, QString(), key, value, &store, [key](bool ok) {
        if (!ok)
            logFailedSave(key);
    });
}

bool KeychainManager::lastLoadWasUnavailable()
{
    return t_lastUnavailable;
}
