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
    // Asks the service without blocking where the event loop runs GLib's main context (Qt's usual
    // one on Linux); elsewhere as the base class does. A locked collection reads as NotFound here.
    void lookupLater(const QString &service, const QString &account, QObject *context,
                     std::function<void(Lookup)> done) override;
    // Through the Secret Service's signals on the session bus.
    bool watchChanges(QObject *context, std::function<void()> changed) override;
};
