#include "openclaw/OpenClawChatRequests.h"

#include "core/BridgeError.h"
#include "openclaw/OpenClawGatewayCalls.h"
#include "openclaw/OpenClawGatewayError.h"
#include "openclaw/OpenClawText.h"
#include "platform/Logging.h"

#include <QJsonArray>
#include <QTimer>

#include <algorithm>

OpenClawChatRequests::OpenClawChatRequests(OpenClawGatewayCalls &calls, const OpenClawLinkSettings &settings,
                                           QObject *parent)
    : QObject(parent), m_calls(calls), m_settings(settings)
{
}

void OpenClawChatRequests::send(const QString &userMessage, const QString &agentId,
                                StreamDeltaHandler onDelta, ChatCompletion completion)
{
    if (isBusy()) {
        QTimer::singleShot(0, this, [completion = std::move(completion)]() {
            completion(
                Result<QString>::failure(BridgeError::apiError(QStringLiteral("OpenClaw WebSocket busy"))));
        });
        return;
    }
    // The table goes by the idempotency key: the gateway runs the message at once under it.
    const QString key = OpenClawGatewayCalls::newId();
    const QString sessionKey = QStringLiteral("agent:") + agentId + QStringLiteral(":main");
    const QJsonObject params{{QStringLiteral("sessionKey"), sessionKey},
                             {QStringLiteral("idempotencyKey"), key},
                             {QStringLiteral("message"), userMessage}};
    PendingRequest pending;
    pending.completion = std::move(completion);
    pending.onDelta = std::move(onDelta);
    pending.run = std::make_shared<OpenClawChatRun>(key, sessionKey, userMessage, m_knownRuns.ids());
    pending.bound = new QTimer(this);
    pending.bound->setSingleShot(true);
    QObject::connect(pending.bound, &QTimer::timeout, this, [this, key]() { boundReached(key); });
    pending.bound->start(m_settings.chatRequestTimeout);
    m_pending.insert(key, std::move(pending));

    const QString requestId =
        m_calls.call(QStringLiteral("chat.send"), params,
                     [this, key](const QJsonObject &frame, bool ok) { handleAnswer(key, frame, ok); });
    if (requestId.isEmpty()) {
        QTimer::singleShot(0, this, [this, key]() {
            finishRequest(key, Result<QString>::failure(BridgeError::openClawWebSocketNotConnected()));
        });
        return;
    }
    qCInfo(lcOCWS, "Sent chat.send %s", qUtf8Printable(requestId));
}

void OpenClawChatRequests::handleAnswer(const QString &key, const QJsonObject &frame, bool ok)
{
    const auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    if (ok) {
        qCDebug(lcOCWS, "chat.send ACK for %s", qUtf8Printable(key));
        // The gateway names the run it started; its events carry that id.
        it->run->acknowledged(
            frame.value(QLatin1String("payload")).toObject().value(QStringLiteral("runId")).toString());
        return;
    }
    const OpenClawGatewayError error = OpenClawGatewayError::of(frame);
    qCWarning(lcOCWS, "Chat request %s failed: %s", qUtf8Printable(key), qUtf8Printable(error.loggable()));
    finishRequest(key, Result<QString>::failure(BridgeError::apiError(error.message)));
}

void OpenClawChatRequests::boundReached(const QString &key)
{
    const auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    // A queued message whose answer never came is the busy session's doing, not a fault. A running
    // answer is only given up here: the agent's run goes on at the gateway.
    if (it->run->isQueued()) {
        qCWarning(lcOCWS, "No answer tied to the queued request %s in time", qUtf8Printable(key));
        withdraw(*it);
        finishRequest(key, Result<QString>::failure(BridgeError::apiError(OpenClawChatRun::busyMessage())));
        return;
    }
    qCWarning(lcOCWS, "No news of the answer to %s in time — giving it up; its run goes on at the gateway",
              qUtf8Printable(key));
    finishRequest(key, Result<QString>::failure(
                           BridgeError::apiError(QStringLiteral("OpenClaw WS request timed out"))));
}

void OpenClawChatRequests::feed(const QString &event, const QJsonObject &payload)
{
    // One chat at a time: the table holds at most one request.
    if (!m_pending.isEmpty()) {
        const QString key = m_pending.begin().key();
        const std::shared_ptr<OpenClawChatRun> run = m_pending.begin()->run;
        OpenClawChatRun::Output output = run->feed(event, payload);
        if (output.news)
            m_pending.begin()->bound->start(m_settings.chatRequestTimeout);
        applyRunOutput(key, std::move(output));
    }
    m_knownRuns.insert(payload.value(QStringLiteral("runId")).toString());
}

