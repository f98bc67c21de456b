#pragma once

// The Secret Service, schema "chat.olvara.bridge.Secret" with the string attributes "service" and
// "account", so `secret-tool lookup service <s> account <a>` sees the same items.
// Reads go to the name's current owner over D-Bus, never start a provider that is not running and
// never unlock: a locked item, no provider, or one that does not answer within readTimeout read as
// Unavailable (and a provider that did not answer is not waited on again until it answers or the name
// changes hands; whoever follows an item is told when it answers again, so that a late answer is
// read again). Writes go through libsecret on a thread of their own, one after the other; they may
// start a provider and ask the person to unlock, as they come from the person's own actions (a
// provider known not to answer is not waited on for them), except storeIfUnlockedLater's, which
// fail against a locked keyring instead. Until a queued write is answered, this store reads the item
// as that write leaves it: what the process asked for last, not what the keyring still holds.

#include "platform/SecretStore.h"

#include <QHash>
#include <QPair>

#include <chrono>
#include <optional>

class LibsecretStore : public SecretStore
{
    Q_OBJECT
public:
    // How long a read (each call of one in the background) may take before it counts as unavailable,
    // and how long a caller waits for a write.
    std::chrono::milliseconds readTimeout{3000};
    // Long enough for the person to answer an unlock prompt that the write raised.
    std::chrono::milliseconds writeTimeout{60000};
    // How long one call asking a silent provider whether it answers again may wait.
    std::chrono::milliseconds probeTimeout{25000};

    Lookup lookup(const QString &service, const QString &account) override;
    bool store(const QString &service, const QString &account, const QString &label,
               const QString &value) override;
    bool remove(const QString &service, const QString &account) override;
    void lookupLater(const QString &service, const QString &account, QObject *context,
                     std::function<void(Lookup)> done) override;
    void storeLater(const QString &service, const QString &account, const QString &label,
                    const QString &value, QObject *context, std::function<void(bool)> done) override;
    void removeLater(const QString &service, const QString &account, QObject *context,
                     std::function<void(bool)> done) override;
    void storeIfUnlockedLater(const QString &service, const QString &account, const QString &label,
                              const QString &value, QObject *context,
                              std::function<void(bool)> done) override;
    // Through the Secret Service's signals on the session bus, from its current owner only.
    bool watchItem(const QString &service, const QString &account, QObject *context,
                   std::function<void()> changed) override;

    // Asks `owner`, which let a read wait out its time, until it answers; then answersAgain().
    void probe(const QString &owner);

Q_SIGNALS:
    void answersAgain();

private:
    using Item = QPair<QString, QString>; // service, account
    struct PendingWrite
    {
        quint64 number = 0;
        std::optional<QString> value; // none for a removal
    };
    QString m_probing;
    QHash<Item, PendingWrite> m_pending; // the last queued write of each item, until answered
    quint64 m_writes = 0;
    std::optional<Lookup> pendingLookup(const Item &item) const;
    void runWrite(const Item &item, std::optional<QString> value, std::function<bool()> write,
                  QObject *context, std::function<void(bool)> done);
    bool waitForWrite(const Item &item, std::function<bool()> write);
};
