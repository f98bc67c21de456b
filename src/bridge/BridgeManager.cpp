#include "bridge/BridgeManager.h"

#include "backends/BackendConfigStore.h"
#include "bridge/AgentCardBuilder.h"
#include "bridge/ChatTurn.h"
#include "bridge/InboundStartup.h"
#include "core/BackendRegistry.h"
#include "core/KeychainManager.h"
#include "detection/OpenClawConfig.h"
#include "detection/ProviderDetectionService.h"
#include "inbound/AgentNotificationDispatcher.h"
#include "inbound/MemoryRequestDispatcher.h"
#include "openclaw/MemorySyncService.h"
#include "openclaw/OpenClawBackend.h"
#include "openclaw/OpenClawCLI.h"
#include "openclaw/OpenClawClient.h"
#include "openclaw/OpenClawGateway.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"

#include <QTimer>

#include <utility>

namespace {

std::optional<QUrl> parseEndpoint(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    return url;
}

} // namespace

BridgeManager::BridgeManager(QObject *parent)
    : QObject(parent), m_relayWebSocket(std::make_unique<RelayWebSocket>()),
      m_openClawClient(std::make_shared<OpenClawClient>(OpenClawGateway::defaultEndpoint(), QString())),
      m_openClawWebSocket(std::make_unique<OpenClawWebSocket>())
{
    qRegisterMetaType<BridgeConnectionState>();

    // The gateway counts as reachable while either road to it works: the fast path needs no HTTP
    // interface.
    connect(m_openClawWebSocket.get(), &OpenClawWebSocket::stateChanged, this,
            [this](const OpenClawWSState &state) {
                publishOpenClawReachable(false);
                // The HTTP state may be a minute old when the link returns.
                if (state.isConnected() && m_healthCheckTimer)
                    runHealthCheck();
            });

    // Read before the switch is applied: starting opens the gateway link, which must go to the
    // configured gateway, never first to the default port.
    loadOpenClawConfiguration();

    setEnabled(Settings::shared().bridgeEnabled());

    m_relayWebSocket->setDelegate(this);

    // A new name reaches the companion apps at once, whichever window stored it; a link that is not
    // up sends the card when it connects.
    connect(&Settings::shared(), &Settings::valueChanged, this, [this](const QString &key) {
        if (key == SettingsKey::bridgeName && m_relayWebSocket->isConnected())
            sendAgentCard();
    });
}

BridgeManager::~BridgeManager()
{
    m_relayWebSocket->setDelegate(nullptr);
}

void BridgeManager::setEnabled(bool enabled)
{
    m_isEnabled = enabled;
    Q_EMIT isEnabledChanged(enabled);
    applyEnabledState();
}

void BridgeManager::setConnectionState(const BridgeConnectionState &state)
{
    m_connectionState = state;
    Q_EMIT connectionStateChanged(state);
}

void BridgeManager::applyEnabledState()
{
    Settings::shared().setBridgeEnabled(m_isEnabled);
    if (m_isEnabled)
        start();
    else
        stop();
}

void BridgeManager::start()
{
    if (!m_isEnabled)
        return;
    // Read without waiting: a keyring that answers late must not hold up the event loop, and its
    // late answer is still taken. A start asked for meanwhile (pairing has just stored a token) goes
    // by a read made after it: the earlier read's answer may predate that token.
    delete m_tokenRead.data();
    m_tokenRead = new QObject(this);
    SecretStore::shared().lookupLater(SecretName::bridgeToken, QString(), m_tokenRead,
                                      [this](const SecretStore::Lookup &token) {
                                          delete m_tokenRead.data();
                                          startWithToken(token);
                                      });
}

