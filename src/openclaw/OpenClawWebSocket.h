#pragma once
// Client of the OpenClaw gateway's own WebSocket protocol (version 3): signed sign-in with the
// device identity, keep-alive, reopen with back-off and the table of waiting requests, one streamed
// chat request at a time. Which events answer a chat is OpenClawChatRun's business (the link reads
// the session's history for it and withdraws a message it gives up on); approving this device
// after a "NOT_PAIRED" refusal is OpenClawDeviceApprovalFlow's.

#include "openclaw/OpenClawChatRun.h"
#include "openclaw/OpenClawWSState.h"
#include "openclaw/RecentRunIds.h"
#include "platform/Error.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class OpenClawDeviceApprovalFlow;
class OpenClawDeviceIdentity;
class QTimer;
class QWebSocket;

class OpenClawWebSocket : public QObject
{
    Q_OBJECT
    Q_PROPERTY(OpenClawWSState state READ state NOTIFY stateChanged)

public:
    using ChatCompletion = std::function<void(Result<QString>)>;
    // (new piece, whole text so far)
    using StreamDeltaHandler = std::function<void(const QString &delta, const QString &accumulated)>;

    // Creates the device identity from the shared secret store; without one every sign-in ends in
    // error("No device identity").
    explicit OpenClawWebSocket(QObject *parent = nullptr);
    // With a given identity (may be null), for tests and tools.
    OpenClawWebSocket(std::shared_ptr<OpenClawDeviceIdentity> identity, QObject *parent = nullptr);
    ~OpenClawWebSocket() override;

    // Stores endpoint and token, resets back-off and the approval flag, and starts an attempt.
    // `gatewayURL` is the gateway's http(s) endpoint; the socket goes to ws(s) on the same host/port.
    void connect(const QUrl &gatewayURL, const QString &token);
    // Closes on request (code 1001), fails waiting requests with "Disconnected"; no reopen.
    void disconnect();

    OpenClawWSState state() const { return m_state; }
    // A current socket exists and is open.
    bool isSocketRunning() const;
    // What the chat fast path needs: connected and the socket open.
    bool isUsable() const { return m_state.isConnected() && isSocketRunning(); }

    // Path of the openclaw tool (OpenClawCLI::locate()); none disables the auto-approval.
    void setOpenClawBinaryPath(const std::optional<QString> &path);

    // Sends one "chat.send": `onDelta` gets each growth of this answer's text until it ends, and
    // `completion` runs once (main thread) with the whole answer, or with BridgeError
    // openClawWebSocketNotConnected / networkError / apiError. A second request while one is waiting
    // is refused with apiError("OpenClaw WebSocket busy"). A message the busy session queued gets
    // the answer that its history ties to it, or apiError(OpenClawChatRun::busyMessage()).
    void sendChat(const QString &userMessage, const QString &agentId, StreamDeltaHandler onDelta,
                  ChatCompletion completion);

    // A sign that the gateway may be back (it answered over HTTP, or a chat wants it): when the link
    // has given up, its attempts start again from the first delay, and the first attempt can be
    // waited for like a restart (at most wakeWait; over as soon as it fails).
    void resumeAttempts();
    // The gateway announced a restart and its window (announced time plus restartGrace) is not over,
    // or the attempt that resumeAttempts() started is still under way.
    bool restartUnderWay() const;
    // restartUnderWay() for the attempt of a link that had given up, not for an announced restart.
    bool wakingUp() const { return restartUnderWay() && m_waking; }
    // Runs `then` (on `context`) once the link is signed in again or the restart window is over; at
    // once when no restart is under way.
    void afterRestart(QObject *context, std::function<void()> then);

    // ws(s) address for a gateway endpoint (path dropped when host and port are explicit).
    static QString webSocketAddress(const QUrl &gatewayURL);
    // The exact bytes signed in the connect request.
    static QByteArray signedPayload(const QString &deviceId, qint64 signedAtMs, const QString &token,
                                    const QString &nonce);