void OpenClawChatRequests::applyRunOutput(const QString &key, OpenClawChatRun::Output output)
{
    const auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    if (output.chunk && it->onDelta) {
        const StreamDeltaHandler onDelta = it->onDelta;
        onDelta(output.chunk->delta, output.chunk->accumulated);
    }
    if (output.end) {
        if (!output.end->isOk() && it->run->isQueued())
            withdraw(*it);
        finishRequest(key, std::move(*output.end));
        return;
    }
    const int limit = output.widerHistory ? m_settings.widerHistoryLimit : m_settings.historyLimit;
    if (output.readHistory)
        readHistory(key, limit);
    else if (output.readHistoryLater)
        QTimer::singleShot(m_settings.historyRetryDelay, this,
                           [this, key, limit]() { readHistory(key, limit); });
}

void OpenClawChatRequests::readHistory(const QString &key, int limit)
{
    const auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    // The whole text of the message so that it can be compared; a longer answer, or a message too
    // long for that, comes cut short and is compared by its start. The gateway leaves out a message
    // of more than 128 KiB altogether: 40,000 characters stay below that.
    const qsizetype maxChars = std::clamp<qsizetype>(it->run->message().size() + 1000, 8000, 40000);
    const QJsonObject params{{QStringLiteral("sessionKey"), it->run->sessionKey()},
                             {QStringLiteral("limit"), limit},
                             {QStringLiteral("maxChars"), qint64(maxChars)}};
    const QString sent =
        m_calls.call(QStringLiteral("chat.history"), params, [this, key](const QJsonObject &frame, bool ok) {
            const auto request = m_pending.find(key);
            if (request == m_pending.end())
                return;
            const QJsonValue messages =
                frame.value(QLatin1String("payload")).toObject().value(QLatin1String("messages"));
            const bool read = ok && messages.isArray();
            if (!read)
                qCWarning(lcOCWS, "chat.history failed: %s",
                          qUtf8Printable(OpenClawGatewayError::of(frame).loggable()));
            const std::shared_ptr<OpenClawChatRun> run = request->run;
            applyRunOutput(
                key, run->historyRead(read ? std::optional<QJsonArray>(messages.toArray()) : std::nullopt));
        });
    if (sent.isEmpty()) {
        const std::shared_ptr<OpenClawChatRun> run = it->run;
        applyRunOutput(key, run->historyRead(std::nullopt));
    }
}

void OpenClawChatRequests::withdraw(const PendingRequest &request)
{
    const QString key = request.run->idempotencyKey();
    // Always by run id: without one the gateway would stop every run on the session that this
    // operator may stop, other clients' too.
    m_calls.call(
        QStringLiteral("chat.abort"),
        {{QStringLiteral("sessionKey"), request.run->sessionKey()}, {QStringLiteral("runId"), key}},
        [key](const QJsonObject &frame, bool ok) {
            if (ok &&
                frame.value(QLatin1String("payload")).toObject().value(QLatin1String("aborted")).toBool())
                qCInfo(lcOCWS, "OpenClaw withdrew the given-up message %s", qUtf8Printable(key));
            else
                qCInfo(lcOCWS,
                       "OpenClaw did not withdraw the given-up message %s (it stops only a message "
                       "whose run is under way; a queued one is still answered)",
                       qUtf8Printable(key));
        });
}

void OpenClawChatRequests::finishRequest(const QString &key, Result<QString> result)
{
    const auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    PendingRequest request = std::move(it.value());
    m_pending.erase(it);
    request.bound->stop();
    request.bound->deleteLater();
    // Its runs may stream on: no later request takes them.
    for (const QString &runId : request.run->ownRuns())
        m_knownRuns.insert(runId);
    if (result.isOk())
        qCInfo(lcOCWS, "Stream complete (%ld chars)", OpenClawText::graphemeCount(result.value()));
    if (request.completion)
        request.completion(std::move(result));
}

void OpenClawChatRequests::failAll(const Error &error)
{
    const QList<QString> keys = m_pending.keys();
    for (const QString &key : keys)
        finishRequest(key, Result<QString>::failure(error));
}
