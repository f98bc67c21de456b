#include "openclaw/OpenClawSessionQueue.h"

#include "openclaw/OpenClawText.h"

bool OpenClawSessionQueue::feed(const QString &event, const QJsonObject &payload)
{
    const QString runId = payload.value(QLatin1String("runId")).toString();
    const QString session = payload.value(QLatin1String("sessionKey")).toString().toLower();
    if (runId.isEmpty() || session.isEmpty())
        return false;
    const QJsonObject data = payload.value(QLatin1String("data")).toObject();
    const QString phase = payload.value(QLatin1String("stream")).toString() == QLatin1String("lifecycle")
                              ? data.value(QLatin1String("phase")).toString()
                              : QString();
    const QString state =
        event == QLatin1String("chat") ? payload.value(QLatin1String("state")).toString() : QString();
    if (state == QLatin1String("final") &&
        OpenClawText::chatMessageText(payload.value(QLatin1String("message"))).isEmpty() &&
        !m_started.contains(runId)) {
        remember(runId);
        const auto unclaimed = m_unclaimedStart.constFind(session);
        if (unclaimed != m_unclaimedStart.constEnd() && !unclaimed->hasExpired(1000)) {
            m_unclaimedStart.remove(session);
            return false;
        }
        ++m_queued[session];
        return false;
    }
    const bool ends = phase == QLatin1String("end") || !state.isEmpty();
    if (ends) {
        m_lastEnd[session].start();
    } else if (!m_started.contains(runId)) {
        remember(runId);
        const auto lastEnd = m_lastEnd.constFind(session);
        if (m_queued.value(session) > 0)
            --m_queued[session];
        else if (lastEnd != m_lastEnd.constEnd() && !lastEnd->hasExpired(1000))
            m_unclaimedStart[session].start();
    }
    return ends;
}

void OpenClawSessionQueue::remember(const QString &runId)
{
    m_started.insert(runId);
    m_order.append(runId);
    while (m_order.size() > 256)
        m_started.remove(m_order.takeFirst());
}
