#include "openclaw/OpenClawWebSocket.h"

#include "core/BridgeError.h"
#include "core/WebSocketText.h"
#include "openclaw/OpenClawClient.h"
#include "openclaw/OpenClawDeviceIdentity.h"
#include "platform/Logging.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>

namespace {

const QString clientId = QStringLiteral("openclaw-ios");
const QString clientMode = QStringLiteral("ui");
const QString role = QStringLiteral("operator");
const QStringList scopes{QStringLiteral("operator.admin"), QStringLiteral("operator.approvals"),
                         QStringLiteral("operator.pairing")};

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Text lengths count characters as the person sees them (grapheme clusters).
long graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    long count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// The text after its first `count` grapheme clusters.
QString dropGraphemes(const QString &text, long count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    for (long i = 0; i < count; ++i) {
        position = finder.toNextBoundary();
        if (position < 0)
            return {};
    }
    return text.mid(position);
}

QString stringValue(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

QString joinedKeys(const QJsonObject &object)
{
    return object.keys().join(QLatin1Char(','));
}

// The text of a "chat" event's "message": a string, {"content": string}, {"content": [parts]} or
// {"text": string}.
QString messageText(const QJsonValue &message)
{
    if (message.isString())
        return message.toString();
    if (!message.isObject())
        return {};
    const QJsonObject object = message.toObject();
    const QJsonValue content = object.value(QLatin1String("content"));
    if (content.isString())
        return content.toString();
    if (content.isArray()) {
        QString text;
        for (const QJsonValue &part : content.toArray()) {
            if (part.isString())
                text += part.toString();
            else if (part.isObject() && part.toObject().value(QLatin1String("text")).isString())
                text += part.toObject().value(QLatin1String("text")).toString();
        }
        return text;
    }
    return stringValue(object, QStringLiteral("text"));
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
    m_approvalReconnectTimer = new QTimer(this);
    m_approvalReconnectTimer->setSingleShot(true);
    QObject::connect(m_approvalReconnectTimer, &QTimer::timeout, this, [this]() {
        if (!m_isIntentionalDisconnect)
            establishConnection();
    });
}

OpenClawWebSocket::~OpenClawWebSocket()
{
    cancelAutoApproval();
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
    m_autoApprovalAttempted = false;
    establishConnection();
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
    m_approvalReconnectTimer->stop();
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
    QTimer::singleShot(challengeTimeout, this, [this, attempt]() { checkChallengeTimeout(attempt); });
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
    m_approvalReconnectTimer->stop();
    cancelAutoApproval();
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
        const QString text = stringValue(data, QStringLiteral("text"));
        const QJsonValue stream = payload.value(QLatin1String("stream"));
        const QJsonValue phase = data.value(QLatin1String("phase"));
        qCDebug(lcOCWS, "OC-WS event=%s stream=%s phase=%s text_len=%ld preview=%s", qUtf8Printable(event),
                stream.isString() ? qUtf8Printable(stream.toString()) : "-",
                phase.isString() ? qUtf8Printable(phase.toString()) : "-", graphemeCount(text),
                qUtf8Printable(text.left(text.size() - dropGraphemes(text, 40).size())));
        if (payloadValue.isObject())
            handleAgentEvent(event, payload);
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
    if (const auto deviceToken = OpenClawDeviceIdentity::loadDeviceToken()) {
        qCDebug(lcOCWS, "Using stored deviceToken for auth");
        authKey = QStringLiteral("deviceToken");
        token = *deviceToken;
        m_connectUsedDeviceToken = true;
    } else {
        qCDebug(lcOCWS, "Using gateway token for initial auth");
        authKey = QStringLiteral("token");
        token = m_gatewayToken;
        m_connectUsedDeviceToken = false;
    }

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
    const QJsonObject request{{QStringLiteral("type"), QStringLiteral("req")},
                              {QStringLiteral("id"), requestId},
                              {QStringLiteral("method"), QStringLiteral("connect")},
                              {QStringLiteral("params"), params}};
    if (!m_socket)
        return;
    if (sendText(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)))) {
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
        setState(OpenClawWSState::connected());
        m_reconnectAttempt = 0;
        m_reconnectDelay = initialReconnectDelay;
        m_autoApprovalAttempted = false;
        startPingTimer();
        qCInfo(lcOCWS, "OpenClaw WS authenticated and connected");
        return;
    }

    const QJsonObject error = frame.value(QLatin1String("error")).toObject();
    const QString code = stringValue(error, QStringLiteral("code"));
    const QJsonValue messageValue = error.value(QLatin1String("message"));
    const QString message =
        messageValue.isString() ? messageValue.toString() : QStringLiteral("Unknown error");
    m_refusedOnSocket = true;

