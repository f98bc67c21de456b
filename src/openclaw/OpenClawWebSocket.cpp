/*
 * Joins a gateway connection to the owner of chat requests and passes the bridge's calls on to
 * them. The constructor builds the connection from the settings, then the chat requests over the
 * connection's request layer. It routes run events, lost requests and sign-ins from the connection
 * to the chat requests. The default constructor loads the device identity without waiting for it.
 * A connect asked for meanwhile is parked in m_waitingConnect and replayed once the identity
 * arrives; a disconnect drops it.
 */
#include "openclaw/OpenClawWebSocket.h"

#include "core/BridgeError.h"
#include "openclaw/OpenClawChatRequests.h"
#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawGatewayConnection.h"
#include "openclaw/OpenClawSignIn.h"
#include "platform/Logging.h"
#include "platform/SecretStore.h"

#include <QTimer>

// Delegates with a null identity, then marks the identity as pending so that connect() parks its
// request until loadIdentity() supplies one.
OpenClawWebSocket::OpenClawWebSocket(QObject *parent) : OpenClawWebSocket(nullptr, parent)
{
    // Set before loadIdentity() so that a connect made before the identity arrives is held rather
    // than opened without one.
    m_identityPending = true;
    loadIdentity();
}

// Asks the secret store for the identity. On failure it keeps at most one watch on the identity's
// keyring item and calls itself again when that watch fires, so retries follow keyring changes
// rather than a timer.
void OpenClawWebSocket::loadIdentity()
{
    OpenClawDeviceIdentity::createLater(
        SecretStore::shared(), this, [this](const Result<std::shared_ptr<OpenClawDeviceIdentity>> &identity) {
            if (identity.isOk()) {
                // A watch left from an earlier failure is no longer needed once the identity is
                // there.
                delete std::exchange(m_identityWatch, nullptr);
                m_identityPending = false;
                m_connection->setIdentity(identity.value());
                // Replays the parked connect, which holds only the latest endpoint and token. The
                // exchange clears it so that it cannot be replayed a second time.
                if (const auto waiting = std::exchange(m_waitingConnect, std::nullopt))
                    m_connection->connect(waiting->first, waiting->second);
                return;
            }
            qCWarning(lcOCWS,
                      "Failed to initialize device identity: %s — trying again once the keyring "
                      "is unlocked or answers",
                      qUtf8Printable(identity.error().description()));
            // A watch is already waiting, so a further failure must not add a second one.
            if (m_identityWatch)
                return;
            // The keyring tells when it may answer otherwise: unlocked, a new owner, answering again.
            m_identityWatch = new QObject(this);
            // When the store cannot watch the item, the placeholder goes at once, so a later
            // failure may try to set up a watch again.
            const bool told =
                SecretStore::shared().watchItem(OpenClawDeviceIdentity::keyService,
                                                OpenClawDeviceIdentity::keyAccount, m_identityWatch, [this] {
                                                    // deleteLater rather than delete, because this watch
                                                    // object is the context of the callback that is
                                                    // running now.
                                                    m_identityWatch->deleteLater();
                                                    m_identityWatch = nullptr;
                                                    loadIdentity();
                                                });
            if (!told)
                delete std::exchange(m_identityWatch, nullptr);
        });
}

// m_settings is declared before m_connection and m_chats, so it is built before they read it here.
// m_chats must come after the connection because it takes the connection's calls().
OpenClawWebSocket::OpenClawWebSocket(std::shared_ptr<OpenClawDeviceIdentity> identity, QObject *parent)
    : QObject(parent),
      m_connection(std::make_unique<OpenClawGatewayConnection>(std::move(identity), m_settings)),
      m_chats(std::make_unique<OpenClawChatRequests>(m_connection->calls(), m_settings))
{
    // Registration lets OpenClawWSState travel through queued signal connections and the state
    // property.
    qRegisterMetaType<OpenClawWSState>();
    // The connection's state changes are re-emitted as this object's own signal, which is the
    // NOTIFY of the state property.
    QObject::connect(m_connection.get(), &OpenClawGatewayConnection::stateChanged, this,
                     &OpenClawWebSocket::stateChanged);
    QObject::connect(m_connection.get(), &OpenClawGatewayConnection::runEvent, m_chats.get(),
                     &OpenClawChatRequests::feed);
    QObject::connect(m_connection.get(), &OpenClawGatewayConnection::requestsLost, m_chats.get(),
                     &OpenClawChatRequests::failAll);
    QObject::connect(m_connection.get(), &OpenClawGatewayConnection::signedIn, m_chats.get(),
                     &OpenClawChatRequests::signedIn);
}

OpenClawWebSocket::~OpenClawWebSocket()
{
    // The requests go first: they hold the connection's request layer.
    m_chats.reset();
    m_connection.reset();
}

// Kept here for settings() and changeSettings(), and the same value is handed to both parts.
void OpenClawWebSocket::setSettings(const OpenClawLinkSettings &settings)
{
    m_settings = settings;
    m_connection->setSettings(settings);
    m_chats->setSettings(settings);
}

void OpenClawWebSocket::connect(const QUrl &gatewayURL, const QString &token)
{
    // While the identity is loading, only the latest endpoint and token are kept; loadIdentity()
    // connects with them later.
    if (m_identityPending) {
        m_waitingConnect = {gatewayURL, token};
        return;
    }
    m_connection->connect(gatewayURL, token);
}

void OpenClawWebSocket::disconnect()
{
    // Dropping the parked connect stops a later identity load from reopening a link the caller has
    // closed.
    m_waitingConnect.reset();
    m_connection->disconnect();
}

OpenClawWSState OpenClawWebSocket::state() const
{
    return m_connection->state();
}

bool OpenClawWebSocket::isSocketRunning() const
{
    return m_connection->isSocketRunning();
}

void OpenClawWebSocket::setOpenClawBinaryPath(const std::optional<QString> &path)
{
    m_connection->setOpenClawBinaryPath(path);
}

void OpenClawWebSocket::sendChat(const QString &userMessage, const QString &agentId,
                                 StreamDeltaHandler onDelta, ChatCompletion completion)
{
    // The refusal goes through a zero-delay timer, so completion runs after sendChat has returned,
    // as it does for an answer from the gateway.
    if (!isUsable()) {
        QTimer::singleShot(0, this, [completion = std::move(completion)]() {
            completion(Result<QString>::failure(BridgeError::openClawWebSocketNotConnected()));
        });
        return;
    }
    m_chats->send(userMessage, agentId, std::move(onDelta), std::move(completion));
}

void OpenClawWebSocket::resumeAttempts()
{
    m_connection->resumeAttempts();
}

bool OpenClawWebSocket::restartUnderWay() const
{
    return m_connection->restartUnderWay();
}

bool OpenClawWebSocket::wakingUp() const
{
    return m_connection->wakingUp();
}

void OpenClawWebSocket::afterRestart(QObject *context, std::function<void()> then)
{
    m_connection->afterRestart(context, std::move(then));
}

QString OpenClawWebSocket::webSocketAddress(const QUrl &gatewayURL)
{
    return OpenClawGatewayConnection::webSocketAddress(gatewayURL);
}

QByteArray OpenClawWebSocket::signedPayload(const QString &deviceId, qint64 signedAtMs, const QString &token,
                                            const QString &nonce)
{
    return OpenClawSignIn::signedPayload(deviceId, signedAtMs, token, nonce);
}
