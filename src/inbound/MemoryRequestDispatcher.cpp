/*
 * Pairs each memory call with the relay's reply by request id. send() records the call before
 * sending, and both handleReply() and the timer end in finish(), so whichever comes first
 * completes the call.
 */
#include "inbound/MemoryRequestDispatcher.h"

#include "core/AgentBackend.h"

#include <QTimer>

MemoryRequestDispatcher &MemoryRequestDispatcher::shared()
{
    static MemoryRequestDispatcher *instance = new MemoryRequestDispatcher;
    return *instance;
}

void MemoryRequestDispatcher::send(const QString &requestId, const QJsonObject &payload,
                                   const RelaySender &sender, std::chrono::milliseconds timeout,
                                   Completion done)
{
    // The duplicate fails at once, while the first call keeps waiting with its own timer.
    if (m_pending.contains(requestId)) {
        // Never let a second call take over the first one's reply.
        done(Result<QJsonValue>::failure(
            BackendError::invalidResponse(QStringLiteral("duplicate request id"))));
        return;
    }

    // The timer is parented to this dispatcher. finish() deletes it later rather than at once,
    // because finish() may be running inside this timer's own timeout signal.
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(timeout);
    connect(timer, &QTimer::timeout, this,
            [this, requestId] { finish(requestId, Result<QJsonValue>::failure(BackendError::cancelled())); });
    m_pending.insert(requestId, Pending{std::move(done), timer});

    const Result<void> sent = sender.send(payload);
    if (!sent.isOk()) {
        finish(requestId, Result<QJsonValue>::failure(sent.error()));
        return;
    }
    // If the reply arrived during send() itself, finish() has already stopped this timer and
    // queued it for deletion, so it must not be started.
    if (m_pending.contains(requestId))
        timer->start();
}

bool MemoryRequestDispatcher::handleReply(const QJsonObject &reply)
{
    const QJsonValue requestId = reply.value(QLatin1String("request_id"));
    if (!requestId.isString())
        return false;
    if (!m_pending.contains(requestId.toString()))
        return false;

    const QJsonValue error = reply.value(QLatin1String("error"));
    if (error.isString())
        return finish(requestId.toString(),
                      Result<QJsonValue>::failure(BackendError::invalidResponse(error.toString())));
    // An "error" text wins over any result. Without "result" the call gets an empty object, while
    // a "result" that is present but null is passed on as null.
    const QJsonValue result = reply.contains(QLatin1String("result")) ? reply.value(QLatin1String("result"))
                                                                      : QJsonValue(QJsonObject());
    return finish(requestId.toString(), Result<QJsonValue>::ok(result));
}

bool MemoryRequestDispatcher::finish(const QString &requestId, const Result<QJsonValue> &result)
{
    const auto it = m_pending.find(requestId);
    if (it == m_pending.end())
        return false;
    // The entry is erased before done runs, so a second finish() returns false, and a completion
    // that starts a new call under the same id is not refused as a duplicate.
    Pending pending = std::move(it.value());
    m_pending.erase(it);
    pending.timer->stop();
    pending.timer->deleteLater();
    pending.done(result);
    return true;
}