    if (code == QLatin1String("NOT_PAIRED")) {
        if (!m_autoApprovalAttempted) {
            qCWarning(lcOCWS, "Device NOT_PAIRED — attempting auto-approval...");
            m_autoApprovalAttempted = true;
            setState(OpenClawWSState::authenticating());
            const QString requestId =
                stringValue(error.value(QLatin1String("details")).toObject(), QStringLiteral("requestId"));
            attemptAutoApproval(requestId.isEmpty() ? std::nullopt : std::optional<QString>(requestId));
        } else {
            qCWarning(lcOCWS,
                      "Device NOT_PAIRED — auto-approval already attempted. Run: openclaw devices approve");
            setState(OpenClawWSState::error(QStringLiteral("Device not paired — approve in OpenClaw")));
        }
        return;
    }

    qCWarning(lcOCWS, "Connect failed: [%s] %s", qUtf8Printable(code), qUtf8Printable(message));
    if (m_connectUsedDeviceToken) {
        // The gateway may have forgotten this device: heal with the gateway token next time.
        OpenClawDeviceIdentity::removeDeviceToken();
        qCInfo(lcOCWS, "Removed the refused device token — next connect uses the gateway token");
    }
    setState(OpenClawWSState::error(message));
    scheduleReconnect();
}

// MARK: approval

void OpenClawWebSocket::attemptAutoApproval(const std::optional<QString> &requestId)
{
    if (!m_openClawBinaryPath || !m_identity) {
        qCWarning(lcOCWS, "Cannot auto-approve — openclaw binary path not set");
        setState(OpenClawWSState::error(QStringLiteral("Device not paired")));
        return;
    }
    cancelAutoApproval();
    auto *approval =
        new OpenClawDeviceApproval(*m_openClawBinaryPath, m_identity->deviceId(), requestId, this);
    m_approval = approval;
    QObject::connect(
        approval, &OpenClawDeviceApproval::finished, this,
        [this, approval](OpenClawDeviceApproval::Outcome outcome) {
            approval->deleteLater();
            if (m_approval != approval)
                return;
            m_approval = nullptr;
            if (m_isIntentionalDisconnect)
                return;
            if (outcome == OpenClawDeviceApproval::Outcome::Approved)
                m_approvalReconnectTimer->start(approvalReconnectDelay);
            else
                setState(OpenClawWSState::error(QStringLiteral("Device not paired — approve manually")));
        });
    approval->start();
}

void OpenClawWebSocket::cancelAutoApproval()
{
    if (!m_approval)
        return;
    OpenClawDeviceApproval *approval = m_approval;
    m_approval = nullptr;
    QObject::disconnect(approval, nullptr, this, nullptr);
    delete approval;
}

// MARK: chat

