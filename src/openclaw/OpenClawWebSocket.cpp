#include "openclaw/OpenClawWebSocket.h"

#include "core/BridgeError.h"
#include "core/WebSocketText.h"
#include "openclaw/OpenClawDeviceApprovalFlow.h"
#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawText.h"
#include "platform/Logging.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>

namespace {

// A request frame of the gateway's protocol, as sent.
QString requestText(const QString &id, const QString &method, const QJsonObject &params)
{
    const QJsonObject request{{QStringLiteral("type"), QStringLiteral("req")},
                              {QStringLiteral("id"), id},
                              {QStringLiteral("method"), method},
                              {QStringLiteral("params"), params}};
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

const QString clientId = QStringLiteral("openclaw-ios");
const QString clientMode = QStringLiteral("ui");
const QString role = QStringLiteral("operator");
const QStringList scopes{QStringLiteral("operator.admin"), QStringLiteral("operator.approvals"),
                         QStringLiteral("operator.pairing")};

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString joinedKeys(const QJsonObject &object)
{
    return object.keys().join(QLatin1Char(','));
}

} // namespace

OpenClawWebSocket::OpenClawWebSocket(QObject *parent) : OpenClawWebSocket(nullptr, parent)
{
    auto identity = OpenClawDeviceIdentity::create();
    if (identity.isOk())
        m_identity = identity.value();
    else
        qCWarning(lcOCWS, "Failed to initialize device identity: %s",
                  qUtf8Printable(identity.error().description()));
}

OpenClawWebSocket::OpenClawWebSocket(std::shared_ptr<OpenClawDeviceIdentity> identity, QObject *parent)
    : QObject(parent), m_identity(std::move(identity))
{
    qRegisterMetaType<OpenClawWSState>();
    m_pingTimer = new QTimer(this);
    QObject::connect(m_pingTimer, &QTimer::timeout, this, [this]() {
        if (!m_socket)
            return;
        if (m_socket->state() == QAbstractSocket::ConnectedState)
            m_socket->ping();
        else
            qCWarning(lcOCWS, "OC-WS ping failed: %s", "socket is not open");
    });
    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setSingleShot(true);
    QObject::connect(m_reconnectTimer, &QTimer::timeout, this, [this]() {
        if (!m_isIntentionalDisconnect)
            establishConnection();
    });
    m_approval = new OpenClawDeviceApprovalFlow(this);
    QObject::connect(m_approval, &OpenClawDeviceApprovalFlow::signInAgain, this, [this]() {
        if (!m_isIntentionalDisconnect)
            establishConnection();
    });
    QObject::connect(m_approval, &OpenClawDeviceApprovalFlow::notApproved, this, [this]() {
        if (!m_isIntentionalDisconnect)
            setState(OpenClawWSState::error(QStringLiteral("Device not paired — approve manually")));
    });
}

OpenClawWebSocket::~OpenClawWebSocket()
{
    m_approval->cancel();
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

void OpenClawWebSocket::setState(const OpenClawWSState &state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(m_state);
}

bool OpenClawWebSocket::isSocketRunning() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

QString OpenClawWebSocket::webSocketAddress(const QUrl &gatewayURL)
{
    QString text = gatewayURL.toString();
    text.replace(QLatin1String("http://"), QLatin1String("ws://"));
    text.replace(QLatin1String("https://"), QLatin1String("wss://"));
    const QUrl parsed(text);
    if (parsed.isValid() && !parsed.host().isEmpty() && parsed.port() != -1) {
        const QString host = parsed.host().contains(QLatin1Char(':'))
                                 ? QLatin1Char('[') + parsed.host() + QLatin1Char(']')
                                 : parsed.host();
        return parsed.scheme() + QLatin1String("://") + host + QLatin1Char(':') +
               QString::number(parsed.port());
    }
    return text;
}

QByteArray OpenClawWebSocket::signedPayload(const QString &deviceId, qint64 signedAtMs, const QString &token,
                                            const QString &nonce)
{
    const QStringList fields{
        QStringLiteral("v2"),        deviceId, clientId, clientMode, role, scopes.join(QLatin1Char(',')),
        QString::number(signedAtMs), token,    nonce};
    return fields.join(QLatin1Char('|')).toUtf8();
}

void OpenClawWebSocket::connect(const QUrl &gatewayURL, const QString &token)
{
    m_gatewayURL = gatewayURL;
    m_gatewayToken = token;
    m_isIntentionalDisconnect = false;
    m_reconnectAttempt = 0;
    m_reconnectDelay = initialReconnectDelay;
    m_gaveUp = false;
    m_restartWindow.reset();
    m_waking = false;
    m_approval->reset();
    establishConnection();
}

void OpenClawWebSocket::setOpenClawBinaryPath(const std::optional<QString> &path)
{
    m_approval->setToolPath(path);
}

void OpenClawWebSocket::resumeAttempts()
{
    if (!m_gaveUp || m_isIntentionalDisconnect)
        return;
    qCInfo(lcOCWS, "The gateway may be back — reconnecting");
    m_gaveUp = false;
    m_reconnectAttempt = 0;
    m_reconnectDelay = initialReconnectDelay;
    establishConnection();
    if (m_isConnecting) {
        m_restartWindow = QDeadlineTimer(wakeWait);
        m_waking = true;
    }
}

void OpenClawWebSocket::endWake()
{
    if (!m_waking)
        return;
    m_waking = false;
    m_restartWindow.reset();
}

bool OpenClawWebSocket::restartUnderWay() const
{
    return m_restartWindow && !m_restartWindow->hasExpired() && !m_state.isConnected();
}

void OpenClawWebSocket::afterRestart(QObject *context, std::function<void()> then)
{
    if (!restartUnderWay()) {
        then();
        return;
    }
    struct Wait
    {
        QMetaObject::Connection signedIn;
        std::function<void()> then;
    };
    auto wait = std::make_shared<Wait>();
    wait->then = std::move(then);
    // Whichever comes first, once.
    const auto fire = [wait]() {
        if (!wait->then)
            return;
        QObject::disconnect(wait->signedIn);
        const std::function<void()> run = std::move(wait->then);
        wait->then = nullptr;
        run();
    };
    wait->signedIn = QObject::connect(this, &OpenClawWebSocket::stateChanged, context,
                                      [this, fire](const OpenClawWSState &state) {
                                          if (state.isConnected() || !restartUnderWay())
                                              fire();
                                      });
    QTimer::singleShot(std::chrono::milliseconds(m_restartWindow->remainingTime()), context, fire);
}

void OpenClawWebSocket::establishConnection()
{
    if (m_gatewayURL.isEmpty())
        return;
    if (m_isConnecting) {
        qCDebug(lcOCWS, "Already connecting — skipping");
        return;
    }
    if (m_state.isConnected() && isSocketRunning()) {
        qCDebug(lcOCWS, "Already connected — skipping");
        return;
    }
    m_isConnecting = true;
    // A new attempt supersedes any reopen or approval still waiting.
    m_reconnectTimer->stop();
    m_approval->skipWaitingSignIn();
    releaseSocket(true);
    stopPingTimer();

    const QString address = webSocketAddress(m_gatewayURL);
    const QUrl url(address, QUrl::StrictMode);
    // A password in the endpoint never reaches the log.
    const QString shownAddress = QUrl(address).toString(QUrl::RemovePassword);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))) {
        qCWarning(lcOCWS, "Invalid WebSocket URL: %s", qUtf8Printable(shownAddress));
        setState(OpenClawWSState::error(QStringLiteral("Invalid URL")));
        m_isConnecting = false;
        return;
    }

    setState(OpenClawWSState::connecting());
    const quint64 attempt = ++m_attempt;
    m_refusedOnSocket = false;
    m_connectRequestId.reset();
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    WebSocketText::onText(socket, this, [this, socket](const QString &text) {
        if (socket == m_socket)
            handleMessage(text);
    });
    QObject::connect(socket, &QWebSocket::disconnected, this,
                     [this, socket]() { handleSocketDropped(socket); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket](QAbstractSocket::SocketError) {
                         // Qt reports some failures without a later `disconnected`.
                         if (socket->state() == QAbstractSocket::UnconnectedState)
                             handleSocketDropped(socket);
                     });
    socket->open(url);
    qCInfo(lcOCWS, "Connecting to OpenClaw WS at %s...", qUtf8Printable(shownAddress));
    // Owned by the socket, so that an attempt that fails at once (no gateway) leaves no wake-up behind.
    auto *challengeTimer = new QTimer(socket);
    challengeTimer->setSingleShot(true);
    QObject::connect(challengeTimer, &QTimer::timeout, this,
                     [this, attempt]() { checkChallengeTimeout(attempt); });
    challengeTimer->start(challengeTimeout);
}

