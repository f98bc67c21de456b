#include "openclaw/OpenClawChatRun.h"

#include "core/BridgeError.h"
#include "openclaw/OpenClawClient.h"
#include "openclaw/OpenClawSessionQueue.h"
#include "openclaw/OpenClawText.h"
#include "platform/Logging.h"

#include <QJsonArray>

namespace {

// The whole text so far that an event carries, if any.
QString eventText(const QJsonObject &payload)
{
    const QJsonValue streamValue = payload.value(QLatin1String("stream"));
    const QJsonObject data = payload.value(QLatin1String("data")).toObject();
    if (streamValue.toString() == QLatin1String("assistant"))
        return data.value(QStringLiteral("text")).toString();
    if (streamValue.toString() == QLatin1String("lifecycle"))
        return {};
    for (const QJsonValue &candidate :
         {payload.value(QLatin1String("text")), data.value(QLatin1String("text")),
          data.value(QLatin1String("content")), data.value(QLatin1String("delta"))}) {
        if (candidate.isString())
            return candidate.toString();
    }
    return {};
}

QString lifecyclePhase(const QJsonObject &payload)
{
    if (payload.value(QLatin1String("stream")).toString() != QLatin1String("lifecycle"))
        return {};
    return payload.value(QLatin1String("data")).toObject().value(QStringLiteral("phase")).toString();
}

} // namespace

QString OpenClawChatRun::untoldAnswerMessage()
{
    return QStringLiteral("OpenClaw queued this message behind others in a busy session and does not say "
                          "which run answers it; ask again once the agent is free");
}

OpenClawChatRun::OpenClawChatRun(const QString &idempotencyKey, const QString &sessionKey,
                                 QSet<QString> runsSeenBefore, const OpenClawSessionQueue *queue)
    : m_sessionKey(sessionKey), m_ownRuns{idempotencyKey}, m_seenRuns(std::move(runsSeenBefore)),
      m_queue(queue)
{
    m_seenRuns.remove(idempotencyKey);
}

void OpenClawChatRun::acknowledged(const QString &runId)
{
    if (!runId.isEmpty())
        m_ownRuns.insert(runId);
}

bool OpenClawChatRun::belongs(const QString &event, const QJsonObject &payload)
{
    const QString runId = payload.value(QStringLiteral("runId")).toString();
    const QString sessionKey = payload.value(QStringLiteral("sessionKey")).toString();
    const bool sameSession = sessionKey.compare(m_sessionKey, Qt::CaseInsensitive) == 0;
    if (runId.isEmpty()) {
        // Without a run id only the run being streamed can be meant.
        return m_phase != Phase::Queued && (sessionKey.isEmpty() || sameSession);
    }
    if (m_ownRuns.contains(runId))
        return true;
    if (m_phase == Phase::Queued && sameSession && !m_seenRuns.contains(runId)) {
        // Only a run that starts now can be the one that answers the queued message; one whose first
        // event we see is an end or a final was already under way.
        const bool starts = lifecyclePhase(payload) == QLatin1String("start") ||
                            (event == QLatin1String("chat") &&
                             payload.value(QStringLiteral("state")).toString() == QLatin1String("delta")) ||
                            !eventText(payload).isEmpty();
        if (starts && m_runsToLetGo > 0) {
            // The answer to a message queued ahead of ours.
            --m_runsToLetGo;
            qCDebug(lcOCWS, "Letting run %s go by: it answers a message queued ahead", qUtf8Printable(runId));
            m_seenRuns.insert(runId);
            return false;
        }
        if (starts) {
            qCDebug(lcOCWS, "Following run %s, the answer to the queued request", qUtf8Printable(runId));
            m_ownRuns.insert(runId);
            m_phase = Phase::Follows;
            m_runEndedWithoutText = false;
            return true;
        }
    }
    m_seenRuns.insert(runId);
    return false;
}

