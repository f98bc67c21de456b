#pragma once

// The Secret Service through libsecret, schema "chat.olvara.bridge.Secret" with the string
// attributes "service" and "account", so `secret-tool lookup service <s> account <a>` sees the same items.
// Reads never unlock: a locked item reads as Unavailable, and no prompt is raised on a read's behalf.
// Whichever daemon owns the Secret Service's name now is the one asked.

#include "platform/SecretStore.h"

class LibsecretStore : public SecretStore
{
public:
    Lookup lookup(const QString &service, const QString &account) override;
    bool store(const QString &service, const QString &account, const QString &label,
               const QString &value) override;
    bool remove(const QString &service, const QString &account) override;
    // Asks the service without blocking where the event loop runs GLib's main context (Qt's usual
    // one on Linux); elsewhere as the base class does.
    void lookupLater(const QString &service, const QString &account, QObject *context,
                     std::function<void(Lookup)> done) override;
    // Through the Secret Service's signals on the session bus, from its current owner only.
    bool watchItem(const QString &service, const QString &account, QObject *context,
                   std::function<void()> changed) override;

    // Drops libsecret's shared connection to the service (and with it the session opened with the
    // daemon of its time): the next call opens one with whichever daemon owns the name then.
    static void forgetService();
};
