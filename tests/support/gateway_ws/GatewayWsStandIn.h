#pragma once

// A stand-in for the OpenClaw gateway's WebSocket protocol (version 3) on 127.0.0.1: it sends the
// connect challenge, checks the connect request's Ed25519 signature with the public key sent in it,
// answers with scripted sign-in results (hello-ok, "NOT_PAIRED" with a request id, other refusals,
// each refusal followed by a close with 1008), acknowledges "chat.send" with the run id and plays
// scripted runs of "agent" and "chat" events with their timing, including the real gateway's habits:
// a message sent while the session is busy is acknowledged, closed with a "chat" final without a
// message, and answered in a new run on the same session key (which may start before that final);
// a message goes into the transcript as the gateway's history shows it (NFC, control characters
// removed, blanks collapsed, line ends trimmed, a leading dated bracket gone); a
// restart is announced with a "shutdown" event and the sockets are closed with 1012. Every open
// socket also receives runs that are not its own (another client's chat, heartbeat runs, the
// recovery of a turn that a restart interrupted), late events may lack their "sessionKey", and a
// retry inside a run starts its text again. Each session keeps a transcript as the gateway does (the user
// message a run answers, then its answer), which "chat.history" returns in order; "chat.abort" is recorded
// and answers "aborted" for a run under way (by its run id) but, as on the real gateway for a
// message still queued, withdraws nothing else.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>

class QWebSocket;
class QWebSocketServer;

class GatewayWsStandIn : public QObject
{
    Q_OBJECT
public:
    struct ConnectAnswer
    {
        enum Kind { HelloOk, Refuse, NoAnswer };
        Kind kind = HelloOk;
        QString deviceToken; // HelloOk: sent as payload.auth.deviceToken when not empty
        QString code;        // Refuse
        QString message;     // Refuse; left out when empty
        QString requestId;   // Refuse: error.details.requestId when not empty
        bool closeAfterRefusal = true;

        static ConnectAnswer helloOk(const QString &deviceToken = {});
        static ConnectAnswer notPaired(const QString &requestId = {});
        static ConnectAnswer refuse(const QString &code, const QString &message);
        static ConnectAnswer noAnswer();
    };

    struct RunStep
    {
        enum Kind {
            AgentText, // "agent" event, stream "assistant", data.text = text (cumulative)
            Lifecycle, // "agent" event, stream "lifecycle", data.phase = text
            ChatDelta, // "chat" event, state "delta", message text = text
            ChatFinal, // "chat" event, state "final", message text = text
            ChatError, // "chat" event, state "error", errorMessage = text
            Event,     // any event: name = text, payload = payload (ids added unless omitted)
            Close,     // the gateway closes the socket with closeCode
            Said,      // no event: the run's user message goes into the session's transcript (text,
                       // or the request's message when empty), as the gateway writes it when a run
                       // starts; the run's answer follows when the run ends (its last text at the
                       // lifecycle end, else the text of its ChatFinal)
        };
        Kind kind = AgentText;
        QString text;
        int delayMs = 0;             // after the previous step
        QString runId;               // empty: the request's idempotency key
        QString sessionKey;          // empty: the request's session key
        bool omitIds = false;        // send neither runId nor sessionKey
        bool omitSessionKey = false; // send the runId only, as late events of a run may
        bool omitMessage = false;    // ChatFinal: no "message" at all
        QJsonObject payload;         // Event
        int closeCode = 1000;        // Close

        static RunStep agentText(const QString &text, int delayMs = 0);
        static RunStep lifecycle(const QString &phase, int delayMs = 0);
        static RunStep chatDelta(const QString &text, int delayMs = 0);
        static RunStep chatFinal(const QString &text, int delayMs = 0);
        // The final of a request that the busy session queued: no message, no text.
        static RunStep chatFinalWithoutMessage(int delayMs = 0);
        static RunStep chatError(const QString &message, int delayMs = 0);
        static RunStep event(const QString &name, const QJsonObject &payload, int delayMs = 0);
        static RunStep close(int code, int delayMs = 0);
        static RunStep said(const QString &text = {}, int delayMs = 0);
    };

    struct ChatScript
    {
        bool acknowledge = true;
        QString refuseCode; // non-empty: refuse the request with this code and refuseMessage
        QString refuseMessage;
        QList<RunStep> steps;