void BridgeManager::startWithToken(const SecretStore::Lookup &lookup)
{
    if (!m_isEnabled)
        return;
    if (!lookup.found()) {
        setConnectionState(BridgeConnectionState::error(QStringLiteral("No bridge token")));
        // A store that cannot be read may well hold a token: saying there is none sends people to pair again.
        if (lookup.status == SecretStore::Status::Unavailable) {
            qCWarning(lcBridge, "Cannot start — the bridge token cannot be read: the Secret Service is "
                                "unavailable or locked; the bridge starts once it can be read");
            startWhenTokenReadable();
        } else {
            qCWarning(lcBridge, "Cannot start — no bridge token in Keychain");
        }
        return;
    }
    delete std::exchange(m_tokenWatch, nullptr);

    // A link that is already up reports no new connect, so a repeated start must not show it
    // as connecting again.
    setConnectionState(m_relayWebSocket->isConnected() ? BridgeConnectionState::connected()
                                                       : BridgeConnectionState::connecting());
    m_relayWebSocket->connect(lookup.value);
    detectOpenClawBinary();
    startHealthCheck();

    QTimer::singleShot(0, this, &BridgeManager::detectLocalModels);
    QTimer::singleShot(0, this, &BridgeManager::restoreBackends);
}

void BridgeManager::startWhenTokenReadable()
{
    if (m_tokenWatch)
        return;
    // The keyring tells when the token may read otherwise (a provider taking the name, an unlock):
    // the bridge starts then, without a restart and without asking the keyring in between.
    m_tokenWatch = new QObject(this);
    const bool told =
        SecretStore::shared().watchItem(SecretName::bridgeToken, QString(), m_tokenWatch, [this] {
            m_tokenWatch->deleteLater();
            m_tokenWatch = nullptr;
            start();
        });
    if (!told)
        delete std::exchange(m_tokenWatch, nullptr);
}

void BridgeManager::stop()
{
    delete m_tokenRead.data(); // its answer must not start a stopped bridge
    m_relayWebSocket->disconnect();
    m_openClawWebSocket->disconnect();

    delete m_healthCheckTimer;
    m_healthCheckTimer = nullptr;

    stopMemorySync();

    setConnectionState(BridgeConnectionState::disconnected());
    m_openClawHttpHealthy = false;
    m_openClawReachable = false;
    Q_EMIT openClawReachableChanged(false);

    QTimer::singleShot(0, this, [] { BackendRegistry::shared().disconnectAll(); });
}

void BridgeManager::loadOpenClawConfiguration()
{
    if (const std::optional<QString> endpoint = Settings::shared().openClawEndpoint()) {
        if (const auto url = parseEndpoint(*endpoint))
            m_openClawClient->setEndpointURL(*url);
    }

    const std::optional<QString> token = KeychainManager::shared().load(SecretName::openClawToken);
    // A redaction placeholder copied out of a shared config is not a token.
    if (token && !token->isEmpty() && !token->startsWith(QLatin1String("__OPENCLAW_REDACTED")))
        m_openClawClient->setGatewayToken(*token);

    if (m_openClawClient->gatewayToken().isEmpty())
        applyOpenClawConfigFile();

    // A chat waits on a silent model as long as the gateway does, whoever holds the token.
    const Result<QJsonObject> config = readOpenClawConfigFile();
    const std::optional<qint64> modelTimeout =
        config.isOk() ? longestModelTimeoutSeconds(config.value()) : std::nullopt;
    m_openClawWebSocket->changeSettings([&](OpenClawLinkSettings &settings) {
        settings.chatRequestTimeout = OpenClawLinkSettings::runningBoundFor(modelTimeout);
    });
}

void BridgeManager::applyOpenClawConfigFile()
{
    const QString path = openClawConfigPath();
    const Result<QJsonObject> config = readOpenClawConfigFile(path);
    if (!config.isOk()) {
        switch (OpenClawConfigFailure(config.error().code)) {
        case OpenClawConfigFailure::missing:
            qCDebug(lcBridge, "No OpenClaw config file at %s", qUtf8Printable(path));
            break;
        case OpenClawConfigFailure::unreadable:
            qCWarning(lcBridge, "Cannot read OpenClaw config file %s: %s", qUtf8Printable(path),
                      qUtf8Printable(config.error().description()));
            break;
        case OpenClawConfigFailure::malformed:
            qCWarning(lcBridge, "Ignoring OpenClaw config file %s: %s", qUtf8Printable(path),
                      qUtf8Printable(config.error().description()));
            break;
        }
        return;
    }
    const std::optional<OpenClawGatewayConfig> gateway = openClawGatewayConfig(config.value());
    if (!gateway)
        return;

    if (gateway->token) {
        m_openClawClient->setGatewayToken(*gateway->token);
        qCInfo(lcBridge, "Loaded OpenClaw token from config file");
        // A copy of what the file holds: stored without waiting, never asking to unlock.
        KeychainManager::shared().keepLater(SecretName::openClawToken, *gateway->token);
    }

    // A stored endpoint always wins over the file.
    if (Settings::shared().openClawEndpoint() || !gateway->endpoint)
        return;
    const auto url = parseEndpoint(*gateway->endpoint);
    if (!url)
        return;
    m_openClawClient->setEndpointURL(*url);
    Settings::shared().setOpenClawEndpoint(*gateway->endpoint);
    qCInfo(lcBridge, "Loaded OpenClaw endpoint from config file: %s", qUtf8Printable(*gateway->endpoint));
}

