#pragma once
// What one operator connection can tell of each session's queue on the gateway. A busy session
// queues a message (its "chat" final comes at once, without text and without a run) and answers it
// later in a follow-up run with a fresh run id; nothing in that run's events names the message it
// answers. So the link counts: the messages queued on a session whose follow-up run has not started
// yet stand ahead of the next one queued. The gateway collects consecutive queued messages of one
// client into one follow-up run, and a queued message does not say who sent it, so a count is sure
// only while at most one other client's message waits.

#include "openclaw/RecentRunIds.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class OpenClawSessionQueue
{
public:
    // An idempotency key of this link's own messages.
    void markOwn(const QString &runId);
    // After a sign-in: what was queued meanwhile is unknown, unless the gateway announced a restart
    // (it works through its queued runs before it closes).
    void reset(bool queuesEmpty);
    // Every "agent", "chat", "assistant" and "lifecycle" event the link receives.
    void observe(const QString &event, const QJsonObject &payload);
    // How many follow-up runs start on `sessionKey` before the one that answers a message queued
    // there now; none when that cannot be known (the session was not watched since it was idle,
    // several messages wait, or one of them is this link's own and may share its run).
    std::optional<int> runsAhead(const QString &sessionKey) const;

private:
    struct Waiting
    {
        QString runId;
        bool own = false;
    };
    struct Session
    {
        bool watched = false; // one of our messages ran at once here since the sign-in
        QList<Waiting> waiting;
    };

    QHash<QString, Session> m_sessions; // by lower-case session key
    bool m_queuesEmpty = false;         // at the last sign-in
    RecentRunIds m_own;
    RecentRunIds m_runs; // runs seen with events of their own
};
