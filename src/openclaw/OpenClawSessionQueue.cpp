#include "openclaw/OpenClawSessionQueue.h"

#include "openclaw/OpenClawText.h"

#include <algorithm>

bool OpenClawSessionQueue::feed(const OpenClawRunEvent &event)
{
    if (event.sessionKey.isEmpty())
        return false;
    Session &session = m_sessions[event.session];
    session.lastEvent = ++m_events;
    const QString &runId = event.runId;
    if (runId.isEmpty())
        return false;
    const QString &state = event.state;
    const auto within = [this](const QElapsedTimer &since) {
        return since.isValid() && since.elapsed() < followOnWindow.count();
    };
    const bool seen = m_seen.contains(runId);
    if (state == QLatin1String("final") && !seen &&
        OpenClawText::chatMessageText(event.payload.value(QLatin1String("message"))).isEmpty()) {
        // A message the session queued.
        m_seen.insert(runId);
        if (within(session.unclaimedStart)) {
            ++session.unsure;
            session.unsureFinals.insert(runId, session.unclaimedRun);
            session.unclaimedStart.invalidate();
        }
        ++session.queued;
        return session.live.isEmpty();
    }
    const QString phase = event.chat ? QString() : event.phase;
    // A delta is no end: the model may pause long after one.
    const bool ends = (!state.isEmpty() && state != QLatin1String("delta")) ||
                      phase == QLatin1String("end") || phase == QLatin1String("error");
    if (!seen) {
        m_seen.insert(runId);
        if (phase != QLatin1String("start")) {
            // Under way before the link saw it: what queued behind it is not known.
            session.known = false;
        } else if (session.queued > 0) {
            --session.queued;
            session.unsure = std::min(session.unsure, session.queued);
        } else if (within(session.lastEnd)) {
            session.unclaimedStart.start();
            session.unclaimedRun = runId;
        }
        if (!ends)
            session.live.insert(runId);
    }
    if (ends) {
        session.live.remove(runId);
        session.lastEnd.start();
    }
    return session.live.isEmpty();
}

void OpenClawSessionQueue::quiet(const QString &sessionKey)
{
    Session &session = m_sessions[sessionKey.toLower()];
    if (!session.live.isEmpty())
        return;
    // Messages counted and not started may never start (dropped) or start late (a queue debounce, a
    // slow gateway): nothing says which, so the count is known again only at the next quiet.
    session.known = session.queued == 0;
    session.queued = 0;
    session.unsure = 0;
    session.unsureFinals.clear();
    session.lastEnd.invalidate();
    session.unclaimedStart.invalidate();
}

void OpenClawSessionQueue::settled(const QString &sessionKey, const QString &messageKey,
                                   const QSet<QString> &runs)
{
    const auto it = m_sessions.find(sessionKey.toLower());
    if (it == m_sessions.end())
        return;
    const QString startedJustBefore = it->unsureFinals.take(messageKey);
    if (startedJustBefore.isEmpty() || it->unsure == 0)
        return;
    --it->unsure;
    // Its run was the one that started just before its final: it had left the queue already.
    if (runs.contains(startedJustBefore))
        it->queued = std::max(0, it->queued - 1);
}

std::optional<OpenClawSessionQueue::Count> OpenClawSessionQueue::queued(const QString &sessionKey) const
{
    const auto it = m_sessions.constFind(sessionKey.toLower());
    if (it == m_sessions.constEnd())
        return Count{};
    if (!it->known)
        return std::nullopt;
    return Count{it->queued, it->unsure};
}

quint64 OpenClawSessionQueue::lastEvent(const QString &sessionKey) const
{
    const auto it = m_sessions.constFind(sessionKey.toLower());
    return it == m_sessions.constEnd() ? 0 : it->lastEvent;
}
