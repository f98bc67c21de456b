#pragma once

// The in-memory twin of the secret store for unit tests; it can play an unavailable store.

#include "platform/SecretStore.h"

#include <QHash>
#include <QMutex>
#include <QPair>

class MemorySecretStore : public SecretStore
{
public:
    Lookup lookup(const QString &service, const QString &account) override;
    bool store(const QString &service, const QString &account, const QString &label,
               const QString &value) override;
    bool storeIfUnlocked(const QString &service, const QString &account, const QString &label,
                         const QString &value) override;
    bool remove(const QString &service, const QString &account) override;

    void setUnavailable(bool unavailable);
    // Reads find nothing readable while writes still go through, as a locked keyring that the
    // person unlocks when a write asks them to.
    void setLocked(bool locked);
    // Makes the next stores fail (as a store that refuses writes would).
    void setFailWrites(bool fail);
    int itemCount() const;
    void clear();

private:
    mutable QMutex m_mutex;
    QHash<QPair<QString, QString>, QString> m_items;
    bool m_unavailable = false;
    bool m_locked = false;
    bool m_failWrites = false;
};
