#include "openclaw/OpenClawSessionQueue.h"

#include "openclaw/OpenClawText.h"

#include <algorithm>

bool OpenClawSessionQueue::feed(const QString &event, const QJsonObject &payload)
{
    const QString runId = payload.value(QLatin1String("runId")).toString();
    const QString key = payload.value(QLatin1String("sessionKey")).toString();
    if (runId.isEmpty() || key.isEmpty())
        return false;
    const bool chat = event == QLatin1String("chat");
    const QString state = chat ? payload.value(QLatin1String("state")).toString() : QString();
    Session &session = m_sessions[key.toLower()];
    const auto within = [this](const QElapsedTimer &since) {
        return since.isValid() && since.elapsed() < followOnWindow.count();
    };
    const bool seen = m_seen.contains(runId);
    if (state == QLatin1String("final") && !seen &&
        OpenClawText::chatMessageText(payload.value(QLatin1String("message"))).isEmpty()) {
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
    QString phase;
    if (!chat && payload.value(QLatin1String("stream")).toString() == QLatin1String("lifecycle"))
        phase = payload.value(QLatin1String("data")).toObject().value(QLatin1String("phase")).toString();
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
