#pragma once
// Client of the OpenClaw gateway's own WebSocket protocol (version 3), as the rest of the bridge
// sees it. It is made of the connection (OpenClawGatewayConnection: sign-in, keep-alive, reopen,
// restart window, device approval), its request layer (OpenClawGatewayCalls) and the owner of chat
// requests (OpenClawChatRequests: waiting requests, bounds, history readings, withdrawal), which
// leaves which events answer a chat to OpenClawChatRun.

#include "openclaw/OpenClawLinkSettings.h"
#include "openclaw/OpenClawWSState.h"
#include "platform/Error.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class OpenClawChatRequests;
class OpenClawDeviceIdentity;
class OpenClawGatewayConnection;

class OpenClawWebSocket : public QObject
{
    Q_OBJECT
    Q_PROPERTY(OpenClawWSState state READ state NOTIFY stateChanged)

public:
    using ChatCompletion = std::function<void(Result<QString>)>;
    // (new piece, whole text so far)
    using StreamDeltaHandler = std::function<void(const QString &delta, const QString &accumulated)>;

    // Reads or makes the device identity in the shared secret store without waiting for it, never
    // asking the person to unlock: until it is there (the keyring unlocked, answering again), a
    // connect waits for it.
    explicit OpenClawWebSocket(QObject *parent = nullptr);
    // With a given identity (may be null), for tests and tools.
    OpenClawWebSocket(std::shared_ptr<OpenClawDeviceIdentity> identity, QObject *parent = nullptr);
    ~OpenClawWebSocket() override;

    // Stores endpoint and token, resets back-off and the approval flag, and starts an attempt.
    // `gatewayURL` is the gateway's http(s) endpoint; the socket goes to ws(s) on the same host/port.
    void connect(const QUrl &gatewayURL, const QString &token);
    // Closes on request (code 1001), fails waiting requests with "Disconnected"; no reopen.
    void disconnect();

    OpenClawWSState state() const;
    // A current socket exists and is open.
    bool isSocketRunning() const;
    // What the chat fast path needs: connected and the socket open.
    bool isUsable() const { return state().isConnected() && isSocketRunning(); }

    // Path of the openclaw tool (OpenClawCLI::locate()); none disables the auto-approval.
    void setOpenClawBinaryPath(const std::optional<QString> &path);

    // Sends one "chat.send": `onDelta` gets each growth of this answer's text until it ends, and
    // `completion` runs once (main thread) with the whole answer, or with BridgeError
    // openClawWebSocketNotConnected / networkError / apiError. A second request while one is waiting
    // is refused with apiError("OpenClaw WebSocket busy"). The message is held while its session has
    // a run under way (at most queuedMessageCeiling, then apiError(OpenClawChatRun::busyMessage()));
    // one the gateway queues all the same gets that busy error at once (it stays queued at the
    // gateway, its answer to nobody). A request that goes chatRequestTimeout without news of its
    // answer gets apiError("OpenClaw WS request timed out") while its run goes on at the gateway.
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
    bool wakingUp() const;
    // Runs `then` (on `context`) once the link is signed in again or the restart window is over; at
    // once when no restart is under way.
    void afterRestart(QObject *context, std::function<void()> then);

    // ws(s) address for a gateway endpoint (path dropped when host and port are explicit).
    static QString webSocketAddress(const QUrl &gatewayURL);
    // The exact bytes signed in the connect request.
    static QByteArray signedPayload(const QString &deviceId, qint64 signedAtMs, const QString &token,
                                    const QString &nonce);

    // The link's durations and limits; a change is handed to its parts at once and holds from
    // their next use of it.
    OpenClawLinkSettings settings() const { return m_settings; }
    void setSettings(const OpenClawLinkSettings &settings);
    template <typename Change> void changeSettings(Change change)
    {
        OpenClawLinkSettings changed = m_settings;
        change(changed);
        setSettings(changed);
    }

Q_SIGNALS:
    void stateChanged(const OpenClawWSState &state);

private:
    void loadIdentity();

    OpenClawLinkSettings m_settings;
    bool m_identityPending = false;
    std::optional<std::pair<QUrl, QString>> m_waitingConnect; // asked for before the identity was there
    QObject *m_identityWatch = nullptr;
    std::unique_ptr<OpenClawGatewayConnection> m_connection;
    std::unique_ptr<OpenClawChatRequests> m_chats;
};
