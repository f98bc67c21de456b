#pragma once

// The Secret Service through libsecret, schema "chat.olvara.bridge.Secret" with the string
// attributes "service" and "account", so `secret-tool lookup service <s> account <a>` sees the same items.

#include "platform/SecretStore.h"

class LibsecretStore : public SecretStore
{
public:
    Lookup lookup(const QString &service, const QString &account) override;
    bool store(const QString &service, const QString &account, const QString &label,
               const QString &value) override;
    bool remove(const QString &service, const QString &account) override;
};