        // the request's message into the transcript, lifecycle start, the cumulative texts as
        // "assistant" events and "chat" deltas, lifecycle end, chat final.
        static ChatScript growingReply(const QStringList &cumulativeTexts, int stepDelayMs = 0);
        // The request is queued behind a busy session: its own run ends at once with a final
        // without message, then the answer comes as a growing reply in the run `continuationRunId`
        // on the same session key.
        static ChatScript
        queuedThenAnswered(const QStringList &cumulativeTexts,
                           const QString &continuationRunId = QStringLiteral("queued-continuation"),
                           int stepDelayMs = 0);
        // The request is queued behind nothing (another run has just ended): the run `runId` that
        // answers it starts, with its user message in the transcript, before the request's own
        // final without message, and then answers with `answer`.
        static ChatScript queuedRunStartsFirst(const QString &answer, const QString &runId);
        // The model's stream is cut and the gateway retries inside the same run: the assistant text
        // grows through `firstTexts`, then starts again and grows through `retriedTexts`.
        static ChatScript retriedReply(const QStringList &firstTexts, const QStringList &retriedTexts);
    };

    struct ConnectRecord
    {
        QJsonObject frame;
        QJsonObject params;
        QString nonce;         // the nonce challenged on that socket
        QByteArray signedText; // as rebuilt from the request
        bool signatureValid = false;
    };

    explicit GatewayWsStandIn(QObject *parent = nullptr);
    ~GatewayWsStandIn() override;

    bool listen(quint16 port = 0);
    void close();
    quint16 port() const;
    // "http://127.0.0.1:<port>", the endpoint form the bridge is given.
    QUrl httpEndpoint() const;

    // Script.
    bool sendChallenge = true;
    bool challengeWithNonce = true;
    int challengeDelayMs = 0;
    QList<ConnectAnswer> connectAnswers; // consumed one per connect request
    ConnectAnswer defaultConnectAnswer;  // when connectAnswers is empty
    QList<ChatScript> chatScripts;       // consumed one per chat.send
    ChatScript defaultChatScript = ChatScript::growingReply({QStringLiteral("Hello")});

    // Record.
    int connectionCount() const { return m_connectionCount; }
    int openConnections() const;
    QList<ConnectRecord> connects() const { return m_connects; }
    QList<QJsonObject> chatRequests() const { return m_chatRequests; }
    QList<int> clientCloseCodes() const { return m_clientCloseCodes; }
    QList<QJsonObject> abortRequests() const { return m_abortRequests; }
    QList<QJsonObject> historyRequests() const { return m_historyRequests; } // their params
    QStringList waitRequests() const { return m_waitRequests; }              // "agent.wait" run ids
    // The session's transcript as "chat.history" gives it: {role, content: [{type, text}], timestamp}.
    QJsonArray transcript(const QString &sessionKey) const;
    void addToTranscript(const QString &sessionKey, const QString &role, const QString &text);
    // False: "chat.history" is refused (as for an operator without the read scope).
    bool historyReadable = true;
    // As the real gateway: a message (a "chat.send", or a run given to playRun) that arrives while
    // its session is busy is queued: a "chat" final without message under its id at once, then its
    // steps under a fresh run id ("queued-<n>") once the session is free, in order, queueDebounceMs
    // after the run before (a message that comes meanwhile runs at once). A session is busy from a
    // message's arrival to its last step (a run's start is announced only with its first step, which
    // may be seconds later) and busyAfterEndMs beyond, while the gateway stores the reply. Steps go
    // to every socket open when each is played, also one opened after a drop.
    bool queueWhileBusy = false;
    int queueDebounceMs = 0;
    int busyAfterEndMs = 0;

