#pragma once
// Client of the OpenClaw gateway's own WebSocket protocol (version 3): signed sign-in with the
// device identity, keep-alive, reopen with back-off, one streamed chat request at a time, and a
// one-time approval of this device through the openclaw command-line tool.

#include "openclaw/OpenClawDeviceApproval.h"
#include "openclaw/OpenClawWSState.h"
#include "platform/Error.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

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
    void setOpenClawBinaryPath(const std::optional<QString> &path) { m_openClawBinaryPath = path; }

    // Called with each growth of the answer text; set before sendChat(), cleared after.
    StreamDeltaHandler onStreamDelta;

    // Sends one "chat.send" and completes once (main thread) with the whole answer, or with
    // BridgeError openClawWebSocketNotConnected / networkError / apiError. A second request while
    // one is waiting is refused with apiError("OpenClaw WebSocket busy").
    void sendChat(const QString &userMessage, const QString &agentId, ChatCompletion completion);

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

Q_SIGNALS:
    void stateChanged(const OpenClawWSState &state);

private:
    struct PendingRequest
    {
        ChatCompletion completion;
        QTimer *timeout = nullptr;
    };

    void setState(const OpenClawWSState &state);
    void establishConnection();
    void checkChallengeTimeout(quint64 attempt);
    void handleSocketDropped(QWebSocket *socket);
    void handleMessage(const QString &text);
    void handleResponse(const QJsonObject &frame);
    void handleEvent(const QJsonObject &frame);
    void handleChallenge(const QJsonObject &payload, bool hasPayload);
    void handleConnectResponse(const QJsonObject &frame, bool ok);
    void handleChatResponse(const QString &id, const QJsonObject &frame, bool ok);
    void handleAgentEvent(const QString &event, const QJsonObject &payload);
    void handleChatFinal(const QJsonObject &payload);
    void handleShutdown(const QJsonObject &payload);
    bool belongsToActiveRun(const QJsonObject &payload);
    void retireActiveRuns();
    void applyText(const QString &text, bool defaultStream);
    void completeStream();
    void completeActive(const std::optional<QString> &answer, const std::optional<Error> &error);
    void startPingTimer();
    void stopPingTimer();
    // `delay` replaces the back-off delay for this one reopen (a planned gateway restart).
    void scheduleReconnect(std::optional<std::chrono::milliseconds> delay = std::nullopt);
    void handleDisconnect(std::optional<std::chrono::milliseconds> firstDelay = std::nullopt);
    void releaseSocket(bool close);
    void failAllPending(const Error &error);
    void resume(PendingRequest request, Result<QString> result);
    void attemptAutoApproval(const std::optional<QString> &requestId);
    void cancelAutoApproval();
    bool sendText(const QString &text);

    std::shared_ptr<OpenClawDeviceIdentity> m_identity;
    QWebSocket *m_socket = nullptr;
    quint64 m_attempt = 0;          // ties timers and socket signals to one attempt
    bool m_refusedOnSocket = false; // the gateway refused the connect on the current socket
    QTimer *m_pingTimer = nullptr;
    QTimer *m_reconnectTimer = nullptr;
    std::chrono::milliseconds m_reconnectDelay{1000};
    int m_reconnectAttempt = 0;
    bool m_isIntentionalDisconnect = false;
    bool m_isConnecting = false;
    QUrl m_gatewayURL;
    QString m_gatewayToken;
    std::optional<QString> m_connectRequestId;
    bool m_connectUsedDeviceToken = false;
    bool m_autoApprovalAttempted = false;
    QPointer<OpenClawDeviceApproval> m_approval;
    QTimer *m_approvalReconnectTimer = nullptr;
    std::optional<QString> m_openClawBinaryPath;

    QHash<QString, PendingRequest> m_pending;
    QString m_streamAccumulated;
    std::optional<QString> m_activeStreamRequestId;
    // Events naming another run or session are not this request's: the idempotency key, plus the
    // run id the gateway acknowledged when it differs.
    QStringList m_activeRunIds;
    QString m_activeSessionKey;
    // A busy session answers "final" without a message for a queued request, then answers it in a
    // new run on the same session key: the request follows that run.
    bool m_followNextRun = false;
    bool m_followingContinuation = false;
    // The agent run ended without text; the "chat" final that follows decides.
    bool m_activeRunEnded = false;
    // Runs of earlier requests (a timed-out one may still be streaming): never followed.
    QStringList m_pastRunIds;

    OpenClawWSState m_state = OpenClawWSState::disconnected();
};
