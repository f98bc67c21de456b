/*
 * Keeps items in a hash keyed by (service, account), every member guarded by one mutex, with three
 * switches that play a failing store: unavailable fails every call, locked makes lookups answer
 * Unavailable and storeIfUnlocked refuse, and failing writes make store refuse while reads and
 * removals go on.
 */
#include "platform/MemorySecretStore.h"

#include <QMutexLocker>

SecretStore::Lookup MemorySecretStore::lookup(const QString &service, const QString &account)
{
    QMutexLocker lock(&m_mutex);
    // A locked store answers Unavailable, not NotFound, even for an item it holds.
    if (m_unavailable || m_locked)
        return {Status::Unavailable, {}};
    const auto it = m_items.constFind({service, account});
    if (it == m_items.cend())
        return {Status::NotFound, {}};
    return {Status::Found, *it};
}

bool MemorySecretStore::store(const QString &service, const QString &account, const QString &,
                              const QString &value)
{
    QMutexLocker lock(&m_mutex);
    if (m_unavailable || m_failWrites)
        return false;
    // Replaces any value already held under the pair; the label is not kept.
    m_items.insert({service, account}, value);
    return true;
}

bool MemorySecretStore::storeIfUnlocked(const QString &service, const QString &account, const QString &label,
                                        const QString &value)
{
    {
        QMutexLocker lock(&m_mutex);
        // The lock is let go before store() takes the same mutex again, as a QMutex cannot be
        // locked twice by one thread.
        if (m_locked)
            return false;
    }
    return store(service, account, label, value);
}

bool MemorySecretStore::remove(const QString &service, const QString &account)
{
    QMutexLocker lock(&m_mutex);
    if (m_unavailable)
        return false;
    // Removing a pair not held still returns true; neither the locked nor the failing-writes
    // switch stops a removal.
    m_items.remove({service, account});
    return true;
}

void MemorySecretStore::setUnavailable(bool unavailable)
{
    QMutexLocker lock(&m_mutex);
    m_unavailable = unavailable;
}

void MemorySecretStore::setLocked(bool locked)
{
    QMutexLocker lock(&m_mutex);
    m_locked = locked;
}

void MemorySecretStore::setFailWrites(bool fail)
{
    QMutexLocker lock(&m_mutex);
    m_failWrites = fail;
}

int MemorySecretStore::itemCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_items.size());
}

void MemorySecretStore::clear()
{
    QMutexLocker lock(&m_mutex);
    m_items.clear();
}
