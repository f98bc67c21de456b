#include "openclaw/OpenClawChatRun.h"

#include "core/BridgeError.h"
#include "openclaw/OpenClawClient.h"
#include "openclaw/OpenClawText.h"
#include "platform/Logging.h"

#include <algorithm>

QString OpenClawChatRun::busyMessage()
{
    return QStringLiteral("The agent is busy with another conversation right now. Try again in a moment.");
}

OpenClawChatRun::OpenClawChatRun(const QString &idempotencyKey, const QString &sessionKey,
                                 const QString &message, QSet<QString> runsSeenBefore,
                                 std::optional<OpenClawSessionQueue::Count> queuedAhead)
    : m_idempotencyKey(idempotencyKey), m_sessionKey(sessionKey),
      m_message(message), m_ownRuns{idempotencyKey}, m_seenRuns(std::move(runsSeenBefore)),
      m_ahead(queuedAhead ? queuedAhead->most : 0), m_aheadUnsure(queuedAhead ? queuedAhead->unsure : 0),
      m_aheadKnown(queuedAhead.has_value())
{
    m_seenRuns.remove(idempotencyKey);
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
    if (!runId.isEmpty() && m_ownRuns.contains(runId)) {
        if (m_queued) {
            qCDebug(lcOCWS, "The queued request runs under its own id after all");
            m_queued = false;
            m_toCheck.clear();
        }
        Output output = feedOwn(event);
        output.news = true;
        return output;
    }
    const bool onSession = event.sessionKey.compare(m_sessionKey, Qt::CaseInsensitive) == 0;
    if (runId.isEmpty()) {
        // Without a run id only the run being streamed can be meant.
        if (!m_queued && (event.sessionKey.isEmpty() || onSession)) {
            Output output = feedOwn(event);
            output.news = true;
            return output;
        }
        return {};
    }
    // Another message queued on the session before this one's empty final: it goes first.
    if (!m_queued && onSession && event.state == QLatin1String("final") &&
        OpenClawText::chatMessageText(event.payload.value(QLatin1String("message"))).isEmpty() &&
        !m_candidates.contains(runId)) {
        ++m_ahead;
        qCDebug(lcOCWS, "A message is queued ahead of the request (%d)", m_ahead);
    }
    Output output = feedOther(event, onSession);
    // A queued message waits while its session works through its queue.
    output.news = output.news || (m_queued && onSession);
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

OpenClawChatRun::Output OpenClawChatRun::feedOther(const OpenClawRunEvent &event, bool onSession)
{
    const QString &runId = event.runId;
    auto it = m_candidates.find(runId);
    if (it == m_candidates.end()) {
        if (!onSession || m_seenRuns.contains(runId) || !event.startsRun()) {
            qCDebug(lcOCWS, "Ignoring %s event of another run",
                    qUtf8Printable(loggablePeerText(event.name, 64)));
            m_seenRuns.insert(runId);
            return {};
        }
        // The gateway may start the run that answers a queued message before it sends that
        // message's empty final.
        qCDebug(lcOCWS, "Run %s started after the request was sent: it may answer it if it is queued",
                qUtf8Printable(loggablePeerText(runId, 128)));
        Candidate started;
        started.aheadAtStart = m_ahead;
        it = m_candidates.insert(runId, started);
        m_candidateOrder.append(runId);
    }
    Output output;
    output.news = m_queued;
    Candidate &candidate = *it;
    if (candidate.ended)
        return output;
    const QString &state = event.state;
    if (state == QLatin1String("error")) {
        qCDebug(lcOCWS, "Run %s failed", qUtf8Printable(loggablePeerText(runId, 128)));
        candidate.ended = true;
        candidate.text.clear();
        candidate.failure = event.payload.value(QStringLiteral("errorMessage")).toString();
        return m_queued ? check(runId) : output;
    }
    if (event.stream == QLatin1String("tool"))
        candidate.usedTools = true;
    if (state == QLatin1String("final")) {
        if (candidate.text.isEmpty())
            candidate.text = OpenClawText::chatMessageText(event.payload.value(QLatin1String("message")));
        candidate.ended = true;
    } else if (event.phase == QLatin1String("end")) {
        // Without text so far, the answer may still come in the "chat" final.
        candidate.ended = !candidate.text.isEmpty();
    } else if (!event.text.isEmpty()) {
        candidate.text = event.text;
    }
    if (!candidate.ended)
        return output;
    if (candidate.text.isEmpty()) {
        qCDebug(lcOCWS, "Run %s ended without text; it is not taken for the request",
                qUtf8Printable(loggablePeerText(runId, 128)));
        return output;
    }
    // Before the empty final it waits: only a queued message is answered by another run.
    return m_queued ? check(runId) : output;
}

OpenClawChatRun::Output OpenClawChatRun::check(const QString &runId)
{
    m_toCheck.append(runId);
    Output next = checkNext();
    next.news = true;
    return next;
}

OpenClawChatRun::Output OpenClawChatRun::checkNext()
{
    if (m_reading || m_toCheck.isEmpty())
        return {};
    m_reading = true;
    Output output;
    output.readHistory = true;
    return output;
}

const QString &OpenClawChatRun::shownMessage() const
{
    // Only a queued message is compared: most requests never need it.
    if (!m_shownMessage)
        m_shownMessage = OpenClawText::asShown(m_message);
    return *m_shownMessage;
}

OpenClawChatRun::TieResult OpenClawChatRun::tieOfTurn(const QString &said) const
{
    if (const auto collected = OpenClawText::collectedMessages(said)) {
        for (const QString &one : *collected) {
            if (OpenClawText::sameShownText(one, shownMessage()))
                return {Tie::Collected, int(collected->size())};
        }
        return {Tie::Other, int(collected->size())};
    }
    return {OpenClawText::sameShownText(said, shownMessage()) ? Tie::Ours : Tie::Other};
}

OpenClawChatRun::TieResult OpenClawChatRun::tieOf(const QString &answer, const QJsonArray &messages) const
{
    const QString wanted = OpenClawText::jsTrimmed(answer);
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const QJsonObject message = messages.at(i).toObject();
        if (message.value(QLatin1String("role")).toString() != QLatin1String("assistant") ||
            !OpenClawText::sameShownText(OpenClawText::chatMessageText(message), wanted))
            continue;
        // The user turn it answers: the nearest user message before it (tool calls and their
        // results may stand between).
        for (qsizetype j = i - 1; j >= 0; --j) {
            const QJsonObject turn = messages.at(j).toObject();
            if (turn.value(QLatin1String("role")).toString() != QLatin1String("user"))
                continue;
            return tieOfTurn(OpenClawText::chatMessageText(turn));
        }
        return {Tie::NoTurn};
    }
    return {Tie::Unknown};
}

