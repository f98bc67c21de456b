#pragma once

#include "platform/MemorySecretStore.h"

#include <QList>
#include <QPointer>

#include <functional>

// Counts what reaches the store, tells of changes as a store with change signals does (or, with
// `tells` false, as one that cannot), and holds the answers of background reads until told to give
// them, each with what the store held when the read was asked for.
class ScriptedSecretStore : public MemorySecretStore
{
public:
    bool tells = true;
    bool holdAnswers = false;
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
    int unanswered() const { return int(m_answers.size()); }
    void answer() { m_answers.takeFirst()(); }

private:
    QList<std::function<void()>> m_answers;
};