void OpenClawWebSocket::checkChallengeTimeout(quint64 attempt)
{
    if (attempt != m_attempt || !m_socket || m_state.kind != OpenClawWSState::Connecting)
        return;
    qCWarning(lcOCWS, "No challenge received within 10s");
    m_isConnecting = false;
    releaseSocket(true);
    handleDisconnect();
}

void OpenClawWebSocket::handleSocketDropped(QWebSocket *socket)
{
    if (socket != m_socket)
        return;
    if (socket->closeCode() == QWebSocketProtocol::CloseCode(1012))
        qCInfo(lcOCWS, "Gateway closed the link for a restart");
    else
        qCWarning(lcOCWS, "OC-WS receive error: %s", qUtf8Printable(socket->errorString()));
    m_isConnecting = false;
    if (m_refusedOnSocket) {
        // The gateway closes the socket after refusing the connect; the refusal has already
        // decided what follows (one reopen, the approval, or an error state).
        stopPingTimer();
        releaseSocket(false);
        failAllPending(BridgeError::networkError(QStringLiteral("OpenClaw WebSocket disconnected")));
        return;
    }
    handleDisconnect();
}

void OpenClawWebSocket::releaseSocket(bool close)
{
    if (!m_socket)
        return;
    QWebSocket *socket = m_socket;
    m_socket = nullptr;
    m_connectRequestId.reset();
    // Their answers would come on this socket.
    m_calls.clear();
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (close && socket->state() != QAbstractSocket::UnconnectedState) {
        // Let the close frame (1001, going away) leave before the socket goes.
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(5000, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    } else {
        socket->deleteLater();
    }
}

void OpenClawWebSocket::handleDisconnect(std::optional<std::chrono::milliseconds> firstDelay)
{
    stopPingTimer();
    releaseSocket(false);
    endWake();
    const OpenClawWSState previous = m_state;
    setState(OpenClawWSState::disconnected());
    m_isConnecting = false;
    failAllPending(BridgeError::networkError(QStringLiteral("OpenClaw WebSocket disconnected")));
    if (m_isIntentionalDisconnect)
        return;
    if (previous.isConnected() || firstDelay) {
        m_reconnectAttempt = 0;
        m_reconnectDelay = initialReconnectDelay;
    }
    scheduleReconnect(firstDelay);
}

void OpenClawWebSocket::scheduleReconnect(std::optional<std::chrono::milliseconds> delay)
{
    if (m_isIntentionalDisconnect)
        return;
    ++m_reconnectAttempt;
    if (m_reconnectAttempt > maxReconnectAttempts) {
        qCWarning(lcOCWS, "Max reconnect attempts (%ld) reached — giving up", long(maxReconnectAttempts));
        m_gaveUp = true;
        setState(OpenClawWSState::error(QStringLiteral("Connection failed")));
        return;
    }
    m_reconnectTimer->stop();
    const std::chrono::milliseconds wait = delay.value_or(m_reconnectDelay);
    qCInfo(lcOCWS, "OC-WS reconnecting in %fs (attempt %ld/%ld)...", double(wait.count()) / 1000.0,
           long(m_reconnectAttempt), long(maxReconnectAttempts));
    m_reconnectTimer->start(wait);
    // An announced wait is no failure: the back-off starts afresh after it.
    if (!delay)
        m_reconnectDelay = std::min(m_reconnectDelay * 2, maxReconnectDelay);
}

void OpenClawWebSocket::disconnect()
{
    m_isIntentionalDisconnect = true;
    m_reconnectTimer->stop();
    m_restartWindow.reset();
    m_waking = false;
    m_approval->cancel();
    stopPingTimer();
    releaseSocket(true);
    m_isConnecting = false;
    setState(OpenClawWSState::disconnected());
    failAllPending(BridgeError::networkError(QStringLiteral("Disconnected")));
}

void OpenClawWebSocket::startPingTimer()
{
    m_pingTimer->start(pingInterval);
}

void OpenClawWebSocket::stopPingTimer()
{
    m_pingTimer->stop();
}

bool OpenClawWebSocket::sendText(const QString &text)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    return m_socket->sendTextMessage(text) > 0;
}