void OpenClawWebSocket::sendChat(const QString &userMessage, const QString &agentId,
                                 ChatCompletion completion)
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
    retireActiveRuns();
    m_streamAccumulated.clear();
    m_activeStreamRequestId = requestId;
    m_activeRunIds = {idempotencyKey};
    m_activeSessionKey = sessionKey;

    const QJsonObject request{
        {QStringLiteral("type"), QStringLiteral("req")},
        {QStringLiteral("id"), requestId},
        {QStringLiteral("method"), QStringLiteral("chat.send")},
        {QStringLiteral("params"), QJsonObject{{QStringLiteral("sessionKey"), sessionKey},
                                               {QStringLiteral("idempotencyKey"), idempotencyKey},
                                               {QStringLiteral("message"), userMessage}}}};

    // Registered before sending, so that a quick answer cannot be lost.
    PendingRequest pending;
    pending.completion = std::move(completion);
    pending.timeout = new QTimer(this);
    pending.timeout->setSingleShot(true);
    QObject::connect(pending.timeout, &QTimer::timeout, this, [this, requestId]() {
        const auto it = m_pending.find(requestId);
        if (it == m_pending.end())
            return;
        PendingRequest timedOut = std::move(it.value());
        m_pending.erase(it);
        resume(std::move(timedOut), Result<QString>::failure(BridgeError::apiError(
                                        QStringLiteral("OpenClaw WS request timed out"))));
    });
    pending.timeout->start(chatRequestTimeout);
    m_pending.insert(requestId, std::move(pending));

    if (!sendText(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)))) {
        PendingRequest withdrawn = m_pending.take(requestId);
        withdrawn.timeout->deleteLater();
        const ChatCompletion done = std::move(withdrawn.completion);
        QTimer::singleShot(0, this, [done]() {
            done(Result<QString>::failure(BridgeError::openClawWebSocketNotConnected()));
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
            stringValue(frame.value(QLatin1String("payload")).toObject(), QStringLiteral("runId"));
        if (!runId.isEmpty() && m_activeStreamRequestId == id && !m_activeRunIds.contains(runId))
            m_activeRunIds.append(runId);
        return;
    }
    const QJsonObject error = frame.value(QLatin1String("error")).toObject();
    const QString code = stringValue(error, QStringLiteral("code"));
    const QJsonValue messageValue = error.value(QLatin1String("message"));
    const QString message =
        messageValue.isString() ? messageValue.toString() : QStringLiteral("Unknown error");
    qCWarning(lcOCWS, "Chat request %s failed: [%s] %s", qUtf8Printable(id), qUtf8Printable(code),
              qUtf8Printable(message));
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    PendingRequest failed = std::move(it.value());
    m_pending.erase(it);
    resume(std::move(failed), Result<QString>::failure(BridgeError::apiError(message)));
}

bool OpenClawWebSocket::belongsToActiveRun(const QJsonObject &payload)
{
    const QString runId = stringValue(payload, QStringLiteral("runId"));
    const QString sessionKey = stringValue(payload, QStringLiteral("sessionKey"));
    if (runId.isEmpty() && sessionKey.isEmpty())
        return true;
    if (!m_activeStreamRequestId)
        return false;
    const bool sameSession = sessionKey.compare(m_activeSessionKey, Qt::CaseInsensitive) == 0;
    if (runId.isEmpty())
        return sameSession;
    if (m_activeRunIds.contains(runId))
        return true;
    if (m_followNextRun && sameSession && !m_pastRunIds.contains(runId)) {
        qCDebug(lcOCWS, "Following run %s, the answer to the queued request %s", qUtf8Printable(runId),
                qUtf8Printable(*m_activeStreamRequestId));
        m_activeRunIds.append(runId);
        m_followNextRun = false;
        m_followingContinuation = true;
        m_activeRunEnded = false;
        return true;
    }
    return false;
}

void OpenClawWebSocket::retireActiveRuns()
{
    m_pastRunIds.append(m_activeRunIds);
    // Enough to outlast any run still streaming after its request ended.
    while (m_pastRunIds.size() > 64)
        m_pastRunIds.removeFirst();
    m_activeRunIds.clear();
    m_followNextRun = false;
    m_followingContinuation = false;
    m_activeRunEnded = false;
}

void OpenClawWebSocket::handleAgentEvent(const QString &event, const QJsonObject &payload)
{
    const QJsonValue streamValue = payload.value(QLatin1String("stream"));
    const QJsonValue dataValue = payload.value(QLatin1String("data"));
    const QJsonObject data = dataValue.toObject();
    qCDebug(lcOCWS, "handleAgentEvent: stream=%s dataKeys=%s payloadKeys=%s",
            streamValue.isString() ? qUtf8Printable(streamValue.toString()) : "-",
            dataValue.isObject() ? qUtf8Printable(joinedKeys(data)) : "-",
            qUtf8Printable(joinedKeys(payload)));

    if (!belongsToActiveRun(payload)) {
        qCDebug(lcOCWS, "Ignoring %s event of another run", qUtf8Printable(event));
        return;
    }

    if (event == QLatin1String("chat")) {
        const QString chatState = stringValue(payload, QStringLiteral("state"));
        if (chatState == QLatin1String("error") && m_activeStreamRequestId) {
            const QJsonValue errorMessage = payload.value(QLatin1String("errorMessage"));
            const QString message = errorMessage.isString() && !errorMessage.toString().isEmpty()
                                        ? errorMessage.toString()
                                        : QStringLiteral("Unknown error");
            qCWarning(lcOCWS, "Chat run failed: %s", qUtf8Printable(message));
            completeActive(std::nullopt, BridgeError::apiError(message));
            return;
        }
        if (chatState == QLatin1String("final") && m_activeStreamRequestId) {
            handleChatFinal(payload);
            return;
        }
    }

    const QString stream = streamValue.isString() ? streamValue.toString() : QString();
    if (stream == QLatin1String("assistant")) {
        if (!dataValue.isObject())
            return;
        const QString text = stringValue(data, QStringLiteral("text"));
        if (!text.isEmpty())
            applyText(text, false);
        return;
    }
    if (stream == QLatin1String("lifecycle")) {
        const QJsonValue phase = data.value(QLatin1String("phase"));
        if (!dataValue.isObject() || !phase.isString())
            return;
        qCDebug(lcOCWS, "Agent lifecycle: %s, accumulated=%ld chars", qUtf8Printable(phase.toString()),
                graphemeCount(m_streamAccumulated));
        if (phase.toString() != QLatin1String("end"))
            return;
        // A run that ended without text may still bring its answer in the "chat" final.
        if (m_activeStreamRequestId && m_streamAccumulated.isEmpty())
            m_activeRunEnded = true;
        else
            completeStream();
        return;
    }

    QString text;
    for (const QJsonValue &candidate :
         {payload.value(QLatin1String("text")), data.value(QLatin1String("text")),
          data.value(QLatin1String("content")), data.value(QLatin1String("delta"))}) {
        if (candidate.isString()) {
            text = candidate.toString();
            break;
        }
    }
    if (text.isEmpty()) {
        if (streamValue.isString())
            qCDebug(lcOCWS, "No text found in payload for stream=%s", qUtf8Printable(stream));
        return;
    }
    applyText(text, true);
}

void OpenClawWebSocket::applyText(const QString &text, bool defaultStream)
{
    const long accumulatedLength = graphemeCount(m_streamAccumulated);
    const long textLength = graphemeCount(text);
    if (textLength <= accumulatedLength) {
        if (defaultStream)
            qCDebug(lcOCWS, "Text not longer than accumulated (%ld vs %ld)", textLength, accumulatedLength);
        return;
    }
    const QString delta = dropGraphemes(text, accumulatedLength);
    m_streamAccumulated = text;
    const StreamDeltaHandler handler = onStreamDelta;
    if (defaultStream)
        qCDebug(lcOCWS, "Delta (default): +%ld chars, total %ld", graphemeCount(delta), textLength);
    else
        qCDebug(lcOCWS, "Delta: +%ld chars, total %ld, callback=%s", graphemeCount(delta), textLength,
                handler ? "true" : "false");
    if (handler)
        handler(delta, text);
}

void OpenClawWebSocket::handleChatFinal(const QJsonObject &payload)
{
    const QString answer = m_streamAccumulated.isEmpty()
                               ? messageText(payload.value(QLatin1String("message")))
                               : m_streamAccumulated;
    if (!answer.isEmpty()) {
        completeActive(answer, std::nullopt);
        return;
    }
    if (m_activeRunEnded || m_followingContinuation) {
        qCWarning(lcOCWS, "Run ended without a reply for %s", qUtf8Printable(*m_activeStreamRequestId));
        completeActive(std::nullopt, BridgeError::apiError(OpenClawClient::emptyReplyMessage()));
        return;
    }
    // No agent run and no text: the session was busy and queued the message.
    qCDebug(lcOCWS, "Request %s was queued — waiting for the run that answers it",
            qUtf8Printable(*m_activeStreamRequestId));
    m_followNextRun = true;
}

void OpenClawWebSocket::handleShutdown(const QJsonObject &payload)
{
    const QJsonValue expected = payload.value(QLatin1String("restartExpectedMs"));
    std::optional<std::chrono::milliseconds> delay;
    if (expected.isDouble() && expected.toDouble() >= 0)
        delay = std::clamp(std::chrono::milliseconds(qint64(expected.toDouble())), minRestartDelay,
                           maxRestartDelay);
    if (delay)
        qCInfo(lcOCWS, "Gateway is restarting — reopening in %.1fs", double(delay->count()) / 1000.0);
    else
        qCInfo(lcOCWS, "Gateway is shutting down");
    // Closed from here, before the gateway's close arrives: Qt 6.4 takes its restart code (1012)
    // for a protocol violation and would answer with a protocol error.
    m_isConnecting = false;
    releaseSocket(true);
    handleDisconnect(delay);
}

void OpenClawWebSocket::completeStream()
{
    if (!m_activeStreamRequestId)
        return;
    completeActive(m_streamAccumulated, std::nullopt);
}

void OpenClawWebSocket::completeActive(const std::optional<QString> &answer,
                                       const std::optional<Error> &error)
{
    const QString id = *m_activeStreamRequestId;
    m_activeStreamRequestId.reset();
    retireActiveRuns();
    m_activeSessionKey.clear();
    m_streamAccumulated.clear();
    std::optional<PendingRequest> pending;
    if (const auto it = m_pending.find(id); it != m_pending.end()) {
        pending = std::move(it.value());
        m_pending.erase(it);
    }
    if (answer)
        qCInfo(lcOCWS, "Stream complete (%ld chars)", graphemeCount(*answer));
    if (!pending)
        return;
    resume(std::move(*pending), error ? Result<QString>::failure(*error) : Result<QString>::ok(*answer));
}

void OpenClawWebSocket::resume(PendingRequest request, Result<QString> result)
{
    if (request.timeout) {
        request.timeout->stop();
        request.timeout->deleteLater();
    }
    if (request.completion)
        request.completion(std::move(result));
}

void OpenClawWebSocket::failAllPending(const Error &error)
{
    QHash<QString, PendingRequest> taken;
    taken.swap(m_pending);
    for (auto it = taken.begin(); it != taken.end(); ++it)
        resume(std::move(it.value()), Result<QString>::failure(error));
}
