#pragma once
// One "chat.send" request's view of the gateway's event stream: which runs answer it, the pieces of
// its answer and its end. No socket: the gateway link feeds it every "agent" and "chat" event it
// receives and acts on what comes back.
//
// Every operator connection receives every run's events (other clients' chats, heartbeat runs, the
// gateway's recovery of an interrupted turn), so a run is this request's only when it carries the
// request's own ids, or when the request was queued (a "chat" final without text) and the run starts
// after that, on the request's session, was never seen before the request was sent, and is not the
// follow-up of a message queued ahead (OpenClawSessionQueue counts those).

#include "platform/Error.h"

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <optional>

class OpenClawSessionQueue;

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
    };

    // `runsSeenBefore`: every run id the link has seen (or that earlier requests owned) before this
    // request was sent; none of them is ever followed. `queue` (outlives the run) tells how many
    // follow-up runs go by before the request's own when it is queued.
    OpenClawChatRun(const QString &idempotencyKey, const QString &sessionKey, QSet<QString> runsSeenBefore,
                    const OpenClawSessionQueue *queue);

    // The gateway acknowledged the request and named the run it started.
    void acknowledged(const QString &runId);
    // One "agent", "chat", "assistant" or "lifecycle" event. After an end the run takes nothing more.
    Output feed(const QString &event, const QJsonObject &payload);

    bool hasEnded() const { return m_ended; }
    // The runs this request owned (to be kept from later requests).
    QSet<QString> ownRuns() const { return m_ownRuns; }
    QString sessionKey() const { return m_sessionKey; }

    // The error of a queued request whose answer cannot be told from another message's.
    static QString untoldAnswerMessage();

private:
    enum class Phase {
        Own,     // the request's own run
        Queued,  // its own run ended without text: waiting for the run that answers it
        Follows, // following that run
    };

    bool belongs(const QString &event, const QJsonObject &payload);
    Output applyText(const QString &text);
    Output end(Result<QString> result);
    Output endWithText(const QString &finalMessage);

    QString m_sessionKey;
    QSet<QString> m_ownRuns;
    QSet<QString> m_seenRuns; // runs that are not this request's, and never will be
    const OpenClawSessionQueue *m_queue;
    Phase m_phase = Phase::Own;
    int m_runsToLetGo = 0; // follow-up runs of messages queued ahead, still to come
    bool m_runEndedWithoutText = false;
    bool m_ended = false;
    QString m_sent;   // what the app has received
    QString m_latest; // the run's latest whole text (may have restarted after a retry)
};