    // Durations and limits (real values by default; tests shorten them).
    std::chrono::milliseconds challengeTimeout{10000};
    std::chrono::milliseconds pingInterval{30000};
    std::chrono::milliseconds chatRequestTimeout{120000};
    std::chrono::milliseconds initialReconnectDelay{1000};
    std::chrono::milliseconds maxReconnectDelay{30000};
    int maxReconnectAttempts = 20;
    std::chrono::milliseconds approvalReconnectDelay{1000};
    // Bounds of the wait that a gateway announces before its planned restart.
    std::chrono::milliseconds minRestartDelay{1000};
    std::chrono::milliseconds maxRestartDelay{60000};
    // How much longer than announced a chat waits for a restarting gateway.
    std::chrono::milliseconds restartGrace{5000};
    // How long a chat waits for the attempt that resumeAttempts() starts.
    std::chrono::milliseconds wakeWait{5000};
    // Messages of the session's history read to tie an answer to its queued message.
    int historyLimit = 100;

Q_SIGNALS:
    void stateChanged(const OpenClawWSState &state);

private:
    struct PendingRequest
    {
        ChatCompletion completion;
        StreamDeltaHandler onDelta;
        QTimer *timeout = nullptr;
        std::shared_ptr<OpenClawChatRun> run;
    };
    // The answer to a request of the link's own ("chat.history", "chat.abort"): the frame and "ok".
    using CallDone = std::function<void(const QJsonObject &frame, bool ok)>;

    void setState(const OpenClawWSState &state);
    void establishConnection();
    void checkChallengeTimeout(quint64 attempt);
    void handleSocketDropped(QWebSocket *socket);
    void handleMessage(const QString &text);
    void handleResponse(const QJsonObject &frame);
    void handleEvent(const QJsonObject &frame);
    void handleChallenge(const QJsonObject &payload, bool hasPayload);
    void handleConnectResponse(const QJsonObject &frame, bool ok);
    void handleNotPaired(const QJsonObject &error);
    void handleChatResponse(const QString &id, const QJsonObject &frame, bool ok);
    void handleRunEvent(const QString &event, const QJsonObject &payload);
    void handleShutdown(const QJsonObject &payload);
    void startPingTimer();
    void stopPingTimer();
    // `delay` replaces the back-off delay for this one reopen (a planned gateway restart).
    void scheduleReconnect(std::optional<std::chrono::milliseconds> delay = std::nullopt);
    void handleDisconnect(std::optional<std::chrono::milliseconds> firstDelay = std::nullopt);
    void releaseSocket(bool close);
    // The resumed attempt failed: whoever waits for it goes on.
    void endWake();
    // The one place where a request ends, however it ends.
    void finishRequest(const QString &id, Result<QString> result);
    void applyRunOutput(const QString &id, OpenClawChatRun::Output output);
    void readHistory(const QString &id);
    // Asks the gateway to drop a message the link gives up on, so that it is not answered to nobody.
    void withdraw(const PendingRequest &request);
    // Sends one request frame; `done` gets its answer (not when the socket goes first).
    bool call(const QString &method, const QJsonObject &params, CallDone done);
    void failAllPending(const Error &error);
    bool sendText(const QString &text);

    std::shared_ptr<OpenClawDeviceIdentity> m_identity;
    QWebSocket *m_socket = nullptr;
    quint64 m_attempt = 0;          // ties timers and socket signals to one attempt
    bool m_refusedOnSocket = false; // the gateway refused the connect on the current socket
    QTimer *m_pingTimer = nullptr;
    QTimer *m_reconnectTimer = nullptr;
    std::chrono::milliseconds m_reconnectDelay{1000};
    int m_reconnectAttempt = 0;
    bool m_gaveUp = false;
    bool m_isIntentionalDisconnect = false;
    bool m_isConnecting = false;
    QUrl m_gatewayURL;
    QString m_gatewayToken;
    std::optional<QString> m_connectRequestId;
    QString m_connectDeviceToken; // the device token the pending sign-in offered; empty: the gateway token
    // A device token the gateway refused and the keyring would not remove: never used again here.
    QString m_refusedDeviceToken;
    OpenClawDeviceApprovalFlow *m_approval = nullptr;
    // Set while an announced restart, or the attempt that resumed a link that gave up, is under way.
    std::optional<QDeadlineTimer> m_restartWindow;
    bool m_waking = false; // the window is the resumed attempt's

    QHash<QString, PendingRequest> m_pending;
    QHash<QString, CallDone> m_calls; // by request id, on the current socket
    // Runs seen on this link or owned by earlier requests: a later request never follows one of them.
    RecentRunIds m_knownRuns;

    OpenClawWSState m_state = OpenClawWSState::disconnected();
};
