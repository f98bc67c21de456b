#include "openclaw/OpenClawChatRequests.h"

#include "core/BridgeError.h"
#include "openclaw/OpenClawGatewayCalls.h"
#include "openclaw/OpenClawGatewayError.h"
#include "openclaw/OpenClawText.h"
#include "platform/Logging.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTimer>

#include <algorithm>

namespace {

QTimer *startedTimer(QObject *parent, std::chrono::milliseconds interval, std::function<void()> fired)
{
    auto *timer = new QTimer(parent);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, parent, std::move(fired));
    timer->start(interval);
    return timer;
}

void dispose(QTimer *timer)
{
    if (!timer)
        return;
    timer->stop();
    timer->deleteLater();
}

} // namespace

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
    pending.run = std::make_shared<OpenClawChatRun>(key, sessionKey, userMessage, m_knownRuns.ids(),
                                                    m_sessionQueue.queued(sessionKey));
    pending.bound =
        startedTimer(this, m_settings.chatRequestTimeout, [this, key]() { boundReached(key, false); });
    pending.sent.start();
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

void OpenClawChatRequests::signedIn()
{
    m_historyWarm = false;
    m_sessionQueue.clear();
}

void OpenClawChatRequests::warmHistory(const QString &sessionKey)
{
    if (m_historyWarm)
        return;
    m_historyWarm = true;
    QElapsedTimer clock;
    clock.start();
    const QJsonObject params{{QStringLiteral("sessionKey"), sessionKey}, {QStringLiteral("limit"), 1}};
    m_calls.call(QStringLiteral("chat.history"), params, [clock](const QJsonObject &, bool ok) {
        qCDebug(lcOCWS, "First history read: %s after %lld ms", ok ? "answered" : "refused", clock.elapsed());
    });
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

void OpenClawChatRequests::boundReached(const QString &key, bool ceiling)
{
    const auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    // A queued message whose answer never came is the busy session's doing, not a fault. It stays
    // queued at the gateway, and its answer will go to nobody.
    if (it->run->isQueued()) {
        qCWarning(lcOCWS, "No answer tied to the queued request %s in time", qUtf8Printable(key));
        finishRequest(key, Result<QString>::failure(BridgeError::apiError(OpenClawChatRun::busyMessage())));
        return;
    }
    // The ceiling is only for a queued message; a running answer has its bound.
    if (ceiling)
        return;
    // A running answer is only given up here: the agent's run goes on at the gateway.
    qCWarning(lcOCWS, "No news of the answer to %s in time — giving it up; its run goes on at the gateway",
              qUtf8Printable(key));
    finishRequest(key, Result<QString>::failure(
                           BridgeError::apiError(QStringLiteral("OpenClaw WS request timed out"))));
}

void OpenClawChatRequests::feed(const QString &name, const QJsonObject &payload)
{
    const OpenClawRunEvent event(name, payload);
    sessionEvent(event);
    // One chat at a time: the table holds at most one request.
    if (!m_pending.isEmpty()) {
        PendingRequest &pending = m_pending.begin().value();
        const std::shared_ptr<OpenClawChatRun> run = pending.run;
        const bool wasQueued = run->isQueued();
        OpenClawChatRun::Output output = run->feed(event);
        if (output.news)
            pending.bound->start(m_settings.chatRequestTimeout);
        if (!wasQueued && run->isQueued())
            queued(pending);
        applyRunOutput(run, std::move(output));
    }
    m_knownRuns.insert(event.runId);
}

void OpenClawChatRequests::queued(PendingRequest &request)
{
    // Most messages run at once: the ceiling's timer is made only for one that waits, counted from
    // its send.
    if (!request.ceiling) {
        const QString key = request.run->idempotencyKey();
        const auto left =
            std::max(std::chrono::milliseconds(0),
                     m_settings.queuedMessageCeiling - std::chrono::milliseconds(request.sent.elapsed()));
        request.ceiling = startedTimer(this, left, [this, key]() { boundReached(key, true); });
    }
    warmHistory(request.run->sessionKey());
}

void OpenClawChatRequests::sessionEvent(const OpenClawRunEvent &event)
{
    if (!m_sessionQueue.feed(event))
        return;
    // A session whose run ended and that starts none soon after has no queue left.
    const quint64 mark = m_sessionQueue.lastEvent(event.session);
    QTimer::singleShot(m_settings.sessionQuietDelay, this, [this, session = event.session, mark]() {
        if (m_sessionQueue.lastEvent(session) != mark)
            return;
        m_sessionQueue.quiet(session);
        const bool known = m_sessionQueue.queued(session).has_value();
        qCDebug(lcOCWS, "Session %s fell quiet; its queue count is %s",
                qUtf8Printable(loggablePeerText(session, 128)), known ? "known" : "not known");
        // Messages counted there may never run, a queued request's own among them.
        if (!known && !m_pending.isEmpty() && m_pending.begin()->run->sessionKey().toLower() == session)
            m_pending.begin()->run->queueCountLost();
    });
}

bool OpenClawChatRequests::isLive(const OpenClawChatRun *run) const
{
    return !m_pending.isEmpty() && m_pending.begin()->run.get() == run;
}

void OpenClawChatRequests::applyRunOutput(const std::shared_ptr<OpenClawChatRun> &run,
                                          OpenClawChatRun::Output output)
{
    const QString key = run->idempotencyKey();
    const auto it = m_pending.find(key);
    if (it == m_pending.end() || it->run != run)
        return;
    if (output.chunk && it->onDelta) {
        const StreamDeltaHandler onDelta = it->onDelta;
        onDelta(output.chunk->delta, output.chunk->accumulated);
    }
    if (output.end) {
        finishRequest(key, std::move(*output.end));
        return;
    }
    const int limit = output.widerHistory ? m_settings.widerHistoryLimit : m_settings.historyLimit;
    const std::weak_ptr<OpenClawChatRun> weak = run;
    if (output.readHistory)
        readHistory(weak, limit);
    else if (output.readHistoryLater)
        QTimer::singleShot(m_settings.historyRetryDelay, this,
                           [this, weak, limit]() { readHistory(weak, limit); });
}

void OpenClawChatRequests::readHistory(const std::weak_ptr<OpenClawChatRun> &weak, int limit)
{
    const std::shared_ptr<OpenClawChatRun> run = weak.lock();
    if (!run || !isLive(run.get()))
        return;
    // The whole text of the message so that it can be compared; a longer answer, or a message too
    // long for that, comes cut short and is compared by its start. The gateway leaves out a message
    // of more than 128 KiB altogether: 40,000 characters stay below that.
    const qsizetype maxChars = std::clamp<qsizetype>(run->message().size() + 1000, 8000, 40000);
    const QJsonObject params{{QStringLiteral("sessionKey"), run->sessionKey()},
                             {QStringLiteral("limit"), limit},
                             {QStringLiteral("maxChars"), qint64(maxChars)}};
    const QString sent =
        m_calls.call(QStringLiteral("chat.history"), params, [this, weak](const QJsonObject &frame, bool ok) {
            const std::shared_ptr<OpenClawChatRun> reader = weak.lock();
            if (!reader || !isLive(reader.get()))
                return;
            const QJsonValue messages =
                frame.value(QLatin1String("payload")).toObject().value(QLatin1String("messages"));
            const bool read = ok && messages.isArray();
            if (!read)
                qCWarning(lcOCWS, "chat.history failed: %s",
                          qUtf8Printable(OpenClawGatewayError::of(frame).loggable()));
            applyRunOutput(reader, reader->historyRead(read ? std::optional<QJsonArray>(messages.toArray())
                                                            : std::nullopt));
        });
    if (sent.isEmpty())
        applyRunOutput(run, run->historyRead(std::nullopt));
}

void OpenClawChatRequests::finishRequest(const QString &key, Result<QString> result)
{
    const auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    PendingRequest request = std::move(it.value());
    m_pending.erase(it);
    dispose(request.bound);
    dispose(request.ceiling);
    // Its runs may stream on: no later request takes them.
    for (const QString &runId : request.run->ownRuns())
        m_knownRuns.insert(runId);
    if (result.isOk()) {
        m_sessionQueue.settled(request.run->sessionKey(), key, request.run->ownRuns());
        qCInfo(lcOCWS, "Stream complete (%ld chars)", OpenClawText::graphemeCount(result.value()));
    }
    if (request.completion)
        request.completion(std::move(result));
}

void OpenClawChatRequests::failAll(const Error &error)
{
    const QList<QString> keys = m_pending.keys();
    for (const QString &key : keys)
        finishRequest(key, Result<QString>::failure(error));
}
