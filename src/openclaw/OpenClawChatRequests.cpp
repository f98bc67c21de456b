#include "openclaw/OpenClawChatRequests.h"

#include "core/BridgeError.h"
#include "openclaw/OpenClawGatewayCalls.h"
#include "openclaw/OpenClawGatewayError.h"
#include "openclaw/OpenClawText.h"
#include "platform/Logging.h"

#include <QTimer>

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
    : QObject(parent), m_calls(calls), m_settings(settings), m_release(new QTimer(this))
{
    m_release->setSingleShot(true);
    connect(m_release, &QTimer::timeout, this, &OpenClawChatRequests::sendWhenFree);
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
    PendingRequest pending;
    pending.completion = std::move(completion);
    pending.onDelta = std::move(onDelta);
    pending.message = userMessage;
    pending.run = std::make_shared<OpenClawChatRun>(key, sessionKey);
    m_pending.insert(key, std::move(pending));
    sendWhenFree();
}

void OpenClawChatRequests::sendWhenFree()
{
    if (m_pending.isEmpty() || m_pending.begin()->sent)
        return;
    PendingRequest &request = m_pending.begin().value();
    const QString sessionKey = request.run->sessionKey();
    const QString key = request.run->idempotencyKey();
    if (m_sessionRuns.busy(sessionKey)) {
        m_release->stop();
        if (const auto left = m_sessionRuns.queuedWaitLeft(sessionKey))
            m_release->start(*left);
    } else {
        const auto since = m_sessionRuns.sinceLastEnd(sessionKey);
        const QString lastRun = m_sessionRuns.lastEnded(sessionKey);
        if (since && *since < m_settings.runDoneWait && !lastRun.isEmpty() && lastRun != m_doneRun) {
            // The gateway counts a run as under way until its reply is stored, for a moment after
            // its end, or longer on a loaded machine: it says when the run is wholly done.
            m_release->stop();
            askWhenDone(lastRun, m_settings.runDoneWait - *since);
        } else if (!since || *since >= m_settings.sessionSettleDelay) {
            m_release->stop();
            sendNow(request);
            return;
        } else {
            m_release->start(m_settings.sessionSettleDelay - *since);
        }
    }
    if (!request.ceiling) {
        qCDebug(lcOCWS, "Holding the request %s while its session has a run under way", qUtf8Printable(key));
        request.ceiling =
            startedTimer(this, m_settings.queuedMessageCeiling, [this, key]() { boundReached(key); });
    }
}

void OpenClawChatRequests::askWhenDone(const QString &runId, std::chrono::milliseconds wait)
{
    if (m_askedRun == runId)
        return;
    m_askedRun = runId;
    const auto done = [this, runId]() {
        m_doneRun = runId;
        sendWhenFree();
    };
    // A message run at once answers when its reply is stored; another run once it has ended, or at
    // the end of the wait.
    const QJsonObject params{{QStringLiteral("runId"), runId},
                             {QStringLiteral("timeoutMs"), qint64(wait.count())}};
    if (m_calls.call(QStringLiteral("agent.wait"), params, [done](const QJsonObject &, bool) { done(); })
            .isEmpty())
        QTimer::singleShot(0, this, done);
}

void OpenClawChatRequests::sendNow(PendingRequest &request)
{
    request.sent = true;
    dispose(request.ceiling);
    request.ceiling = nullptr;
    const QString key = request.run->idempotencyKey();
    const QJsonObject params{{QStringLiteral("sessionKey"), request.run->sessionKey()},
                             {QStringLiteral("idempotencyKey"), key},
                             {QStringLiteral("message"), request.message}};
    request.message.clear();
    m_sessionRuns.sent(key, request.run->sessionKey());
    request.bound = startedTimer(this, m_settings.chatRequestTimeout, [this, key]() { boundReached(key); });
    const QString requestId =
        m_calls.call(QStringLiteral("chat.send"), params,
                     [this, key](const QJsonObject &frame, bool ok) { handleAnswer(key, frame, ok); });
    if (requestId.isEmpty()) {
        m_sessionRuns.withdrawn(key);
        QTimer::singleShot(0, this, [this, key]() {
            finishRequest(key, Result<QString>::failure(BridgeError::openClawWebSocketNotConnected()));
        });
        return;
    }
    qCInfo(lcOCWS, "Sent chat.send %s", qUtf8Printable(requestId));
}