// MARK: frames

void OpenClawWebSocket::handleMessage(const QString &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject frame = document.object();
    const QJsonValue type = frame.value(QLatin1String("type"));
    if (!type.isString())
        return;
    const QJsonValue event = frame.value(QLatin1String("event"));
    qCDebug(lcOCWS, "OC-WS ← type=%s event=%s keys=%s", qUtf8Printable(type.toString()),
            event.isString() ? qUtf8Printable(event.toString()) : "-", qUtf8Printable(joinedKeys(frame)));
    if (type.toString() == QLatin1String("res"))
        handleResponse(frame);
    else if (type.toString() == QLatin1String("event"))
        handleEvent(frame);
}

void OpenClawWebSocket::handleResponse(const QJsonObject &frame)
{
    const QJsonValue id = frame.value(QLatin1String("id"));
    if (!id.isString())
        return;
    const QJsonValue okValue = frame.value(QLatin1String("ok"));
    const bool ok = okValue.isBool() && okValue.toBool();
    if (m_connectRequestId && id.toString() == *m_connectRequestId) {
        m_connectRequestId.reset();
        handleConnectResponse(frame, ok);
        return;
    }
    if (const auto call = m_calls.find(id.toString()); call != m_calls.end()) {
        const CallDone done = std::move(call.value());
        m_calls.erase(call);
        done(frame, ok);
        return;
    }
    handleChatResponse(id.toString(), frame, ok);
}

