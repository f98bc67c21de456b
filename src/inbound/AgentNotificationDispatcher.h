#pragma once

// The notification calls that wait for the relay's "agent_notification_response", keyed by
// "message_id". Every waiting call ends exactly once: with the reply, at once when the send fails,
// or with "unavailable" when no reply comes within its wait.

#include "inbound/RelaySender.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

class AgentNotificationDispatcher : public QObject
{
    Q_OBJECT
public:
    struct NotificationResult
    {
        QString result;
        std::optional<QString> userResponse;
        std::optional<QString> conversationId;
        std::optional<QString> error;
        bool timedOut = false; // no reply came within the wait
    };
    using Completion = std::function<void(const NotificationResult &)>;

    static AgentNotificationDispatcher &shared();

    // Registers the waiting call before sending, then sends `payload`. `done` runs exactly once.
    void send(const QString &messageId, const QJsonObject &payload, const RelaySender &sender,
              std::chrono::milliseconds maxWait, Completion done);

    // The bridge core's entry point for every "agent_notification_response": a map with "message_id"
    // (the relay message's "id") and "result" (its "content"); "user_response", "conversation_id" and
    // "error" are read when present. Returns whether a waiting call took it; late, repeated and
    // unknown replies are dropped.
    bool handleReply(const QJsonObject &reply);

    int pendingCount() const { return int(m_pending.size()); }
    std::optional<QDateTime> startedAt(const QString &messageId) const;

private:
    struct PendingResponse
    {
        Completion done;
        QDateTime startedAt;
        QTimer *timer = nullptr;
    };

    AgentNotificationDispatcher() = default;

    // Removes the entry and runs its completion; false when there was none.
    bool finish(const QString &messageId, const NotificationResult &result);

    QHash<QString, PendingResponse> m_pending;
};
