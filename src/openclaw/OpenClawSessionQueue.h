#pragma once
// How many messages each session has queued and not started yet, as far as one operator connection
// can tell: a busy session answers a queued message with an empty "chat" final, and starts a run
// (with a fresh id) for the next one when the current run ends. A turn that collects several
// messages starts one run for all. Where the link cannot tell, the count is unknown: a run whose
// start it did not see (it began before the sign-in, and messages may have queued behind it). A run
// that starts with nothing counted right after another's end, with an empty final just after it,
// leaves the count unsure by one: that final may be its own message's or one queued behind it. A
// session that falls quiet (its runs ended and none started for a while) with nothing counted has
// no queue left: its count is known again. One that falls quiet with messages counted may still
// start them (late) or never: its count is unknown until it falls quiet again.

#include "openclaw/OpenClawRunEvent.h"
#include "openclaw/RecentRunIds.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <optional>

class OpenClawSessionQueue
{
public:
    // One "agent" or "chat" event. True when no run is under way on its session after it (the
    // session falls quiet unless another event follows soon).
    bool feed(const OpenClawRunEvent &event);
    // No run started on the session for a while after its last one ended.
    void quiet(const QString &sessionKey);
    // This link's own message (its idempotency key) was tied to the runs given: where its empty final
    // left the count unsure, that settles it.
    void settled(const QString &sessionKey, const QString &messageKey, const QSet<QString> &runs);
    // Signed in again: the sessions' runs and queues in between were not seen. A run seen before
    // and still under way is one whose start this sign-in did not see.
    void clear()
    {
        m_sessions.clear();
        m_seen = {};
    }
    // Between `most - unsure` and `most` messages queued.
    struct Count
    {
        int most = 0;
        int unsure = 0;
    };
    // None when the link cannot know.
    std::optional<Count> queued(const QString &sessionKey) const;
    // The number of the session's latest event, of all the link has seen: unchanged while the
    // session has no events.
    quint64 lastEvent(const QString &sessionKey) const;

    // How soon after a run's end the gateway starts the next one from its queue, and a queued
    // message's empty final follows a run that started for it.
    std::chrono::milliseconds followOnWindow{1000};

private:
    struct Session
    {
        int queued = 0;
        int unsure = 0; // of them, those that may be running already
        bool known = true;
        QSet<QString> live;           // runs under way
        QElapsedTimer lastEnd;        // of a run
        QElapsedTimer unclaimedStart; // a run that started right after an end with nothing counted
        QString unclaimedRun;
        QHash<QString, QString> unsureFinals; // message key → the run that started just before its final
        quint64 lastEvent = 0;
    };
    QHash<QString, Session> m_sessions; // by session key, lower case
    RecentRunIds m_seen;                // runs seen starting or under way, and queued messages
    quint64 m_events = 0;               // never reset, so that a number is never seen twice
};