void OpenClawWebSocket::handleEvent(const QJsonObject &frame)
{
    const QJsonValue eventValue = frame.value(QLatin1String("event"));
    if (!eventValue.isString())
        return;
    const QString event = eventValue.toString();
    const QJsonValue payloadValue = frame.value(QLatin1String("payload"));
    const QJsonObject payload = payloadValue.toObject();

    if (event == QLatin1String("connect.challenge")) {
        handleChallenge(payload, payloadValue.isObject());
        return;
    }
    if (event == QLatin1String("agent") || event == QLatin1String("chat") ||
        event == QLatin1String("assistant") || event == QLatin1String("lifecycle")) {
        const QJsonObject data = payload.value(QLatin1String("data")).toObject();
        const QString text = data.value(QStringLiteral("text")).toString();
        const QJsonValue stream = payload.value(QLatin1String("stream"));
        const QJsonValue phase = data.value(QLatin1String("phase"));
        qCDebug(lcOCWS, "OC-WS event=%s stream=%s phase=%s text_len=%ld preview=%s", qUtf8Printable(event),
                stream.isString() ? qUtf8Printable(stream.toString()) : "-",
                phase.isString() ? qUtf8Printable(phase.toString()) : "-", OpenClawText::graphemeCount(text),
                qUtf8Printable(OpenClawText::leadingGraphemes(text, 40)));
        if (payloadValue.isObject())
            handleRunEvent(event, payload);
        return;
    }
    if (event == QLatin1String("shutdown")) {
        handleShutdown(payload);
        return;
    }
    if (event == QLatin1String("tick") || event == QLatin1String("health") ||
        event == QLatin1String("voicewake.changed"))
        return;
    qCDebug(lcOCWS, "OC-WS event: %s", qUtf8Printable(event));
}

// MARK: sign-in