OpenClawChatRun::TieResult OpenClawChatRun::tieOfFailed(const QString &runId,
                                                        const QJsonArray &messages) const
{
    if (m_candidateOrder.last() != runId)
        return {Tie::Other};
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const QJsonObject turn = messages.at(i).toObject();
        if (turn.value(QLatin1String("role")).toString() == QLatin1String("user"))
            return tieOfTurn(OpenClawText::chatMessageText(turn));
    }
    return {Tie::NoTurn};
}

int OpenClawChatRun::aheadRunBefore(const QString &runId) const
{
    int had = 0;
    for (const QString &earlier : m_candidateOrder) {
        if (earlier == runId)
            break;
        const Candidate &candidate = m_candidates.value(earlier);
        // Only a run that started after a message was queued can be that message's.
        had = std::max(had, std::min(had + candidate.messages, candidate.aheadAtStart));
    }
    return had;
}

OpenClawChatRun::Output OpenClawChatRun::historyRead(const std::optional<QJsonArray> &messages)
{
    m_reading = false;
    if (m_ended || !m_queued || m_toCheck.isEmpty())
        return {};
    if (!messages) {
        qCWarning(lcOCWS,
                  "OpenClaw's history cannot be read, so no answer can be tied to the queued request");
        return end(Result<QString>::failure(BridgeError::apiError(busyMessage())));
    }
    const QString runId = m_toCheck.first();
    Candidate &candidate = m_candidates[runId];
    const QString answer = candidate.text;
    const TieResult tie = candidate.failure ? tieOfFailed(runId, *messages) : tieOf(answer, *messages);
    const int ranBefore = tie.tie == Tie::Ours ? aheadRunBefore(runId) : 0;
    if (tie.tie == Tie::Ours &&
        (!m_aheadKnown || (ranBefore >= m_ahead - m_aheadUnsure && ranBefore < m_ahead))) {
        // Another message with the same text may have been queued first, unseen.
        qCWarning(lcOCWS,
                  "Run %s answers the queued text, but how many messages were queued ahead is not known",
                  qUtf8Printable(loggablePeerText(runId, 128)));
        return end(Result<QString>::failure(BridgeError::apiError(busyMessage())));
    }
    if (tie.tie == Tie::Ours && ranBefore < m_ahead) {
        // Another message with the same text was queued first: this is its run.
        qCDebug(lcOCWS, "Letting run %s go by: it answers an earlier message with the same text",
                qUtf8Printable(loggablePeerText(runId, 128)));
        m_toCheck.removeFirst();
        m_seenRuns.insert(runId);
        return checkNext();
    }
    switch (tie.tie) {
    case Tie::Ours: {
        m_ownRuns.insert(runId);
        if (candidate.failure) {
            qCWarning(
                lcOCWS, "Run %s of the queued request failed: %s",
                qUtf8Printable(loggablePeerText(runId, 128)),
                qUtf8Printable(loggablePeerText(candidate.failure->isEmpty() ? QStringLiteral("Unknown error")
                                                                             : *candidate.failure)));
            return end(Result<QString>::failure(BridgeError::apiError(
                candidate.failure->isEmpty() ? QStringLiteral("Unknown error") : *candidate.failure)));
        }
        qCDebug(lcOCWS, "Run %s answers the queued request", qUtf8Printable(loggablePeerText(runId, 128)));
        m_sent = answer;
        Output output = end(Result<QString>::ok(answer));
        output.chunk = Chunk{answer, answer};
        return output;
    }
    case Tie::Collected:
        // One answer to several people's messages is no answer to this one alone.
        qCWarning(lcOCWS, "Run %s answers the queued request together with other messages",
                  qUtf8Printable(loggablePeerText(runId, 128)));
        m_ownRuns.insert(runId);
        return end(Result<QString>::failure(BridgeError::apiError(busyMessage())));
    case Tie::Other:
        qCDebug(lcOCWS, "Letting run %s go by: it answers another message",
                qUtf8Printable(loggablePeerText(runId, 128)));
        candidate.messages = tie.messages;
        break;
    case Tie::NoTurn:
    case Tie::Unknown:
        if (!candidate.readAgain && !candidate.failure) {
            // The transcript may be written just after the run's end, or a turn with many tool
            // calls may have pushed its user message beyond the history's limit.
            candidate.readAgain = true;
            qCDebug(lcOCWS, "The history does not show which message run %s answers yet; reading it again",
                    qUtf8Printable(loggablePeerText(runId, 128)));
            m_reading = true;
            Output output;
            output.readHistoryLater = true;
            output.widerHistory = tie.tie == Tie::NoTurn || candidate.usedTools;
            return output;
        }
        qCDebug(lcOCWS, "The history does not show which message run %s answers; letting it go",
                qUtf8Printable(loggablePeerText(runId, 128)));
        break;
    }
    m_toCheck.removeFirst();
    m_seenRuns.insert(runId);
    return checkNext();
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
    // No agent run and no text: the session was busy and queued the message.
    qCDebug(lcOCWS, "Request was queued — waiting for the run that answers it");
    m_queued = true;
    // Runs that started after the send and have ended already are looked at first, in order.
    for (const QString &runId : std::as_const(m_candidateOrder)) {
        const Candidate &candidate = m_candidates.value(runId);
        if (candidate.ended && (!candidate.text.isEmpty() || candidate.failure))
            m_toCheck.append(runId);
    }
    return checkNext();
}

OpenClawChatRun::Output OpenClawChatRun::end(Result<QString> result)
{
    m_ended = true;
    Output output;
    output.end = std::move(result);
    return output;
}
