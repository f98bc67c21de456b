#pragma once

#include "platform/MemorySecretStore.h"

#include <QList>
#include <QPointer>

#include <functional>

// Counts what reaches the store, tells of changes as a store with change signals does (or, with
// `tells` false, as one that cannot), and holds the answers of background reads until told to give
// them, each with what the store held when the read was asked for; with `holdWrites`, background
// writes wait until told how they end (a keyring that does not answer, or asks the person first).
class ScriptedSecretStore : public MemorySecretStore
{
public:
    bool tells = true;
    bool holdAnswers = false;
    bool holdWrites = false;
    int lookups = 0;
    int backgroundReads = 0;
    std::function<void()> changed;

    Lookup lookup(const QString &service, const QString &account) override
    {
        ++lookups;
        return MemorySecretStore::lookup(service, account);
    }
    void lookupLater(const QString &service, const QString &account, QObject *context,
                     std::function<void(Lookup)> done) override
    {
        ++backgroundReads;
        if (!holdAnswers) {
            MemorySecretStore::lookupLater(service, account, context, std::move(done));
            return;
        }
        const Lookup now = MemorySecretStore::lookup(service, account);
        m_answers << [context = QPointer<QObject>(context), done = std::move(done), now] {
            if (context)
                done(now);
        };
    }
    bool watchItem(const QString &, const QString &, QObject *, std::function<void()> onChange) override
    {
        changed = std::move(onChange);
        return tells;
    }
    void storeLater(const QString &service, const QString &account, const QString &label,
                    const QString &value, QObject *context, std::function<void(bool)> done) override
    {
        if (!holdWrites) {
            MemorySecretStore::storeLater(service, account, label, value, context, std::move(done));
            return;
        }
        m_writes << [this, service, account, label, value, context = QPointer<QObject>(context),
                     done = std::move(done)](bool ok) {
            if (ok)
                store(service, account, label, value);
            if (context)
                done(ok);
        };
    }
    int unanswered() const { return int(m_answers.size()); }
    void answer() { m_answers.takeFirst()(); }
    int pendingWrites() const { return int(m_writes.size()); }
    void finishWrite(bool ok) { m_writes.takeFirst()(ok); }

private:
    QList<std::function<void()>> m_answers;
    QList<std::function<void(bool)>> m_writes;
};