void OpenClawWebSocket::handleChallenge(const QJsonObject &payload, bool hasPayload)
{
    const QJsonValue nonceValue = payload.value(QLatin1String("nonce"));
    if (!hasPayload || payload.isEmpty() || !nonceValue.isString()) {
        qCWarning(lcOCWS, "Challenge missing nonce");
        setState(OpenClawWSState::error(QStringLiteral("Invalid challenge")));
        m_isConnecting = false;
        return;
    }
    const QString nonce = nonceValue.toString();
    qCDebug(lcOCWS, "Received connect.challenge");
    setState(OpenClawWSState::authenticating());
    // A sign-in starts anew on this socket: a refusal before it no longer decides what a drop does.
    m_refusedOnSocket = false;

    if (!m_identity) {
        qCWarning(lcOCWS, "No device identity — cannot authenticate");
        setState(OpenClawWSState::error(QStringLiteral("No device identity")));
        m_isConnecting = false;
        return;
    }

    QString authKey;
    QString token;
    std::optional<QString> deviceToken = OpenClawDeviceIdentity::loadDeviceToken();
    if (deviceToken && !m_refusedDeviceToken.isEmpty() && *deviceToken == m_refusedDeviceToken) {
        qCDebug(lcOCWS, "Skipping the stored deviceToken: the gateway refused it");
        deviceToken.reset();
    }
    if (deviceToken) {
        qCDebug(lcOCWS, "Using stored deviceToken for auth");
        authKey = QStringLiteral("deviceToken");
        token = *deviceToken;
    } else {
        qCDebug(lcOCWS, "Using gateway token for initial auth");
        authKey = QStringLiteral("token");
        token = m_gatewayToken;
    }
    m_connectDeviceToken = deviceToken.value_or(QString());

    const QString deviceId = m_identity->deviceId();
    const qint64 signedAt = QDateTime::currentMSecsSinceEpoch();
    const QByteArray signedText = signedPayload(deviceId, signedAt, token, nonce);
    qCDebug(lcOCWS, "Signing payload (%ld bytes)", long(signedText.size()));
    const std::optional<QByteArray> signature = m_identity->sign(signedText);
    if (!signature) {
        qCWarning(lcOCWS, "Signing failed: %s", "the Ed25519 signature could not be made");
        setState(OpenClawWSState::error(QStringLiteral("Signing failed")));
        m_isConnecting = false;
        return;
    }

    const QString requestId = newId();
    m_connectRequestId = requestId;
    const QJsonObject params{
        {QStringLiteral("minProtocol"), 3},
        {QStringLiteral("maxProtocol"), 3},
        {QStringLiteral("client"), QJsonObject{{QStringLiteral("id"), clientId},
                                               {QStringLiteral("version"), QStringLiteral("1.0.0")},
                                               {QStringLiteral("platform"), QStringLiteral("macos")},
                                               {QStringLiteral("mode"), clientMode}}},
        {QStringLiteral("role"), role},
        {QStringLiteral("scopes"), QJsonArray::fromStringList(scopes)},
        {QStringLiteral("caps"), QJsonArray{QStringLiteral("voice")}},
        {QStringLiteral("commands"), QJsonArray()},
        {QStringLiteral("permissions"), QJsonObject()},
        {QStringLiteral("auth"), QJsonObject{{authKey, token}}},
        {QStringLiteral("device"),
         QJsonObject{
             {QStringLiteral("id"), deviceId},
             {QStringLiteral("publicKey"), OpenClawDeviceIdentity::base64Url(m_identity->rawPublicKey())},
             {QStringLiteral("signature"), OpenClawDeviceIdentity::base64Url(*signature)},
             {QStringLiteral("signedAt"), signedAt},
             {QStringLiteral("nonce"), nonce}}},
    };
    if (!m_socket)
        return;
    if (sendText(requestText(requestId, QStringLiteral("connect"), params))) {
        qCDebug(lcOCWS, "Sent connect request %s", qUtf8Printable(requestId));
    } else {
        qCWarning(lcOCWS, "Failed to send connect request: %s", qUtf8Printable(m_socket->errorString()));
        setState(OpenClawWSState::error(QStringLiteral("Send failed")));
        m_isConnecting = false;
    }
}

