#pragma once

// The system's string secrets (tokens), one secret-store item per key: the key is the item's
// service, with no account. Any thread; every call goes to the store (no cache).

#include <QString>

#include <optional>

class KeychainManager
{
public:
    static KeychainManager &shared();

    std::optional<QString> load(const QString &key) const;
    // Replaces the item in one step: a failed save leaves the old value in place.
    bool save(const QString &key, const QString &value) const;
    // `delete` is a C++ keyword. True when no item remains.
    bool remove(const QString &key) const;

    // True when the last load of this thread failed because the store was unavailable, not because
    // the item is missing.
    static bool lastLoadWasUnavailable();
};
