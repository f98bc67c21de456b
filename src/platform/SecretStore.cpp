#include "platform/SecretStore.h"

#include "platform/LibsecretStore.h"

#include <QTimer>

namespace {
SecretStore *g_override = nullptr;
}

SecretStore &SecretStore::shared()
{
    if (g_override)
        return *g_override;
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
    QTimer::singleShot(0, context,
                       [this, service, account, done = std::move(done)] { done(lookup(service, account)); });
}

bool SecretStore::watchItem(const QString &, const QString &, QObject *, std::function<void()>)
{
    return false;
}