void OpenClawWebSocket::handleConnectResponse(const QJsonObject &frame, bool ok)
{
    m_isConnecting = false;
    if (ok) {
        const QJsonValue deviceToken = frame.value(QLatin1String("payload"))
                                           .toObject()
                                           .value(QLatin1String("auth"))
                                           .toObject()
                                           .value(QLatin1String("deviceToken"));
        if (deviceToken.isString() && !deviceToken.toString().isEmpty() && m_identity) {
            m_identity->saveDeviceToken(deviceToken.toString());
            qCInfo(lcOCWS, "Saved deviceToken from hello-ok");
        }
        m_reconnectAttempt = 0;
        m_reconnectDelay = initialReconnectDelay;
        m_gaveUp = false;
        m_restartWindow.reset();
        m_waking = false;
        m_approval->reset();
        setState(OpenClawWSState::connected());
        startPingTimer();
        qCInfo(lcOCWS, "OpenClaw WS authenticated and connected");
        return;
    }

    const QJsonObject error = frame.value(QLatin1String("error")).toObject();
    const QString code = error.value(QStringLiteral("code")).toString();
    const QJsonValue messageValue = error.value(QLatin1String("message"));
    const QString message =
        messageValue.isString() ? messageValue.toString() : QStringLiteral("Unknown error");
    m_refusedOnSocket = true;

    if (code == QLatin1String("NOT_PAIRED")) {
        handleNotPaired(error);
        return;
    }

    qCWarning(lcOCWS, "Connect failed: [%s] %s", qUtf8Printable(code), qUtf8Printable(message));
    if (!m_connectDeviceToken.isEmpty()) {
        // The gateway may have forgotten this device: heal with the gateway token next time.
        m_refusedDeviceToken = m_connectDeviceToken;
        if (OpenClawDeviceIdentity::removeDeviceToken())
            qCInfo(lcOCWS, "Removed the refused device token — next connect uses the gateway token");
        else
            qCWarning(lcOCWS, "The keyring did not remove the refused device token — this process no longer "
                              "uses it; next connect uses the gateway token");
    }
    endWake();
    setState(OpenClawWSState::error(message));
    scheduleReconnect();
}

void OpenClawWebSocket::handleNotPaired(const QJsonObject &error)
{
    const QString requestId =
        error.value(QLatin1String("details")).toObject().value(QStringLiteral("requestId")).toString();
    const auto started =
        m_identity ? m_approval->start(m_identity->deviceId(),
                                       requestId.isEmpty() ? std::nullopt : std::optional<QString>(requestId),
                                       approvalReconnectDelay)
                   : OpenClawDeviceApprovalFlow::Start::NoTool;
    switch (started) {
    case OpenClawDeviceApprovalFlow::Start::Started:
        qCWarning(lcOCWS, "Device NOT_PAIRED — attempting auto-approval...");
        setState(OpenClawWSState::authenticating());
        break;
    case OpenClawDeviceApprovalFlow::Start::NoTool:
        qCWarning(lcOCWS, "Device NOT_PAIRED — attempting auto-approval...");
        qCWarning(lcOCWS, "Cannot auto-approve — openclaw binary path not set");
        setState(OpenClawWSState::error(QStringLiteral("Device not paired")));
        break;
    case OpenClawDeviceApprovalFlow::Start::AlreadyAttempted:
        qCWarning(lcOCWS,
                  "Device NOT_PAIRED — auto-approval already attempted. Run: openclaw devices approve");
        setState(OpenClawWSState::error(QStringLiteral("Device not paired — approve in OpenClaw")));
        break;
    }
}

// MARK: chat

