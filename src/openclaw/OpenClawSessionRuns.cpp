#include "openclaw/OpenClawSessionRuns.h"

#include <algorithm>

void OpenClawSessionRuns::feed(const OpenClawRunEvent &event)
{
    const QString &runId = event.runId;
    if (runId.isEmpty() || m_ended.contains(runId))
        return;
    const bool ends = (event.chat && !event.state.isEmpty() && event.state != QLatin1String("delta")) ||
                      event.phase == QLatin1String("end") || event.phase == QLatin1String("error");
    if (!ends) {
        if (!event.session.isEmpty() && !m_live.contains(runId)) {
            m_live.insert(runId, event.session);
            // The run that takes the queued message, or one the gateway ran before it: busy() holds
            // on while it is under way; a send that still meets a queue gets the busy text, never
            // another's answer.
            if (const auto it = m_queuedAhead.find(event.session);
                it != m_queuedAhead.end() && --it->runs <= 0)
                m_queuedAhead.erase(it);
        }
        return;
    }
    // A reply for a run never seen is a command's: it may have emptied the queue ("/new"), and the
    // link cannot tell.
    if (!m_live.contains(runId))
        m_queuedAhead.remove(event.session);
    // Late events may lack the session key: the run's own start named it.
    // A run the gateway retries after a lifecycle error goes on under the same id.
    end(runId, event.session.isEmpty() ? m_live.value(runId) : event.session,
        event.phase != QLatin1String("error"));
}

void OpenClawSessionRuns::queued(const QString &sessionKey, std::chrono::milliseconds runStartWait)
{
    const QString session = sessionKey.toLower();
    QueuedAhead &ahead = m_queuedAhead[session];
    ahead.runs = std::max(ahead.runs, liveOn(session) ? 1 : 2);
    ahead.wait = runStartWait;
    ahead.quiet.start();
}

void OpenClawSessionRuns::sent(const QString &runId, const QString &sessionKey)
{
    if (!m_ended.contains(runId))
        m_live.insert(runId, sessionKey.toLower());
}

void OpenClawSessionRuns::endedUnseen(const QString &runId)
{
    if (m_live.contains(runId))
        end(runId, m_live.value(runId), true);
}

void OpenClawSessionRuns::end(const QString &runId, const QString &session, bool final)
{
    m_live.remove(runId);
    if (!session.isEmpty()) {
        if (const auto it = m_queuedAhead.find(session); it != m_queuedAhead.end())
            it->quiet.start();
        m_lastEnd[session].start();
        m_lastEndedRun.insert(session, runId);
    }
    if (final)
        m_ended.insert(runId);
}

bool OpenClawSessionRuns::liveOn(const QString &session) const
{
    for (auto it = m_live.cbegin(); it != m_live.cend(); ++it) {
        if (it.value() == session)
            return true;
    }
    return false;
}

bool OpenClawSessionRuns::busy(const QString &sessionKey) const
{
    const QString session = sessionKey.toLower();
    return liveOn(session) || queuedWaitLeft(session).has_value();
}

std::optional<std::chrono::milliseconds> OpenClawSessionRuns::queuedWaitLeft(const QString &sessionKey) const
{
    const QString session = sessionKey.toLower();
    const auto it = m_queuedAhead.constFind(session);
    if (it == m_queuedAhead.cend() || liveOn(session))
        return std::nullopt;
    const auto left = it->wait - std::chrono::milliseconds(it->quiet.elapsed());
    return left > std::chrono::milliseconds(0) ? std::optional(left) : std::nullopt;
}

std::optional<std::chrono::milliseconds> OpenClawSessionRuns::sinceLastEnd(const QString &sessionKey) const
{
    const auto it = m_lastEnd.constFind(sessionKey.toLower());
    if (it == m_lastEnd.constEnd())
        return std::nullopt;
    return std::chrono::milliseconds(it->elapsed());
}
