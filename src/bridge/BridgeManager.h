#pragma once
// The one central controller: owns the relay link and the OpenClaw links, publishes the bridge's
// state to the tray and the wizard, routes every relay chat message to an agent backend and
// streams the answer back.

#include "bridge/BridgeConnectionState.h"
#include "bridge/ChatTurnHost.h"
#include "core/RelayWebSocket.h"
#include "platform/SecretStore.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class MemorySyncService;
class OpenClawClient;
class OpenClawWebSocket;
class QTimer;

class BridgeManager : public QObject, public RelayWebSocketDelegate, private ChatTurnHost
{
    Q_OBJECT
    Q_PROPERTY(BridgeConnectionState connectionState READ connectionState NOTIFY connectionStateChanged)
    // True while the gateway's HTTP interface answers or its WebSocket is signed in.
    Q_PROPERTY(bool openClawReachable READ openClawReachable NOTIFY openClawReachableChanged)
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setEnabled NOTIFY isEnabledChanged)

public:
    // Restores the enable switch ("bridgeEnabled") and applies it at once, then becomes the
    // relay link's delegate and loads the OpenClaw endpoint and gateway token.
    explicit BridgeManager(QObject *parent = nullptr);
    ~BridgeManager() override;

    BridgeConnectionState connectionState() const { return m_connectionState; }
    bool openClawReachable() const { return m_openClawReachable; }
    // The last health probe found the gateway's HTTP interface answering (what memory sync and the
    // HTTP chat path need).
    bool openClawHttpHealthy() const { return m_openClawHttpHealthy; }
    bool isEnabled() const { return m_isEnabled; }
    // Every assignment (also of the same value) runs applyEnabledState().
    void setEnabled(bool enabled);

    void applyEnabledState();
    void start();
    void stop();
    void loadOpenClawConfiguration();
    void startMemorySyncIfEnabled();
    // Stops and drops the running memory sync, if any (the menu's switch).
    void stopMemorySync();
    void sendAgentCard();
    void refreshBackendDescriptions();

    RelayWebSocket *relayWebSocket() const { return m_relayWebSocket.get(); }
    std::shared_ptr<OpenClawClient> openClawClient() const { return m_openClawClient; }
    OpenClawWebSocket *openClawWebSocket() const { return m_openClawWebSocket.get(); }
    MemorySyncService *memorySyncService() const { return m_memorySyncService.get(); }
    QList<QJsonObject> cachedBackendDescriptions() const { return m_cachedBackendDescriptions; }
    // The "agent_card" relay message as sendAgentCard() would send it now.
    QJsonObject agentCardMessage() const;

    // Relay link callbacks.
    void relayWebSocketDidConnect() override;
    void relayWebSocketDidDisconnect(const std::optional<Error> &error) override;
    void relayWebSocketDidReceive(const RelayMessage &message) override;

    // Interval of the OpenClaw health check (60 s); tests shorten it.
    std::chrono::milliseconds healthCheckInterval{60000};
    // How long a chat waits for a backend that is still starting (15 s); tests shorten it.
    std::chrono::milliseconds startWaitLimit{15000};

Q_SIGNALS:
    void connectionStateChanged(const BridgeConnectionState &state);
    void openClawReachableChanged(bool reachable);
    void isEnabledChanged(bool enabled);
    // A chat turn has sent its closing message (mainly for tests and the benchmark).
    void chatTurnFinished(const QString &messageId, bool succeeded);

private:
    void setConnectionState(const BridgeConnectionState &state);
    // start() again once the keyring may answer for the bridge token.
    void startWithToken(const SecretStore::Lookup &token);
    void startWhenTokenReadable();
    // Takes the gateway token (and, unless one is stored, the endpoint) from the OpenClaw config file.
    void applyOpenClawConfigFile();
    void detectOpenClawBinary();
    void startHealthCheck();
    void runHealthCheck();
    // Takes the health probe's verdict on the HTTP interface.
    void updateOpenClawReachable(bool httpHealthy);
    // Reachable = HTTP interface healthy or gateway WebSocket signed in.
    void publishOpenClawReachable(bool evenIfUnchanged);
    void detectLocalModels();
    void restoreBackends();
    void finishRestoreBackends();
    // What the chat turns send goes out on the relay link. The gateway WebSocket carries one turn
    // at a time: a fast-path turn that finds it taken waits, and every waiting turn decides its road
    // again when it is given back.
    void sendChunk(const QString &replyTo, const QString &appUserId, const QString &delta,
                   const QString &accumulated) override;
    void sendEnd(const QString &replyTo, const QString &appUserId, const Result<QString> &answer) override;
    bool acquireFastPath(ChatTurn *turn) override;
    void releaseFastPath(ChatTurn *turn) override;
    std::chrono::milliseconds backendStartWait() const override { return startWaitLimit; }

    BridgeConnectionState m_connectionState = BridgeConnectionState::disconnected();
    bool m_openClawReachable = false;
    bool m_openClawHttpHealthy = false;
    QString m_loggedHttpState = QStringLiteral("down");
    bool m_isEnabled = true;

    std::unique_ptr<RelayWebSocket> m_relayWebSocket;
    std::shared_ptr<OpenClawClient> m_openClawClient;
    std::unique_ptr<OpenClawWebSocket> m_openClawWebSocket;
    QTimer *m_healthCheckTimer = nullptr;
    std::unique_ptr<MemorySyncService> m_memorySyncService;
    QList<QJsonObject> m_cachedLocalModels;
    QList<QJsonObject> m_cachedBackendDescriptions;

    QObject *m_tokenWatch = nullptr; // while the bridge token could not be read
    QPointer<QObject> m_tokenRead;   // while it is being read
    QPointer<ChatTurn> m_fastPathOwner;
    QList<QPointer<ChatTurn>> m_fastPathWaiting;
};