void OpenClawWebSocket::sendChat(const QString &userMessage, const QString &agentId,
                                 StreamDeltaHandler onDelta, ChatCompletion completion)
{
    const auto failLater = [this, &completion](const Error &error) {
        QTimer::singleShot(0, this, [completion, error]() { completion(Result<QString>::failure(error)); });
    };
    if (!isUsable()) {
        failLater(BridgeError::openClawWebSocketNotConnected());
        return;
    }
    if (!m_pending.isEmpty()) {
        failLater(BridgeError::apiError(QStringLiteral("OpenClaw WebSocket busy")));
        return;
    }

    const QString requestId = newId();
    const QString idempotencyKey = newId();
    const QString sessionKey = QStringLiteral("agent:") + agentId + QStringLiteral(":main");
    const QJsonObject params{{QStringLiteral("sessionKey"), sessionKey},
                             {QStringLiteral("idempotencyKey"), idempotencyKey},
                             {QStringLiteral("message"), userMessage}};

    // Registered before sending, so that a quick answer cannot be lost.
    PendingRequest pending;
    pending.completion = std::move(completion);
    pending.onDelta = std::move(onDelta);
    pending.run =
        std::make_shared<OpenClawChatRun>(idempotencyKey, sessionKey, userMessage, m_knownRuns.ids());
    pending.timeout = new QTimer(this);
    pending.timeout->setSingleShot(true);
    QObject::connect(pending.timeout, &QTimer::timeout, this, [this, requestId]() {
        const auto it = m_pending.find(requestId);
        if (it == m_pending.end())
            return;
        // A queued message whose answer never came is the busy session's doing, not a fault.
        const bool queued = it->run->isQueued();
        if (queued)
            qCWarning(lcOCWS, "No answer tied to the queued request %s in time", qUtf8Printable(requestId));
        withdraw(*it);
        finishRequest(requestId, Result<QString>::failure(BridgeError::apiError(
                                     queued ? OpenClawChatRun::busyMessage()
                                            : QStringLiteral("OpenClaw WS request timed out"))));
    });
    pending.timeout->start(chatRequestTimeout);
    m_pending.insert(requestId, std::move(pending));

    if (!sendText(requestText(requestId, QStringLiteral("chat.send"), params))) {
        QTimer::singleShot(0, this, [this, requestId]() {
            finishRequest(requestId, Result<QString>::failure(BridgeError::openClawWebSocketNotConnected()));
        });
        return;
    }
    qCInfo(lcOCWS, "Sent chat.send %s", qUtf8Printable(requestId));
}

void OpenClawWebSocket::handleChatResponse(const QString &id, const QJsonObject &frame, bool ok)
{
    if (ok) {
        qCDebug(lcOCWS, "chat.send ACK for %s", qUtf8Printable(id));
        // The gateway names the run it started; its events carry that id.
        const QString runId =
            frame.value(QLatin1String("payload")).toObject().value(QStringLiteral("runId")).toString();
        if (const auto it = m_pending.find(id); it != m_pending.end())
            it->run->acknowledged(runId);
        return;
    }
    const QJsonObject error = frame.value(QLatin1String("error")).toObject();
    const QString code = error.value(QStringLiteral("code")).toString();
    const QJsonValue messageValue = error.value(QLatin1String("message"));
    const QString message =
        messageValue.isString() ? messageValue.toString() : QStringLiteral("Unknown error");
    qCWarning(lcOCWS, "Chat request %s failed: [%s] %s", qUtf8Printable(id), qUtf8Printable(code),
              qUtf8Printable(message));
    finishRequest(id, Result<QString>::failure(BridgeError::apiError(message)));
}

void OpenClawWebSocket::handleRunEvent(const QString &event, const QJsonObject &payload)
{
    // One chat at a time: the table holds at most one request.
    if (!m_pending.isEmpty()) {
        const QString id = m_pending.begin().key();
        applyRunOutput(id, m_pending.begin()->run->feed(event, payload));
    }
    m_knownRuns.insert(payload.value(QStringLiteral("runId")).toString());
}

void OpenClawWebSocket::applyRunOutput(const QString &id, OpenClawChatRun::Output output)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    if (output.chunk && it->onDelta) {
        const StreamDeltaHandler onDelta = it->onDelta;
        onDelta(output.chunk->delta, output.chunk->accumulated);
    }
    if (output.end) {
        if (!output.end->isOk() && it->run->isQueued())
            withdraw(*it);
        finishRequest(id, std::move(*output.end));
        return;
    }
    if (output.readHistory)
        readHistory(id);
}

