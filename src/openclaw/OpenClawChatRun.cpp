#include "openclaw/OpenClawChatRun.h"

#include "core/BridgeError.h"
#include "openclaw/OpenClawClient.h"
#include "openclaw/OpenClawText.h"
#include "platform/Logging.h"

QString OpenClawChatRun::busyMessage()
{
    return QStringLiteral("The agent is busy with another conversation right now. Try again in a moment.");
}

OpenClawChatRun::OpenClawChatRun(const QString &idempotencyKey, const QString &sessionKey)
    : m_idempotencyKey(idempotencyKey), m_sessionKey(sessionKey), m_ownRuns{idempotencyKey}
{
}

void OpenClawChatRun::acknowledged(const QString &runId)
{
    if (!runId.isEmpty())
        m_ownRuns.insert(runId);
}

OpenClawChatRun::Output OpenClawChatRun::feed(const OpenClawRunEvent &event)
{
    if (m_ended)
        return {};
    const QString &runId = event.runId;
    // Without a run id only the run being streamed can be meant.
    const bool own = runId.isEmpty() ? event.sessionKey.isEmpty() ||
                                           event.sessionKey.compare(m_sessionKey, Qt::CaseInsensitive) == 0
                                     : m_ownRuns.contains(runId);
    if (!own)
        return {};
    Output output = feedOwn(event);
    output.news = true;
    return output;
}

OpenClawChatRun::Output OpenClawChatRun::feedOwn(const OpenClawRunEvent &event)
{
    const QString &state = event.state;
    if (state == QLatin1String("error")) {
        const QString message = event.payload.value(QStringLiteral("errorMessage")).toString();
        qCWarning(
            lcOCWS, "Chat run failed: %s",
            qUtf8Printable(message.isEmpty() ? QStringLiteral("Unknown error") : loggablePeerText(message)));
        return end(Result<QString>::failure(
            BridgeError::apiError(message.isEmpty() ? QStringLiteral("Unknown error") : message)));
    }
    if (state == QLatin1String("final"))
        return endWithText(OpenClawText::chatMessageText(event.payload.value(QLatin1String("message"))));

    const QString &phase = event.phase;
    if (!phase.isEmpty()) {
        qCDebug(lcOCWS, "Agent lifecycle: %s, accumulated=%ld chars",
                qUtf8Printable(loggablePeerText(phase, 64)), OpenClawText::graphemeCount(m_latest));
        if (phase != QLatin1String("end"))
            return {};
        // A run that ended without text may still bring its answer in the "chat" final.
        if (m_latest.isEmpty()) {
            m_runEndedWithoutText = true;
            return {};
        }
        return end(Result<QString>::ok(m_latest));
    }

    if (event.text.isEmpty())
        return {};
    return applyText(event.text);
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
    Output output;
    output.chunk = Chunk{delta, text};
    return output;
}

OpenClawChatRun::Output OpenClawChatRun::endWithText(const QString &finalMessage)
{
    const QString answer = m_latest.isEmpty() ? finalMessage : m_latest;
    if (!answer.isEmpty())
        return end(Result<QString>::ok(answer));
    if (m_runEndedWithoutText) {
        qCWarning(lcOCWS, "Run ended without a reply");
        return end(Result<QString>::failure(BridgeError::apiError(OpenClawClient::emptyReplyMessage())));
    }
    // No agent run and no text: the session was busy and queued the message. Its answer will come
    // in a run that nothing ties to it.
    qCWarning(lcOCWS, "Request was queued behind another message; its answer cannot be told from others'");
    Output output = end(Result<QString>::failure(BridgeError::apiError(busyMessage())));
    output.queued = true;
    return output;
}

OpenClawChatRun::Output OpenClawChatRun::end(Result<QString> result)
{
    m_ended = true;
    Output output;
    output.end = std::move(result);
    return output;
}
