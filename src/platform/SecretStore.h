#pragma once

// Generic-password items keyed by (service, account): the desktop's Secret Service in the app, an
// in-memory twin in unit tests. An unavailable store (no session bus, no Secret Service, a locked
// item) is told apart from a missing item. Reading never asks the person to unlock anything.

#include <QString>

#include <functional>

class QObject;

class SecretStore
{
public:
    enum class Status { Found, NotFound, Unavailable };
    struct Lookup
    {
        Status status = Status::NotFound;
        QString value;
        bool found() const { return status == Status::Found; }
    };

    virtual ~SecretStore() = default;

    virtual Lookup lookup(const QString &service, const QString &account) = 0;
    // Replaces an existing item in one step; on failure the old value stays.
    virtual bool store(const QString &service, const QString &account, const QString &label,
                       const QString &value) = 0;
    // True when no item remains (a missing item counts as removed).
    virtual bool remove(const QString &service, const QString &account) = 0;

    // lookup() without waiting for the store: `done` runs once, later, on the calling thread, unless
    // `context` has gone by then.
    virtual void lookupLater(const QString &service, const QString &account, QObject *context,
                             std::function<void(Lookup)> done);
    // Runs `changed` on the calling thread, until `context` goes, whenever the item (service, account)
    // may have been added, changed, removed, locked or unlocked, by this process or another. False
    // when the store cannot tell of changes made elsewhere: then only reading again shows them.
    virtual bool watchItem(const QString &service, const QString &account, QObject *context,
                           std::function<void()> changed);

    // The libsecret store, unless a test installed another.
    static SecretStore &shared();
    static void setSharedForTesting(SecretStore *store);
};
