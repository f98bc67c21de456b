/*
 * Picks the store the app shares and gives every store its deferred calls: each *Later call does
 * the blocking work at once, in the caller's order, and only queues the delivery of the result.
 * The defaults here make storeIfUnlocked a plain store and watchItem report that no watching is
 * possible, for stores that do not override them.
 */
#include "platform/SecretStore.h"

#include "platform/LibsecretStore.h"

#include <QPointer>

namespace {
// Set only by setSharedForTesting; null means the libsecret store.
SecretStore *g_override = nullptr;

// Hands `result` to `done` from this store's event loop: the store's end cancels it, and so does the
// context's. The work itself is done now, so that calls keep their order.
template <typename Result, typename Done>
void later(SecretStore *store, QObject *context, Result result, Done done)
{
    // The store is the receiver, so Qt drops the queued call if the store is destroyed first, and
    // runs it on the store's thread.
    QMetaObject::invokeMethod(
        store,
        [context = QPointer<QObject>(context), result = std::move(result), done = std::move(done)] {
            // The context is checked when the call runs, not when it was queued.
            if (context)
                done(result);
        },
        Qt::QueuedConnection);
}
} // namespace

SecretStore &SecretStore::shared()
{
    if (g_override)
        return *g_override;
    // Made on the first call that finds no override, and kept until the program ends.
    static LibsecretStore store;
    return store;
}

void SecretStore::setSharedForTesting(SecretStore *store)
{
    g_override = store;
}

void SecretStore::lookupLater(const QString &service, const QString &account, QObject *context,
                              std::function<void(Lookup)> done)
{
    later(this, context, lookup(service, account), std::move(done));
}

void SecretStore::storeLater(const QString &service, const QString &account, const QString &label,
                             const QString &value, QObject *context, std::function<void(bool)> done)
{
    later(this, context, store(service, account, label, value), std::move(done));
}

void SecretStore::storeIfUnlockedLater(const QString &service, const QString &account, const QString &label,
                                       const QString &value, QObject *context, std::function<void(bool)> done)
{
    later(this, context, storeIfUnlocked(service, account, label, value), std::move(done));
}

bool SecretStore::storeIfUnlocked(const QString &service, const QString &account, const QString &label,
                                  const QString &value)
{
    return store(service, account, label, value);
}

void SecretStore::removeLater(const QString &service, const QString &account, QObject *context,
                              std::function<void(bool)> done)
{
    later(this, context, remove(service, account), std::move(done));
}

bool SecretStore::watchItem(const QString &, const QString &, QObject *, std::function<void()>)
{
    // Never watches; a store that can tell of outside changes overrides this.
    return false;
}
