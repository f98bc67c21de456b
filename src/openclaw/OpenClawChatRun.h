#pragma once
// One "chat.send" request's view of the gateway's event stream: which runs answer it, the pieces of
// its answer and its end. No socket: the gateway link feeds it every "agent" and "chat" event it
// receives, reads the session's history when asked, and acts on what comes back.
//
// Every operator connection receives every run's events (other clients' chats, heartbeat runs, the
// gateway's recovery of an interrupted turn). A run is this request's own when it carries the
// request's idempotency key, which the gateway takes as the run id of a message it runs at once.
// A busy session queues the message instead (a "chat" final without text) and answers it later in
// a run with a fresh id that names nothing of it; that run may even start before the empty final,
// and a message that another client sent may just as well run first. So a run on the request's
// session that starts after the request was sent is only a candidate: once it has ended and the
// message is known to be queued, the session's history ("chat.history", the transcript in order)
// shows which user message its answer follows, and only when that is this request's own message
// is the answer handed over. Identical texts are told apart by the queue's order: the messages
// queued ahead of this one (empty finals seen before its own) each have their run first. Nothing the
// gateway sends ties the queued message to its run, so where that count is not known, or the user
// turn is not this message as the gateway shows it, the run is not taken: the person is told the
// answer cannot be had rather than given another client's. A run started from the queue cannot be
// stopped by this client, so a message given up stays at the gateway and its answer goes to nobody.

#include "openclaw/OpenClawRunEvent.h"
#include "openclaw/OpenClawSessionQueue.h"
#include "platform/Error.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

class OpenClawChatRun
{
public:
    struct Chunk
    {
        QString delta;
        QString accumulated; // always the previous chunk's accumulated + delta
    };

    // What one event (or one reading of the history) gives: at most a chunk, or the request's end
    // (answer or error), or a wish to read the session's history for historyRead(): at once, or
    // once more after a short delay (with a larger limit when `widerHistory`).
    struct Output
    {
        std::optional<Chunk> chunk;
        std::optional<Result<QString>> end;
        bool readHistory = false;
        bool readHistoryLater = false;
        bool widerHistory = false;
        // The event belongs to this request's run or, for a queued message, to its session.
        bool news = false;
    };

    // `message`: the text sent (the history shows it as OpenClawText::asShown() gives it).
    // `runsSeenBefore`: every run id the link has seen (or that earlier requests owned) before this
    // request was sent; none of them is ever taken for this request's answer. `queuedAhead`:
    // messages the session had queued (and not started) when it was sent; none when not known.
    OpenClawChatRun(const QString &idempotencyKey, const QString &sessionKey, const QString &message,
                    QSet<QString> runsSeenBefore,
                    std::optional<OpenClawSessionQueue::Count> queuedAhead = OpenClawSessionQueue::Count{});

    // The gateway acknowledged the request and named the run it started.
    void acknowledged(const QString &runId);
    // One "agent", "chat", "assistant" or "lifecycle" event. After an end the run takes nothing more.
    Output feed(const OpenClawRunEvent &event);
    // Since the send, the session's queue count became unknown (a message counted there, this
    // one included, may never run): no run with this text is taken from now on.
    void queueCountLost() { m_aheadKnown = false; }
    // The session's messages as "chat.history" gave them, oldest first; none when the gateway would
    // not give them (then nothing can tie an answer to the queued message, and the request fails).
    Output historyRead(const std::optional<QJsonArray> &messages);

    bool hasEnded() const { return m_ended; }
    // The session queued the message and no answer has been tied to it yet.
    bool isQueued() const { return m_queued; }
    // The runs this request owned (to be kept from later requests).
    QSet<QString> ownRuns() const { return m_ownRuns; }
    QString sessionKey() const { return m_sessionKey; }
    QString idempotencyKey() const { return m_idempotencyKey; }
    QString message() const { return m_message; }

    // What the person reads when the answer to a queued message cannot be had.
    static QString busyMessage();

private:
    struct Candidate
    {
        QString text; // the latest whole text
        bool ended = false;
        std::optional<QString> failure; // it ended with this error
        bool usedTools = false; // its turn holds tool calls, which may push the user turn out of a history
        bool readAgain = false; // the history has been read once more for it
        int aheadAtStart = 0;   // messages queued ahead of the request when it started
        int messages = 1;       // the messages its turn answers (several in a collected turn)
    };
    // NoTurn: the answer is there, the user turn before it is not (beyond the history's limit).
    enum class Tie { Ours, Collected, Other, NoTurn, Unknown };
    struct TieResult
    {
        Tie tie = Tie::Unknown;
        int messages = 1; // the messages the turn answers (several in a collected turn)
    };

    Output feedOwn(const OpenClawRunEvent &event);
    Output feedOther(const OpenClawRunEvent &event, bool onSession);
    Output applyText(const QString &text);
    // An ended candidate's history is to be read (after those before it).
    Output check(const QString &runId);
    Output checkNext();
    TieResult tieOf(const QString &answer, const QJsonArray &messages) const;
    // A failed run leaves no answer: its user turn is the latest one while no later run has begun.
    TieResult tieOfFailed(const QString &runId, const QJsonArray &messages) const;
    TieResult tieOfTurn(const QString &said) const;
    const QString &shownMessage() const;
    // How many of the messages queued ahead have had their run before `runId` started: each run
    // that started after one of them was queued is taken for it, in order.
    int aheadRunBefore(const QString &runId) const;
    Output end(Result<QString> result);
    Output endWithText(const QString &finalMessage);

    QString m_idempotencyKey;
    QString m_sessionKey;
    QString m_message;
    mutable std::optional<QString> m_shownMessage; // as the history shows it, once needed
    QSet<QString> m_ownRuns;
    QSet<QString> m_seenRuns; // runs that are not this request's, and never will be
    bool m_queued = false;
    QHash<QString, Candidate> m_candidates; // runs on the session that started after the send
    QStringList m_candidateOrder;           // in the order they started
    QStringList m_toCheck;                  // candidates whose history is still to be read
    int m_ahead = 0;                        // messages queued ahead of this one, at most
    int m_aheadUnsure = 0;                  // of them, those that may have been running at the send
    bool m_aheadKnown = true;
    bool m_reading = false; // a reading of the history is under way
    bool m_runEndedWithoutText = false;
    bool m_ended = false;
    QString m_sent;   // what the app has received
    QString m_latest; // the run's latest whole text (may have restarted after a retry)
};
