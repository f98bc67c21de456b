#include "platform/SecretStore.h"

#include "platform/LibsecretStore.h"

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