void BridgeManager::detectOpenClawBinary()
{
    m_openClawWebSocket->setOpenClawBinaryPath(OpenClawCLI::locate());
    m_openClawWebSocket->connect(m_openClawClient->endpointURL(), m_openClawClient->gatewayToken());
}

void BridgeManager::startHealthCheck()
{
    delete m_healthCheckTimer;
    runHealthCheck();
    m_healthCheckTimer = new QTimer(this);
    m_healthCheckTimer->setInterval(healthCheckInterval);
    connect(m_healthCheckTimer, &QTimer::timeout, this, &BridgeManager::runHealthCheck);
    m_healthCheckTimer->start();
}

void BridgeManager::runHealthCheck()
{
    QPointer<BridgeManager> self(this);
    m_openClawClient->probeHealth([self](OpenClawClient::Health health) {
        if (!self)
            return;
        // Any HTTP answer shows the gateway is there: a link that gave up tries again.
        if (health != OpenClawClient::Health::NoAnswer)
            self->m_openClawWebSocket->resumeAttempts();
        // A gateway busy with a run can take longer than the probe's limit: while the WebSocket is
        // signed in, a probe without an answer changes nothing.
        if (health == OpenClawClient::Health::NoAnswer && self->m_openClawWebSocket->state().isConnected())
            return;
        self->updateOpenClawReachable(health == OpenClawClient::Health::Healthy);
    });
}

void BridgeManager::updateOpenClawReachable(bool httpHealthy)
{
    m_openClawHttpHealthy = httpHealthy;
    publishOpenClawReachable(true);
    // Memory sync asks the gateway over HTTP: it runs only while that interface answers.
    if (httpHealthy) {
        if (m_connectionState.isConnected())
            startMemorySyncIfEnabled();
    } else {
        stopMemorySync();
    }
}

void BridgeManager::publishOpenClawReachable(bool evenIfUnchanged)
{
    const bool webSocketSignedIn = m_openClawWebSocket->state().isConnected();
    const bool reachable = m_openClawHttpHealthy || webSocketSignedIn;
    const bool changed = reachable != m_openClawReachable;
    const char *http =
        m_openClawHttpHealthy ? "up" : (m_openClawClient->httpInterfaceOff() ? "switched off" : "down");
    if (changed || m_loggedHttpState != QLatin1String(http)) {
        qCInfo(lcBridge, "OpenClaw %s — HTTP interface %s, WebSocket %s",
               reachable ? "reachable" : "not reachable", http,
               webSocketSignedIn ? "signed in" : "not signed in");
        m_loggedHttpState = QLatin1String(http);
    }
    m_openClawReachable = reachable;
    if (changed || evenIfUnchanged)
        Q_EMIT openClawReachableChanged(reachable);
}

void BridgeManager::startMemorySyncIfEnabled()
{
    if (m_memorySyncService || !Settings::shared().memorySyncEnabled())
        return;
    m_memorySyncService = std::make_unique<MemorySyncService>(m_openClawClient, KeychainManager::shared());
    m_memorySyncService->startPeriodicSync();
}

void BridgeManager::stopMemorySync()
{
    if (!m_memorySyncService)
        return;
    m_memorySyncService->stopPeriodicSync();
    // A run in progress finishes on its own; the service itself may go now.
    m_memorySyncService.release()->deleteLater();
}

