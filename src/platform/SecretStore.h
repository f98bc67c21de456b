#pragma once

// Generic-password items keyed by (service, account): the desktop's Secret Service in the app, an
// in-memory twin in unit tests. An unavailable store (no session bus, no Secret Service, a locked
// item, a service that does not answer) is told apart from a missing item. Reading never asks the
// person to unlock anything, and never starts a Secret Service that is not running.

#include <QObject>
#include <QString>

#include <functional>

class SecretStore : public QObject
{
    Q_OBJECT
public:
    enum class Status { Found, NotFound, Unavailable };
    struct Lookup
    {
        Status status = Status::NotFound;
        QString value;
        bool found() const { return status == Status::Found; }
    };

    virtual Lookup lookup(const QString &service, const QString &account) = 0;
    // Replaces an existing item in one step; on failure the old value stays.
    virtual bool store(const QString &service, const QString &account, const QString &label,
                       const QString &value) = 0;
    // As store, but false rather than ask the person anything (a locked keyring).
    virtual bool storeIfUnlocked(const QString &service, const QString &account, const QString &label,
                                 const QString &value);
    // True when no item remains (a missing item counts as removed).
    virtual bool remove(const QString &service, const QString &account) = 0;

    // The same without waiting for the store: `done` runs once, later, on this store's thread, unless
    // `context` or the store has gone by then.
    virtual void lookupLater(const QString &service, const QString &account, QObject *context,
                             std::function<void(Lookup)> done);
    virtual void storeLater(const QString &service, const QString &account, const QString &label,
                            const QString &value, QObject *context, std::function<void(bool)> done);
    // As storeLater, but fails rather than ask the person anything (to unlock a locked keyring): for
    // the bridge's own writes, which no action of the person's asked for.
    virtual void storeIfUnlockedLater(const QString &service, const QString &account, const QString &label,
                                      const QString &value, QObject *context, std::function<void(bool)> done);
    virtual void removeLater(const QString &service, const QString &account, QObject *context,
                             std::function<void(bool)> done);
    // Runs `changed` on the calling thread, until `context` or the store goes, whenever the item
    // (service, account) may have been added, changed, removed, locked or unlocked, by this process
    // or another, and whenever the store may answer otherwise than before (a new provider, one that
    // has gone). False when the store cannot tell of changes made elsewhere: then only reading again
    // shows them.
    virtual bool watchItem(const QString &service, const QString &account, QObject *context,
                           std::function<void()> changed);

    // The libsecret store, unless a test installed another.
    static SecretStore &shared();
    static void setSharedForTesting(SecretStore *store);
};
