#include "openclaw/OpenClawSessionRuns.h"

void OpenClawSessionRuns::feed(const OpenClawRunEvent &event)
{
    const QString &runId = event.runId;
    if (runId.isEmpty() || m_ended.contains(runId))
        return;
    const bool ends = (event.chat && !event.state.isEmpty() && event.state != QLatin1String("delta")) ||
                      event.phase == QLatin1String("end") || event.phase == QLatin1String("error");
    if (!ends) {
        if (!event.session.isEmpty())
            m_live.insert(runId, event.session);
        return;
    }
    // Late events may lack the session key: the run's own start named it.
    // A run the gateway retries after a lifecycle error goes on under the same id.
    end(runId, event.session.isEmpty() ? m_live.value(runId) : event.session,
        event.phase != QLatin1String("error"));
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
        m_lastEnd[session].start();
        m_lastEndedRun.insert(session, runId);
    }
    if (final)
        m_ended.insert(runId);
}

bool OpenClawSessionRuns::busy(const QString &sessionKey) const
{
    const QString session = sessionKey.toLower();
    for (auto it = m_live.cbegin(); it != m_live.cend(); ++it) {
        if (it.value() == session)
            return true;
    }
    return false;
}

std::optional<std::chrono::milliseconds> OpenClawSessionRuns::sinceLastEnd(const QString &sessionKey) const
{
    const auto it = m_lastEnd.constFind(sessionKey.toLower());
    if (it == m_lastEnd.constEnd())
        return std::nullopt;
    return std::chrono::milliseconds(it->elapsed());
}