void BridgeManager::detectLocalModels()
{
    auto *detection = new ProviderDetectionService(this);
    QPointer<BridgeManager> self(this);
    detection->detectAll([self, detection] {
        detection->deleteLater();
        if (!self)
            return;
        QList<QJsonObject> models;
        const auto detected = detection->ollamaModels();
        for (const DetectedOllamaModel &model : detected) {
            models.append(QJsonObject{{QStringLiteral("name"), model.name},
                                      {QStringLiteral("size_gb"), model.sizeGB},
                                      {QStringLiteral("params"), model.parameterSize}});
        }
        self->m_cachedLocalModels = models;
        if (models.isEmpty())
            return;
        qCInfo(lcBridge, "Detected %ld local Ollama model(s) for agent card", long(models.size()));
        if (self->m_connectionState.isConnected())
            self->sendAgentCard();
    });
}

void BridgeManager::restoreBackends()
{
    QPointer<BridgeManager> self(this);
    BackendConfigStore::shared().registerAll([self] {
        if (self)
            self->finishRestoreBackends();
    });
}

void BridgeManager::finishRestoreBackends()
{
    BackendRegistry &registry = BackendRegistry::shared();
    qCInfo(lcBridge, "[BackendRegistry] Restored %ld backend(s) from config store",
           long(registry.backends().size()));

    QPointer<BridgeManager> self(this);
    auto finish = [self] {
        if (!self)
            return;
        self->refreshBackendDescriptions();
        if (self->m_connectionState.isConnected())
            self->sendAgentCard();
        if (Settings::shared().inboundMCPEnabled()) {
            startInboundMCP(self);
            qCInfo(lcBridge, "Inbound MCP endpoint started");
        }
    };

    if (registry.backends().isEmpty()) {
        // Registered before any wait, so the double start at launch registers it only once.
        auto backend = std::make_shared<OpenClawBackend>(m_openClawClient, QStringLiteral("OpenClaw"));
        registry.registerBackend(backend);
        registry.connectBackend(backend, [finish](Result<void>) {
            qCInfo(lcBridge, "[BackendRegistry] No stored config — registered OpenClaw as default backend");
            finish();
        });
        return;
    }

    QStringList names;
    const auto backends = registry.backends();
    for (const AgentBackendPtr &backend : backends)
        names.append(backend->displayName());
    qCInfo(lcBridge, "[BackendRegistry] Active backends: %s",
           qUtf8Printable(names.join(QStringLiteral(", "))));
    finish();
}

void BridgeManager::refreshBackendDescriptions()
{
    QList<QJsonObject> descriptions;
    const auto backends = BackendRegistry::shared().backends();
    for (const AgentBackendPtr &backend : backends) {
        descriptions.append(QJsonObject{{QStringLiteral("id"), backend->backendId()},
                                        {QStringLiteral("display_name"), backend->displayName()}});
    }
    m_cachedBackendDescriptions = descriptions;
}

QJsonObject BridgeManager::agentCardMessage() const
{
    AgentCardBuilder builder = AgentCardBuilder::fromSystem();
    builder.localModels = m_cachedLocalModels;
    builder.backendDescriptions = m_cachedBackendDescriptions;
    builder.openClawReachable = m_openClawReachable;
    return builder.message();
}

void BridgeManager::sendAgentCard()
{
    const QJsonObject message = agentCardMessage();
    m_relayWebSocket->sendJSON(message);
    const QJsonObject agent =
        message.value(QStringLiteral("card")).toObject().value(QStringLiteral("agent")).toObject();
    qCInfo(lcBridge, "Agent card sent: %s v%s — backends: %ld",
           qUtf8Printable(agent.value(QStringLiteral("name")).toString()),
           qUtf8Printable(agent.value(QStringLiteral("version")).toString()),
           long(m_cachedBackendDescriptions.size()));
}

void BridgeManager::relayWebSocketDidConnect()
{
    QTimer::singleShot(0, this, [this] {
        setConnectionState(BridgeConnectionState::connected());
        qCInfo(lcBridge, "Connected to relay");
        if (m_openClawHttpHealthy)
            startMemorySyncIfEnabled();
    });
    // Leaves before the published state says connected.
    sendAgentCard();
}

