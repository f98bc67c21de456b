#pragma once
// The connection of the gateway link: one WebSocket at a time to the gateway, signed in with the
// device identity (OpenClawSignIn: challenge, signed "connect", device token), kept alive with pings,
// reopened with back-off after a drop, waited for through an announced restart, and approved through the
// openclaw tool after a "NOT_PAIRED" refusal (OpenClawDeviceApprovalFlow). It hands every run
// event on, and its request layer (calls()) the answers to requests.

#include "openclaw/OpenClawGatewayCalls.h"
#include "openclaw/OpenClawLinkSettings.h"
#include "openclaw/OpenClawSignIn.h"
#include "openclaw/OpenClawWSState.h"
#include "platform/Error.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class OpenClawDeviceApprovalFlow;
class OpenClawDeviceIdentity;
class QTimer;
class QWebSocket;

class OpenClawGatewayConnection : public QObject
{
    Q_OBJECT

public:
    OpenClawGatewayConnection(std::shared_ptr<OpenClawDeviceIdentity> identity,
                              const OpenClawLinkSettings &settings, QObject *parent = nullptr);
    // Holds from the next use of each value.
    void setSettings(const OpenClawLinkSettings &settings) { m_settings = settings; }
    ~OpenClawGatewayConnection() override;

    // Stores endpoint and token, resets back-off and the approval flag, and starts an attempt.
    void connect(const QUrl &gatewayURL, const QString &token);
    // The identity made once the keyring could be read; the next sign-in uses it.
    void setIdentity(std::shared_ptr<OpenClawDeviceIdentity> identity)
    {
        m_signIn.setIdentity(std::move(identity));
    }
    // Closes on request (code 1001); no reopen.
    void disconnect();

    OpenClawWSState state() const { return m_state; }
    bool isSocketRunning() const;
    bool isUsable() const { return m_state.isConnected() && isSocketRunning(); }
    void setOpenClawBinaryPath(const std::optional<QString> &path);
    OpenClawGatewayCalls &calls() { return m_calls; }

    void resumeAttempts();
    bool restartUnderWay() const;
    bool wakingUp() const { return restartUnderWay() && m_waking; }
    void afterRestart(QObject *context, std::function<void()> then);

    static QString webSocketAddress(const QUrl &gatewayURL);

Q_SIGNALS:
    void stateChanged(const OpenClawWSState &state);
    // Signed in, just before the state says so; `gatewayRestarted`: the gateway says it started
    // after the link before this one was lost.
    void signedIn(bool gatewayRestarted);
    // An "agent", "chat", "assistant" or "lifecycle" event with an object payload.
    void runEvent(const QString &event, const QJsonObject &payload);
    // The socket went (or was closed): whatever waits on it fails with `error`.
    void requestsLost(const Error &error);

private:
    void setState(const OpenClawWSState &state);
    // Back-off, restart window and approval flag as for a first attempt.
    void startAfresh();
    void establishConnection();
    void checkChallengeTimeout(quint64 attempt);
    void handleSocketDropped(QWebSocket *socket);
    void handleMessage(const QString &text);
    void handleEvent(const QJsonObject &frame);
    void handleChallenge(const QJsonObject &payload, bool hasPayload);
    void handleConnectResponse(const QJsonObject &frame, bool ok);
    void handleNotPaired(const QJsonObject &frame);
    void handleShutdown(const QJsonObject &payload);
    // `delay` replaces the back-off delay for this one reopen (a planned gateway restart).
    void scheduleReconnect(std::optional<std::chrono::milliseconds> delay = std::nullopt);
    void handleDisconnect(std::optional<std::chrono::milliseconds> firstDelay = std::nullopt);
    void releaseSocket(bool close);
    // The resumed attempt failed: whoever waits for it goes on.
    void endWake();
    bool sendText(const QString &text);

    OpenClawLinkSettings m_settings;
    OpenClawSignIn m_signIn;
    OpenClawGatewayCalls m_calls;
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
    OpenClawDeviceApprovalFlow *m_approval = nullptr;
    // Set while an announced restart, or the attempt that resumed a link that gave up, is under way.
    std::optional<QDeadlineTimer> m_restartWindow;
    QElapsedTimer m_signedInLinkLost;
    bool m_waking = false; // the window is the resumed attempt's

    OpenClawWSState m_state = OpenClawWSState::disconnected();
};
