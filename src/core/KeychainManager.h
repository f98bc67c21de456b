#pragma once

// The system's string secrets (tokens), one secret-store item per key: the key is the item's
// service, with no account. Every call goes to the store (no cache). The waiting calls are for
// threads other than the main one; on it, writes go through the *Later calls.

#include <QString>

#include <functional>
#include <optional>

class QObject;

class KeychainManager
{
public:
    static KeychainManager &shared();

    std::optional<QString> load(const QString &key) const;
    // Replaces the item in one step: a failed save leaves the old value in place.
    bool save(const QString &key, const QString &value) const;
    // `delete` is a C++ keyword. True when no item remains.
    bool remove(const QString &key) const;

    // The same without waiting: `done` (may be empty) runs once, later, on this thread, unless
    // `context` (none: the store's own) has gone.
    // A write may ask the person to unlock: for the person's own actions.
    void saveLater(const QString &key, const QString &value, QObject *context,
                   std::function<void(bool)> done) const;
    void removeLater(const QString &key, QObject *context, std::function<void(bool)> done) const;
    // The bridge's own copy of a value it has elsewhere too: stored when the keyring is unlocked,
    // never asking anyone; a failure is only logged.
    void keepLater(const QString &key, const QString &value) const;

    // True when the last load of this thread failed because the store was unavailable, not because
    // the item is missing.
    static bool lastLoadWasUnavailable();
};
