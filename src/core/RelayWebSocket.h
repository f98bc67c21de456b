#pragma once

// The bridge's one WebSocket to the relay service ("/ws/bridge?token=…"): opens it, keeps it alive
// with a JSON ping and a ping frame, reports it connected once it has stayed up for a moment, hands
// each decoded RelayMessage on, and reopens it with back-off after a drop.

#include "core/RelayMessage.h"
#include "platform/Error.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;
class QWebSocket;

// Told about the link's life; every call comes on the main thread. Not owned by the link.
class RelayWebSocketDelegate
{
public:
    virtual ~RelayWebSocketDelegate() = default;
    virtual void relayWebSocketDidConnect() = 0;
    // The error that ended the link (a requested close reports a cancellation).
    virtual void relayWebSocketDidDisconnect(const std::optional<Error> &error) = 0;
    virtual void relayWebSocketDidReceive(const RelayMessage &message) = 0;
};

class RelayWebSocket : public QObject
{
    Q_OBJECT
public:
    explicit RelayWebSocket(QObject *parent = nullptr);
    ~RelayWebSocket() override;

    void setDelegate(RelayWebSocketDelegate *delegate) { m_delegate = delegate; }
    RelayWebSocketDelegate *delegate() const { return m_delegate; }

    // Opens the link with the bridge token unless one is already open or opening. The relay host
    // comes from the "relayHost" setting at every open (see RelayHost); a host that is not usable
    // is logged and nothing opens.
    void connect(const QString &token);
    // Closes the link on request; no reconnect follows until the next connect().
    void disconnect();

    // Sends one JSON text frame; frames sent while the socket is still opening go out once it is
    // open. Without a socket the message is dropped and logged. Any thread (hops to the link's own).
    void sendJSON(const QJsonObject &message);
    // As sendJSON(), but a missing socket drops the reply silently.
    void send(const RelayResponse &response);

    // Whether `error` (as told to the delegate) is the relay's refusal of the bridge token (HTTP 401
    // to the handshake): the link goes on trying, but only a new pairing mends it.
    static bool isTokenRefused(const Error &error);

    // True from the connected report until the link drops.
    bool isConnected() const { return m_connected; }
    // A socket exists (opening or open).
    bool isRunning() const { return m_socket != nullptr; }

    // Timings; tests shorten them.
    std::chrono::milliseconds connectedCheckDelay{2000};
    std::chrono::milliseconds pingInterval{30000};
    std::chrono::milliseconds jsonPingInterval{20000};
    std::chrono::milliseconds initialReconnectDelay{1000};
    std::chrono::milliseconds maxReconnectDelay{60000};
    // The wait before the next reopen after a drop.
    std::chrono::milliseconds reconnectDelay() const { return m_reconnectDelay; }

Q_SIGNALS:
    // Same events as the delegate's, for Qt-style observers.
    void linkConnected();
    void linkDisconnected(const std::optional<Error> &error);
    void messageReceived(const RelayMessage &message);
    // The relay answered a ping frame.
    void pongReceived();
    // A reopen has been scheduled this many milliseconds from now.
    void reconnectScheduled(qint64 delayMs);

private:
    void openConnection();
    void startPingTimer();
    void startJSONPingTimer();
    void sendPingFrame();
    void sendJSONPing();
    void connectedCheck(QWebSocket *socket);
    void reportConnected();
    void handleText(const QString &text);
    void handleSocketEnded(QWebSocket *socket);
    void handleDisconnect(const Error &error);
    void reconnectNow();
    void stopTimers();
    // Writes the frame, or queues it while the socket is opening; `failed` hears why a frame
    // could not go out (also a queued one whose socket never opened).
    void sendText(const QString &text, std::function<void(const QString &)> failed);
    void writeFrame(const QString &text, const std::function<void(const QString &)> &failed);
    void flushPending();
    QString redacted(QString text) const;
    void retireSocket(QWebSocket *socket, const QString &why);

    RelayWebSocketDelegate *m_delegate = nullptr;
    QWebSocket *m_socket = nullptr;
    struct PendingFrame
    {
        QString text;
        std::function<void(const QString &)> failed;
    };
    QList<PendingFrame> m_pending;      // frames waiting for the socket to open
    std::optional<Error> m_socketError; // first error the current socket reported
    QTimer *m_pingTimer = nullptr;
    QTimer *m_jsonPingTimer = nullptr;
    QTimer *m_reconnectTimer = nullptr;
    std::optional<QString> m_bridgeToken;
    bool m_isIntentionalDisconnect = false;
    bool m_connected = false;
    bool m_connectedCheckPassed = false; // check passed while the socket was still handshaking
    std::chrono::milliseconds m_reconnectDelay{1000};
};