    // Sends an event to every open socket now.
    void broadcastEvent(const QString &event, const QJsonObject &payload);
    // Plays a run that no request of the socket started (another client's chat, a heartbeat run) to
    // every open socket.
    void playRun(const QString &runId, const QString &sessionKey, const QList<RunStep> &steps);
    // As the real gateway after a restart that interrupted a turn: once a client has signed in again
    // it runs the last chat's turn again in a new run on the same session, `recoveryDelayMs` later
    // (only when set; the stand-in does not tell a finished turn from an interrupted one).
    QList<RunStep> recoveryRun;
    int recoveryDelayMs = 0;
    QString recoveryRunId = QStringLiteral("recovery-run");
    // Announces a restart (as announceRestart), stops listening and listens again on the same port
    // `downMs` later, as a new process: no session busy, nothing queued, its uptime in hello-ok
    // counted from then. "agent.wait" answers "ok" for a run whose end was played, else "timeout"
    // (under way, or unknown); with a timeoutMs, for an ended run only once its session is free.
    void restart(int restartExpectedMs, int downMs);
    // Closes every open socket with `code`.
    void closeAll(int code);
    // As the real gateway before a restart: "shutdown" with "restartExpectedMs" (null when
    // negative), then every socket closed with 1012 ("service restart").
    void announceRestart(int restartExpectedMs);

    // The signed text as the gateway rebuilds it from a connect request's params.
    static QByteArray signedTextFor(const QJsonObject &params, const QString &nonce);
    static bool verifySignature(const QByteArray &publicKey, const QByteArray &message,
                                const QByteArray &signature);

Q_SIGNALS:
    void clientConnected();
    void connectReceived();
    void chatReceived(const QJsonObject &params);
    void clientDisconnected(int closeCode);

private:
    void onNewConnection();
    void onText(QWebSocket *socket, const QString &text);
    void handleConnect(QWebSocket *socket, const QJsonObject &frame);
    void handleChatSend(QWebSocket *socket, const QJsonObject &frame);
    void handleHistory(QWebSocket *socket, const QJsonObject &frame);
    void handleWait(QWebSocket *socket, const QJsonObject &frame);
    void handleAbort(QWebSocket *socket, const QJsonObject &frame);
    // Writes what `step` adds to its session's transcript (`message`: the request's own, for a Said
    // step without text).
    void writeTranscript(const RunStep &step, const QString &runId, const QString &sessionKey,
                         const QString &message);
    // `record`: this playing writes the transcript (a run played to every socket writes it once).
    // `occupied`: the session (lower case) this playing keeps busy, given back after its last step.
    // A null `socket` with `everySocket`: each step goes to the sockets open then.
    void playSteps(QPointer<QWebSocket> socket, QList<RunStep> steps, QString runId, QString sessionKey,
                   QString message, bool record, QString occupied = {}, bool everySocket = false);
    // Queues or plays a message under queueWhileBusy: true when it was queued.
    bool queueIfBusy(const QList<RunStep> &steps, const QString &runId, const QString &sessionKey,
                     const QString &message);
    void release(const QString &session);
    void startNextQueued(const QString &session);
    static void sendJson(QWebSocket *socket, const QJsonObject &object);

    QWebSocketServer *m_server = nullptr;
    QList<QPointer<QWebSocket>> m_sockets;
    QHash<QWebSocket *, QString> m_nonces;
    int m_connectionCount = 0;
    QList<ConnectRecord> m_connects;
    QList<QJsonObject> m_chatRequests;
    QList<int> m_clientCloseCodes;
    QList<QJsonObject> m_abortRequests;
    QList<QJsonObject> m_historyRequests;
    QHash<QString, QJsonArray> m_transcripts; // by lower-case session key
    QHash<QString, QString> m_runTexts;       // by run id: its latest text, until it is in the transcript
    QSet<QString> m_answeredRuns;
    QSet<QString> m_liveRuns;  // started (lifecycle) and not ended
    QSet<QString> m_endedRuns; // a lifecycle end, or a "chat" final or error, played
    QStringList m_waitRequests;
    QElapsedTimer m_listening;
    QString m_lastSessionKey;        // of the last chat.send
    QString m_interruptedSessionKey; // the last chat's session when the sockets were closed
    struct Queued
    {
        QList<RunStep> steps;
        QString sessionKey;
        QString message;
    };
    QHash<QString, int> m_busy;                               // messages under way, by lower-case session key
    QHash<QString, QString> m_runSessions;                    // run id → its lower-case session key
    QHash<QString, QList<std::function<void()>>> m_doneWaits; // "agent.wait" answers, by session
    QHash<QString, QList<Queued>> m_queued;                   // by lower-case session key
    int m_queuedRuns = 0;
};
