#pragma once
// Which sessions have a run under way, as far as one operator connection can tell: every run's
// events reach every connection. A run counts from its first event seen, or from the link's own send
// under its id, to its end (a "chat" final, error or abort, a "lifecycle" end); an ended run is
// remembered, so that a late event of it does not count it again. A "chat" final for a run never
// seen (a command's reply) is no run under way. A sign-in changes nothing by itself: a run counted
// before it ends unseen only when the gateway says so (endedUnseen) or is a new process (forgetAll).
// A message of the link's own that the gateway queued keeps its session busy until the run that takes
// it may have begun: a message sent before then would only queue behind it and get the busy text. The
// gateway queues only behind a run it has begun, and may announce that run seconds later: the link
// waits for one more run first seen after the queued final when one was under way as it came, two
// when none was; and no longer than a given time without a run under way, in case the run that took
// it began before that final or never comes.

#include "openclaw/OpenClawRunEvent.h"
#include "openclaw/RecentRunIds.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

class OpenClawSessionRuns
{
public:
    void feed(const OpenClawRunEvent &event);
    // The link sent a message under `runId`: the gateway runs it at once under that id, or queues it
    // with a "chat" final under it.
    void sent(const QString &runId, const QString &sessionKey);
    // No run under that id after all: the send was refused, or the gateway named another.
    void withdrawn(const QString &runId) { m_live.remove(runId); }
    // The gateway says the run has ended, with none of its end seen.
    void endedUnseen(const QString &runId);
    // The gateway queued the link's message on the session instead of running it.
    void queued(const QString &sessionKey, std::chrono::milliseconds runStartWait);
    // While the session is held only by a queued message of the link's, with no run under way: how
    // long it may still be held.
    std::optional<std::chrono::milliseconds> queuedWaitLeft(const QString &sessionKey) const;
    // The gateway is a process that knows none of the runs counted, or the link cannot tell what
    // became of a queued message (a sign-in): sending again is left to the runs seen.
    void forgetAll() { m_live.clear(); }
    void forgetQueued() { m_queuedAhead.clear(); }
    QList<QString> underWay() const { return m_live.keys(); }
    // `sessionKey` in any case.
    bool busy(const QString &sessionKey) const;
    // The run that ended last on the session, if any was seen to end.
    QString lastEnded(const QString &sessionKey) const { return m_lastEndedRun.value(sessionKey.toLower()); }
    // Since the session's last run ended; none when none was seen to end.
    std::optional<std::chrono::milliseconds> sinceLastEnd(const QString &sessionKey) const;

private:
    void end(const QString &runId, const QString &session, bool final);

    QHash<QString, QString> m_live;          // run id → its session key, lower case
    QHash<QString, QElapsedTimer> m_lastEnd; // by session key, lower case
    QHash<QString, QString> m_lastEndedRun;  // by session key, lower case
    struct QueuedAhead
    {
        int runs = 0;                     // to see begin before the queued message may have
        std::chrono::milliseconds wait{}; // without a run under way
        QElapsedTimer quiet;              // since the mark, or the session's last run end after it
    };
    QHash<QString, QueuedAhead> m_queuedAhead; // by session key, lower case
    bool liveOn(const QString &session) const;
    RecentRunIds m_ended;
};