void OpenClawWebSocket::readHistory(const QString &id)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // The whole text of the message so that it can be compared; a longer answer, or a message too
    // long for that, comes cut short and is compared by its start. The gateway leaves out a message
    // of more than 128 KiB altogether: 40,000 characters stay below that.
    const qsizetype maxChars = std::clamp<qsizetype>(it->run->message().size() + 1000, 8000, 40000);
    const QJsonObject params{{QStringLiteral("sessionKey"), it->run->sessionKey()},
                             {QStringLiteral("limit"), historyLimit},
                             {QStringLiteral("maxChars"), qint64(maxChars)}};
    const bool sent =
        call(QStringLiteral("chat.history"), params, [this, id](const QJsonObject &frame, bool ok) {
            const auto request = m_pending.find(id);
            if (request == m_pending.end())
                return;
            const QJsonValue messages =
                frame.value(QLatin1String("payload")).toObject().value(QLatin1String("messages"));
            if (!ok || !messages.isArray()) {
                const QJsonObject error = frame.value(QLatin1String("error")).toObject();
                qCWarning(lcOCWS, "chat.history failed: [%s] %s",
                          qUtf8Printable(error.value(QStringLiteral("code")).toString()),
                          qUtf8Printable(error.value(QStringLiteral("message")).toString()));
            }
            const std::shared_ptr<OpenClawChatRun> run = request->run;
            applyRunOutput(id, run->historyRead(ok && messages.isArray()
                                                    ? std::optional<QJsonArray>(messages.toArray())
                                                    : std::nullopt));
        });
    if (!sent) {
        const std::shared_ptr<OpenClawChatRun> run = it->run;
        applyRunOutput(id, run->historyRead(std::nullopt));
    }
}

void OpenClawWebSocket::withdraw(const PendingRequest &request)
{
    const QString key = request.run->idempotencyKey();
    // Always by run id: without one the gateway would stop every run on the session that this
    // operator may stop, other clients' too.
    call(QStringLiteral("chat.abort"),
         {{QStringLiteral("sessionKey"), request.run->sessionKey()}, {QStringLiteral("runId"), key}},
         [key](const QJsonObject &frame, bool ok) {
             if (ok &&
                 frame.value(QLatin1String("payload")).toObject().value(QLatin1String("aborted")).toBool())
                 qCInfo(lcOCWS, "OpenClaw withdrew the given-up message %s", qUtf8Printable(key));
             else
                 qCInfo(lcOCWS,
                        "OpenClaw did not withdraw the given-up message %s (it stops only a message whose "
                        "run is under way; a queued one is still answered)",
                        qUtf8Printable(key));
         });
}

bool OpenClawWebSocket::call(const QString &method, const QJsonObject &params, CallDone done)
{
    const QString id = newId();
    if (!sendText(requestText(id, method, params)))
        return false;
    m_calls.insert(id, std::move(done));
    return true;
}

void OpenClawWebSocket::handleShutdown(const QJsonObject &payload)
{
    const QJsonValue expected = payload.value(QLatin1String("restartExpectedMs"));
    std::optional<std::chrono::milliseconds> delay;
    if (expected.isDouble() && expected.toDouble() >= 0)
        delay = std::clamp(std::chrono::milliseconds(qint64(expected.toDouble())), minRestartDelay,
                           maxRestartDelay);
    if (delay) {
        qCInfo(lcOCWS, "Gateway is restarting — reopening in %.1fs", double(delay->count()) / 1000.0);
        m_restartWindow = QDeadlineTimer(*delay + restartGrace);
        m_waking = false;
    } else {
        qCInfo(lcOCWS, "Gateway is shutting down");
    }
    // Closed from here, before the gateway's close arrives: Qt 6.4 takes its restart code (1012)
    // for a protocol violation and would answer with a protocol error.
    m_isConnecting = false;
    releaseSocket(true);
    handleDisconnect(delay);
}

void OpenClawWebSocket::finishRequest(const QString &id, Result<QString> result)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    PendingRequest request = std::move(it.value());
    m_pending.erase(it);
    request.timeout->stop();
    request.timeout->deleteLater();
    // Its runs may stream on: no later request takes them.
    for (const QString &runId : request.run->ownRuns())
        m_knownRuns.insert(runId);
    if (result.isOk())
        qCInfo(lcOCWS, "Stream complete (%ld chars)", OpenClawText::graphemeCount(result.value()));
    if (request.completion)
        request.completion(std::move(result));
}

void OpenClawWebSocket::failAllPending(const Error &error)
{
    const QList<QString> ids = m_pending.keys();
    for (const QString &id : ids)
        finishRequest(id, Result<QString>::failure(error));
}