void OpenClawChatRequests::signedIn(bool gatewayRestarted)
{
    // What became of a queued message while the link was down is not known: the gateway may have
    // run it unseen.
    m_sessionRuns.forgetQueued();
    // A gateway started since the link was lost runs none of the runs counted before; what it
    // starts again after the restart shows itself by its events.
    if (gatewayRestarted) {
        m_sessionRuns.forgetAll();
        return;
    }
    // A run under way at the drop goes on, or ended unseen: the gateway says which.
    for (const QString &runId : m_sessionRuns.underWay()) {
        const QJsonObject params{{QStringLiteral("runId"), runId}, {QStringLiteral("timeoutMs"), 0}};
        m_calls.call(QStringLiteral("agent.wait"), params, [this, runId](const QJsonObject &frame, bool ok) {
            const QString status =
                frame.value(QLatin1String("payload")).toObject().value(QLatin1String("status")).toString();
            // "timeout" is a run still under way, or one the gateway does not know: its events tell.
            if (!ok || status.isEmpty() || status == QLatin1String("timeout"))
                return;
            qCDebug(lcOCWS, "Run %s ended while the link was down", qUtf8Printable(runId));
            m_sessionRuns.endedUnseen(runId);
            sendWhenFree();
        });
    }
}

void OpenClawChatRequests::handleAnswer(const QString &key, const QJsonObject &frame, bool ok)
{
    const auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    if (ok) {
        qCDebug(lcOCWS, "chat.send ACK for %s", qUtf8Printable(key));
        // The gateway names the run it started; its events carry that id.
        const QString runId =
            frame.value(QLatin1String("payload")).toObject().value(QStringLiteral("runId")).toString();
        it->run->acknowledged(runId);
        if (!runId.isEmpty() && runId != key) {
            m_sessionRuns.withdrawn(key);
            m_sessionRuns.sent(runId, it->run->sessionKey());
        }
        return;
    }
    m_sessionRuns.withdrawn(key);
    const OpenClawGatewayError error = OpenClawGatewayError::of(frame);
    qCWarning(lcOCWS, "Chat request %s failed: %s", qUtf8Printable(key), qUtf8Printable(error.loggable()));
    finishRequest(key, Result<QString>::failure(BridgeError::apiError(error.message)));
}

void OpenClawChatRequests::boundReached(const QString &key)
{
    const auto it = m_pending.find(key);
    if (it == m_pending.end())
        return;
    // A message held that long is the busy session's doing, not a fault; it was never sent.
    if (!it->sent) {
        qCWarning(lcOCWS, "The session stayed busy; the request %s was not sent", qUtf8Printable(key));
        finishRequest(key, Result<QString>::failure(BridgeError::apiError(OpenClawChatRun::busyMessage())));
        return;
    }
    // A running answer is only given up here: the agent's run goes on at the gateway.
    qCWarning(lcOCWS, "No news of the answer to %s in time — giving it up; its run goes on at the gateway",
              qUtf8Printable(key));
    finishRequest(key, Result<QString>::failure(
                           BridgeError::apiError(QStringLiteral("OpenClaw WS request timed out"))));
}

void OpenClawChatRequests::feed(const QString &name, const QJsonObject &payload)
{
    const OpenClawRunEvent event(name, payload);
    m_sessionRuns.feed(event);
    // One chat at a time: the table holds at most one request.
    if (m_pending.isEmpty())
        return;
    PendingRequest &pending = m_pending.begin().value();
    if (!pending.sent) {
        // A run's last events may lack the session key: any event may have freed the session.
        sendWhenFree();
        return;
    }
    const std::shared_ptr<OpenClawChatRun> run = pending.run;
    OpenClawChatRun::Output output = run->feed(event);
    if (output.news)
        pending.bound->start(m_settings.chatRequestTimeout);
    applyRunOutput(run, std::move(output));
}

void OpenClawChatRequests::applyRunOutput(const std::shared_ptr<OpenClawChatRun> &run,
                                          OpenClawChatRun::Output output)
{
    const QString key = run->idempotencyKey();
    const auto it = m_pending.find(key);
    if (it == m_pending.end() || it->run != run)
        return;
    if (output.queued)
        m_sessionRuns.queued(run->sessionKey(), m_settings.queuedRunStartWait);
    if (output.chunk && it->onDelta) {
        const StreamDeltaHandler onDelta = it->onDelta;
        onDelta(output.chunk->delta, output.chunk->accumulated);
    }
    if (output.end)
        finishRequest(key, std::move(*output.end));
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
    m_release->stop();
    if (result.isOk())
        qCInfo(lcOCWS, "Stream complete (%ld chars)", OpenClawText::graphemeCount(result.value()));
    if (request.completion)
        request.completion(std::move(result));
}

void OpenClawChatRequests::failAll(const Error &error)
{
    // An answer would have come on the socket that went.
    m_askedRun.clear();
    const QList<QString> keys = m_pending.keys();
    for (const QString &key : keys)
        finishRequest(key, Result<QString>::failure(error));
}