void BridgeManager::relayWebSocketDidDisconnect(const std::optional<Error> &error)
{
    QTimer::singleShot(0, this, [this, error] {
        // The link keeps trying; a refused token is told once, not as a connection in progress.
        if (m_isEnabled && error && RelayWebSocket::isTokenRefused(*error)) {
            if (m_connectionState != BridgeConnectionState::tokenRefused())
                qCWarning(lcBridge, "%s", qUtf8Printable(BridgeConnectionState::tokenRefused().message));
            setConnectionState(BridgeConnectionState::tokenRefused());
        } else {
            setConnectionState(m_isEnabled ? BridgeConnectionState::connecting()
                                           : BridgeConnectionState::disconnected());
        }
        if (error)
            qCWarning(lcBridge, "Disconnected: %s", qUtf8Printable(loggablePeerText(error->description())));
    });
}

void BridgeManager::relayWebSocketDidReceive(const RelayMessage &message)
{
    auto reply = [&message](const QString &idKey) {
        QJsonObject map;
        if (message.id)
            map.insert(idKey, *message.id);
        if (message.content)
            map.insert(QStringLiteral("result"), *message.content);
        return map;
    };

    if (message.type == QLatin1String("agent_memory_read_response") ||
        message.type == QLatin1String("agent_memory_write_response")) {
        QTimer::singleShot(0, this, [map = reply(QStringLiteral("request_id"))] {
            MemoryRequestDispatcher::shared().handleReply(map);
        });
    } else if (message.type == QLatin1String("agent_notification_response")) {
        QTimer::singleShot(0, this, [map = reply(QStringLiteral("message_id"))] {
            AgentNotificationDispatcher::shared().handleReply(map);
        });
    } else if (message.type == QLatin1String("chat_message")) {
        if (!message.id || !message.appUserId) {
            qCWarning(lcBridge, "Message missing id or appUserId");
            return;
        }
        auto *turn = new ChatTurn(this, {m_openClawWebSocket.get(), m_openClawClient}, message, *message.id,
                                  *message.appUserId, this);
        connect(turn, &ChatTurn::finished, this, &BridgeManager::chatTurnFinished);
        QTimer::singleShot(0, turn, &ChatTurn::run);
    } else {
        qCInfo(lcBridge, "Ignoring message type: %s", qUtf8Printable(loggablePeerText(message.type)));
    }
}

void BridgeManager::sendChunk(const QString &replyTo, const QString &appUserId, const QString &delta,
                              const QString &accumulated)
{
    m_relayWebSocket->sendJSON(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("chat_stream_chunk")},
        {QStringLiteral("reply_to"), replyTo},
        {QStringLiteral("delta"), delta},
        {QStringLiteral("accumulated"), accumulated},
        {QStringLiteral("appUserId"), appUserId},
    });
}

void BridgeManager::sendEnd(const QString &replyTo, const QString &appUserId, const Result<QString> &answer)
{
    if (!answer.isOk()) {
        m_relayWebSocket->send(
            RelayResponse{QStringLiteral("chat_response"), replyTo,
                          QStringLiteral("⚠️ Bridge error: ") + answer.error().description(), appUserId});
        return;
    }
    m_relayWebSocket->sendJSON(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("chat_stream_end")},
        {QStringLiteral("reply_to"), replyTo},
        {QStringLiteral("content"), answer.value()},
        {QStringLiteral("appUserId"), appUserId},
    });
    if (m_memorySyncService)
        m_memorySyncService->recordExchange();
}

bool BridgeManager::acquireFastPath(ChatTurn *turn)
{
    if (!m_fastPathOwner || m_fastPathOwner == turn) {
        m_fastPathOwner = turn;
        return true;
    }
    if (!m_fastPathWaiting.contains(turn))
        m_fastPathWaiting.append(turn);
    return false;
}

void BridgeManager::releaseFastPath(ChatTurn *turn)
{
    m_fastPathWaiting.removeAll(turn);
    if (m_fastPathOwner != turn)
        return;
    m_fastPathOwner = nullptr;
    // Each waiting turn decides again, in order of arrival; the first that still wants the
    // gateway takes it and the others wait once more.
    const auto waiting = std::exchange(m_fastPathWaiting, {});
    for (const QPointer<ChatTurn> &next : waiting) {
        if (next)
            QTimer::singleShot(0, next, &ChatTurn::route);
    }
}
