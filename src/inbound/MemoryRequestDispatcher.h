#pragma once

// The memory calls that wait for the relay's "agent_memory_read_response" or
// "agent_memory_write_response", keyed by "request_id". Each ends exactly once: with the reply, with the
// send failure, or with BackendError::cancelled() when its time limit passes.

#include "inbound/RelaySender.h"
#include "platform/Error.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

class QTimer;

class MemoryRequestDispatcher : public QObject
{
    Q_OBJECT
public:
    using Completion = std::function<void(const Result<QJsonValue> &)>;

    static MemoryRequestDispatcher &shared();

    // Registers the waiting call before sending, then sends `payload`. `done` runs exactly once.
    void send(const QString &requestId, const QJsonObject &payload, const RelaySender &sender,
              std::chrono::milliseconds timeout, Completion done);

    // The bridge core's entry point for both memory replies: a map with "request_id" (the relay
    // message's "id") and "result" (its "content", absent when the message has none); "error" (text)
    // fails the call. Returns whether a waiting call took it; late, repeated and unknown replies are
    // dropped.
    bool handleReply(const QJsonObject &reply);

    int pendingCount() const { return int(m_pending.size()); }

private:
    struct Pending
    {
        Completion done;
        QTimer *timer = nullptr;
    };

    MemoryRequestDispatcher() = default;

    bool finish(const QString &requestId, const Result<QJsonValue> &result);

    QHash<QString, Pending> m_pending;
};