OpenClawChatRun::Output OpenClawChatRun::feed(const QString &event, const QJsonObject &payload)
{
    if (m_ended)
        return {};
    if (!belongs(event, payload)) {
        qCDebug(lcOCWS, "Ignoring %s event of another run", qUtf8Printable(event));
        return {};
    }

    if (event == QLatin1String("chat")) {
        const QString chatState = payload.value(QStringLiteral("state")).toString();
        if (chatState == QLatin1String("error")) {
            const QString message = payload.value(QStringLiteral("errorMessage")).toString();
            qCWarning(lcOCWS, "Chat run failed: %s",
                      qUtf8Printable(message.isEmpty() ? QStringLiteral("Unknown error") : message));
            return end(Result<QString>::failure(
                BridgeError::apiError(message.isEmpty() ? QStringLiteral("Unknown error") : message)));
        }
        if (chatState == QLatin1String("final"))
            return endWithText(OpenClawText::chatMessageText(payload.value(QLatin1String("message"))));
    }

    const QString phase = lifecyclePhase(payload);
    if (!phase.isEmpty()) {
        qCDebug(lcOCWS, "Agent lifecycle: %s, accumulated=%ld chars", qUtf8Printable(phase),
                OpenClawText::graphemeCount(m_latest));
        if (phase != QLatin1String("end"))
            return {};
        // A run that ended without text may still bring its answer in the "chat" final.
        if (m_latest.isEmpty()) {
            m_runEndedWithoutText = true;
            return {};
        }
        return end(Result<QString>::ok(m_latest));
    }

    const QString text = eventText(payload);
    if (text.isEmpty())
        return {};
    return applyText(text);
}

OpenClawChatRun::Output OpenClawChatRun::applyText(const QString &text)
{
    const long sentLength = OpenClawText::graphemeCount(m_sent);
    const long textLength = OpenClawText::graphemeCount(text);
    // The latest whole text is the answer so far, also when a retry inside the run started it again.
    m_latest = text;
    // Only a text that continues what was sent gives a chunk: after a retry the app gets nothing
    // until the new text has passed the old one with the same beginning.
    if (textLength <= sentLength || OpenClawText::leadingGraphemes(text, sentLength) != m_sent)
        return {};
    const QString delta = OpenClawText::dropGraphemes(text, sentLength);
    m_sent = text;
    qCDebug(lcOCWS, "Delta: +%ld chars, total %ld", OpenClawText::graphemeCount(delta), textLength);
    return Output{Chunk{delta, text}, std::nullopt};
}

OpenClawChatRun::Output OpenClawChatRun::endWithText(const QString &finalMessage)
{
    const QString answer = m_latest.isEmpty() ? finalMessage : m_latest;
    if (!answer.isEmpty())
        return end(Result<QString>::ok(answer));
    if (m_runEndedWithoutText || m_phase == Phase::Follows) {
        qCWarning(lcOCWS, "Run ended without a reply");
        return end(Result<QString>::failure(BridgeError::apiError(OpenClawClient::emptyReplyMessage())));
    }
    // No agent run and no text: the session was busy and queued the message. Its answer comes in a
    // follow-up run that names nothing of it, after those of the messages queued ahead.
    const std::optional<int> ahead = m_queue ? m_queue->runsAhead(m_sessionKey) : std::nullopt;
    if (!ahead) {
        qCWarning(lcOCWS, "Request was queued, but not how far back — its answer cannot be told apart");
        return end(Result<QString>::failure(BridgeError::apiError(untoldAnswerMessage())));
    }
    qCDebug(lcOCWS, "Request was queued behind %d message(s) — waiting for the run that answers it", *ahead);
    m_phase = Phase::Queued;
    m_runsToLetGo = *ahead;
    return {};
}

OpenClawChatRun::Output OpenClawChatRun::end(Result<QString> result)
{
    m_ended = true;
    return Output{std::nullopt, std::move(result)};
}
