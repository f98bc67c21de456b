#pragma once
// One "chat.send" request's view of the gateway's event stream: the pieces of its answer and its
// end. No socket: the gateway link feeds it every "agent" and "chat" event it receives.
//
// Every operator connection receives every run's events (other clients' chats, heartbeat runs, the
// gateway's recovery of an interrupted turn). A run is this request's own only when it carries the
// request's idempotency key, which the gateway takes as the run id of a message it runs at once.
// A busy session queues the message instead (a "chat" final without text) and answers it later in
// a run with a fresh id that names nothing of it, announced seconds after messages of others may
// have been accepted: nothing the gateway sends ties that run to the message, so a queued message
// gets the busy text rather than what may be another client's answer.

#include "openclaw/OpenClawRunEvent.h"
#include "platform/Error.h"

#include <QSet>
#include <QString>

#include <optional>

class OpenClawChatRun
{
public:
    struct Chunk
    {
        QString delta;
        QString accumulated; // always the previous chunk's accumulated + delta
    };

    // What one event gives: at most a chunk, or the request's end (answer or error).
    struct Output
    {
        std::optional<Chunk> chunk;
        std::optional<Result<QString>> end;
        bool news = false;   // the event belongs to this request's run
        bool queued = false; // the gateway queued the message: a run of its own will take it later
    };

    OpenClawChatRun(const QString &idempotencyKey, const QString &sessionKey);

    // The gateway acknowledged the request and named the run it started.
    void acknowledged(const QString &runId);
    // One "agent", "chat", "assistant" or "lifecycle" event. After an end the run takes nothing more.
    Output feed(const OpenClawRunEvent &event);

    bool hasEnded() const { return m_ended; }
    QString sessionKey() const { return m_sessionKey; }
    QString idempotencyKey() const { return m_idempotencyKey; }

    // What the person reads when the message's answer cannot be had.
    static QString busyMessage();

private:
    Output feedOwn(const OpenClawRunEvent &event);
    Output applyText(const QString &text);
    Output end(Result<QString> result);
    Output endWithText(const QString &finalMessage);

    QString m_idempotencyKey;
    QString m_sessionKey;
    QSet<QString> m_ownRuns;
    bool m_runEndedWithoutText = false;
    bool m_ended = false;
    QString m_sent;   // what the app has received
    QString m_latest; // the run's latest whole text (may have restarted after a retry)
};
