/*
 * Keeps one pending entry per message id, holding its completion, start time and single-shot
 * timer. send() adds the entry before the relay send. The entry then leaves through exactly one of
 * three paths: the failed send, the timer, or a matching reply passed to handleReply(). Each path
 * goes through finish(), which removes the entry and runs its completion.
 */
#include "inbound/AgentNotificationDispatcher.h"

#include <QTimer>

AgentNotificationDispatcher &AgentNotificationDispatcher::shared()
{
    // Built on the heap and never destroyed.
    static AgentNotificationDispatcher *instance = new AgentNotificationDispatcher;
    return *instance;
}

void AgentNotificationDispatcher::send(const QString &messageId, const QJsonObject &payload,
                                       const RelaySender &sender, std::chrono::milliseconds maxWait,
                                       Completion done)
{
    // The duplicate call's `done` runs at once, before this returns, and the first call's entry is
    // left as it is.
    if (m_pending.contains(messageId)) {
        // Never let a second call take over the first one's reply.
        done(NotificationResult{QStringLiteral("error"), std::nullopt, std::nullopt,
                                QStringLiteral("duplicate message id"), false});
        return;
    }

    // Parented to the dispatcher. finish() stops it and deletes it later, so the pointer stays
    // valid for the rest of this call even when finish() has already run.
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(maxWait);
    connect(timer, &QTimer::timeout, this, [this, messageId] {
        finish(messageId, NotificationResult{QStringLiteral("unavailable"), std::nullopt, std::nullopt,
                                             QStringLiteral("no reply"), true});
    });
    m_pending.insert(messageId, PendingResponse{std::move(done), QDateTime::currentDateTimeUtc(), timer});

    // The entry must exist before this, because a reply handled during the send has to find it. If
    // the send fails, `done` runs before this returns.
    const Result<void> sent = sender.send(payload);
    if (!sent.isOk()) {
        finish(messageId,
               NotificationResult{QStringLiteral("error"), std::nullopt, std::nullopt,
                                  QStringLiteral("relay send failed: ") + sent.error().description(), false});
        return;
    }
    // The reply may already have come in while sending.
    if (m_pending.contains(messageId))
        timer->start();
}

bool AgentNotificationDispatcher::handleReply(const QJsonObject &reply)
{
    const QJsonValue messageId = reply.value(QLatin1String("message_id"));
    if (!messageId.isString())
        return false;

    const auto optionalText = [&reply](const char *key) -> std::optional<QString> {
        const QJsonValue value = reply.value(QLatin1String(key));
        return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
    };
    NotificationResult result;
    // A reply without a text "result" still finishes the call, as "unavailable" with timedOut
    // false. For example, {"message_id":"m1"} gives result "unavailable" and no other fields.
    result.result = optionalText("result").value_or(QStringLiteral("unavailable"));
    result.userResponse = optionalText("user_response");
    result.conversationId = optionalText("conversation_id");
    result.error = optionalText("error");
    return finish(messageId.toString(), result);
}

std::optional<QDateTime> AgentNotificationDispatcher::startedAt(const QString &messageId) const
{
    const auto it = m_pending.constFind(messageId);
    if (it == m_pending.constEnd())
        return std::nullopt;
    return it->startedAt;
}

bool AgentNotificationDispatcher::finish(const QString &messageId, const NotificationResult &result)
{
    const auto it = m_pending.find(messageId);
    if (it == m_pending.end())
        return false;
    // The entry is moved out and erased before `done` runs, so the completion can start a new send
    // with the same message id without finding this entry.
    PendingResponse pending = std::move(it.value());
    m_pending.erase(it);
    pending.timer->stop();
    pending.timer->deleteLater();
    pending.done(result);
    return true;
}
