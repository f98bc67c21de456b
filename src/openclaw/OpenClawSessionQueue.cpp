#include "openclaw/OpenClawSessionQueue.h"

#include "openclaw/OpenClawText.h"
#include "platform/Logging.h"

void OpenClawSessionQueue::markOwn(const QString &runId)
{
    m_own.insert(runId);
}

void OpenClawSessionQueue::reset(bool queuesEmpty)
{
    m_sessions.clear();
    m_queuesEmpty = queuesEmpty;
}

void OpenClawSessionQueue::observe(const QString &event, const QJsonObject &payload)
{
    const QString runId = payload.value(QStringLiteral("runId")).toString();
    const QString sessionKey = payload.value(QStringLiteral("sessionKey")).toString().toLower();
    if (runId.isEmpty() || m_runs.contains(runId))
        return;
    const bool chat = event == QLatin1String("chat");
    const QString chatState = payload.value(QStringLiteral("state")).toString();
    const bool queuedFinal = chat && chatState == QLatin1String("final") &&
                             OpenClawText::chatMessageText(payload.value(QLatin1String("message"))).isEmpty();
    // Only agent events and streamed pieces tell of a run; a final with text or an error for a
    // message that never ran (a command's reply, a refused send) does not.
    if (chat && !queuedFinal && chatState != QLatin1String("delta"))
        return;
    if (sessionKey.isEmpty()) {
        // Late events of a run lack the session key; a run is placed by its first event.
        if (!queuedFinal)
            m_runs.insert(runId);
        return;
    }
    if (!m_sessions.contains(sessionKey))
        m_sessions.insert(sessionKey, Session{m_queuesEmpty, {}});
    Session &session = m_sessions[sessionKey];
    const auto waitingIndex = [&session, &runId]() {
        for (qsizetype i = 0; i < session.waiting.size(); ++i) {
            if (session.waiting.at(i).runId == runId)
                return i;
        }
        return qsizetype(-1);
    };
    if (queuedFinal) {
        // A final without text for a message that never ran: the session queued it.
        if (waitingIndex() < 0) {
            session.waiting.append({runId, m_own.contains(runId)});
            qCDebug(lcOCWS, "Session %s: %ld message(s) queued", qUtf8Printable(sessionKey),
                    long(session.waiting.size()));
        }
        return;
    }
    m_runs.insert(runId);
    if (const qsizetype index = waitingIndex(); index >= 0) {
        // A queued message run under its own id after all.
        session.waiting.removeAt(index);
        return;
    }
    if (m_own.contains(runId)) {
        // One of ours ran at once: the session was idle, and everything queued since is seen.
        session.watched = true;
        return;
    }
    // A run with a fresh id: the follow-up of the message queued first.
    if (!session.waiting.isEmpty())
        session.waiting.removeFirst();
}

std::optional<int> OpenClawSessionQueue::runsAhead(const QString &sessionKey) const
{
    const auto it = m_sessions.constFind(sessionKey.toLower());
    if (it == m_sessions.constEnd())
        return m_queuesEmpty ? std::optional<int>(0) : std::nullopt;
    if (!it->watched)
        return std::nullopt;
    if (it->waiting.isEmpty())
        return 0;
    if (it->waiting.size() == 1 && !it->waiting.first().own)
        return 1;
    return std::nullopt;
}
