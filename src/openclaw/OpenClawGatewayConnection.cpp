/*
 * Drives one WebSocket at a time to the gateway. establishConnection() opens a socket and arms a
 * challenge timer; handleMessage() passes "res" frames to the request layer and events to
 * handleEvent(); the challenge leads through m_signIn to a "connect" call whose answer signs in,
 * starts approval or refuses. Drops reach handleDisconnect() through handleSocketDropped() or
 * checkChallengeTimeout(); it releases the socket, emits requestsLost and schedules a reopen with
 * doubling back-off until the attempt limit sets m_gaveUp. m_attempt, and socket pointers compared
 * with m_socket, keep callbacks of a replaced socket from acting, while m_isIntentionalDisconnect
 * stops every reopen path.
 */
#include "openclaw/OpenClawGatewayConnection.h"

#include "core/BridgeError.h"
#include "core/WebSocketText.h"
#include "openclaw/OpenClawDeviceApprovalFlow.h"
#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawGatewayError.h"
#include "openclaw/OpenClawSignIn.h"
#include "openclaw/OpenClawText.h"
#include "platform/Logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>

namespace {

// Used only for the debug line of each frame: the frame's key names joined with commas, so payload
// values never reach the log through it.
QString joinedKeys(const QJsonObject &object)
{
    return object.keys().join(QLatin1Char(','));
}

} // namespace

// The request layer sends through sendText(), so each request goes on whatever socket is current
// at send time, and it fails while none is connected.
OpenClawGatewayConnection::OpenClawGatewayConnection(std::shared_ptr<OpenClawDeviceIdentity> identity,
                                                     const OpenClawLinkSettings &settings, QObject *parent)
    : QObject(parent), m_settings(settings), m_signIn(std::move(identity)),
      m_calls([this](const QString &text) { return sendText(text); })
{
    // Lets OpenClawWSState travel through queued signal connections.
    qRegisterMetaType<OpenClawWSState>();
    m_pingTimer = new QTimer(this);
    // Started only after sign-in and stopped on every release; a tick with no socket does nothing,
    // and one on a socket that is not connected only logs.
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
    // Fires once after the wait chosen by scheduleReconnect(); an intentional disconnect made
    // meanwhile turns the timeout into nothing.
    QObject::connect(m_reconnectTimer, &QTimer::timeout, this, [this]() {
        if (!m_isIntentionalDisconnect)
            establishConnection();
    });
    m_approval = new OpenClawDeviceApprovalFlow(this);
    // After the tool approved the device the flow asks for a fresh sign-in; a refusal ends in an
    // error state, and no reopen is started from here.
    QObject::connect(m_approval, &OpenClawDeviceApprovalFlow::signInAgain, this, [this]() {
        if (!m_isIntentionalDisconnect)
            establishConnection();
    });
    QObject::connect(m_approval, &OpenClawDeviceApprovalFlow::notApproved, this, [this]() {
        if (!m_isIntentionalDisconnect)
            setState(OpenClawWSState::error(QStringLiteral("Device not paired — approve manually")));
    });
}

// The socket's signals are cut before abort(), so the drop handlers never run on a connection that
// is being destroyed.
OpenClawGatewayConnection::~OpenClawGatewayConnection()
{
    m_approval->cancel();
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

void OpenClawGatewayConnection::setState(const OpenClawWSState &state)
{
    // Equal states emit nothing, so stateChanged listeners such as afterRestart() see only real
    // changes.
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(m_state);
}

bool OpenClawGatewayConnection::isSocketRunning() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

QString OpenClawGatewayConnection::webSocketAddress(const QUrl &gatewayURL)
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

// A fresh connect clears the intentional-disconnect flag, so timers and the approval flow may
// reopen again.
void OpenClawGatewayConnection::connect(const QUrl &gatewayURL, const QString &token)
{
    m_gatewayURL = gatewayURL;
    m_signIn.setGatewayToken(token);
    m_isIntentionalDisconnect = false;
    startAfresh();
    establishConnection();
}

// Also runs after each successful sign-in, so a later drop starts its back-off from
// initialReconnectDelay and attempt 0.
void OpenClawGatewayConnection::startAfresh()
{
    m_reconnectAttempt = 0;
    m_reconnectDelay = m_settings.initialReconnectDelay;
    m_gaveUp = false;
    m_restartWindow.reset();
    m_waking = false;
    m_approval->reset();
}

void OpenClawGatewayConnection::setOpenClawBinaryPath(const std::optional<QString> &path)
{
    m_approval->setToolPath(path);
}

// Acts only after scheduleReconnect() gave up and while no intentional disconnect holds. If
// establishConnection() really began an attempt, a wakeWait window opens and m_waking marks it as
// this attempt's, so wakingUp() and afterRestart() wait at most that long.
void OpenClawGatewayConnection::resumeAttempts()
{
    if (!m_gaveUp || m_isIntentionalDisconnect)
        return;
    qCInfo(lcOCWS, "The gateway may be back — reconnecting");
    m_gaveUp = false;
    m_reconnectAttempt = 0;
    m_reconnectDelay = m_settings.initialReconnectDelay;
    establishConnection();
    if (m_isConnecting) {
        m_restartWindow = QDeadlineTimer(m_settings.wakeWait);
        m_waking = true;
    }
}

// Closes only a window that resumeAttempts() opened; a window from an announced restart (m_waking
// false) stays open.
void OpenClawGatewayConnection::endWake()
{
    if (!m_waking)
        return;
    m_waking = false;
    m_restartWindow.reset();
}

// Signing in ends the wait at once, even before the deadline.
bool OpenClawGatewayConnection::restartUnderWay() const
{
    return m_restartWindow && !m_restartWindow->hasExpired() && !m_state.isConnected();
}

// Runs `then` at once when no restart is under way. Otherwise it runs on whichever comes first: a
// state change that signs in or ends the window, or the window's remaining time elapsing. Both
// paths share one Wait, and `fire` clears `then` before running it, so it runs once; both are tied
// to `context`, so nothing runs once `context` is destroyed.
void OpenClawGatewayConnection::afterRestart(QObject *context, std::function<void()> then)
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
    wait->signedIn = QObject::connect(this, &OpenClawGatewayConnection::stateChanged, context,
                                      [this, fire](const OpenClawWSState &state) {
                                          if (state.isConnected() || !restartUnderWay())
                                              fire();
                                      });
    QTimer::singleShot(std::chrono::milliseconds(m_restartWindow->remainingTime()), context, fire);
}

// Does nothing without an endpoint, while an attempt runs, or while signed in on a live socket;
// otherwise it replaces any socket.
void OpenClawGatewayConnection::establishConnection()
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
    // Blocks re-entry until the attempt ends through sign-in, refusal, a failed challenge, a drop
    // or the challenge timeout.
    m_isConnecting = true;
    // A new attempt supersedes any reopen or approval still waiting.
    m_reconnectTimer->stop();
    m_approval->skipWaitingSignIn();
    // The old socket closes with 1001 and its waiting calls are forgotten before the new socket
    // exists.
    releaseSocket(true);
    m_pingTimer->stop();

    const QString address = webSocketAddress(m_gatewayURL);
    const QUrl url(address, QUrl::StrictMode);
    // A password in the endpoint never reaches the log.
    const QString shownAddress = QUrl(address).toString(QUrl::RemovePassword);
    // Checked after the http→ws rewrite, so only ws/wss pass; a bad URL leaves an error state and
    // no reopen is scheduled.
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))) {
        qCWarning(lcOCWS, "Invalid WebSocket URL: %s", qUtf8Printable(shownAddress));
        setState(OpenClawWSState::error(QStringLiteral("Invalid URL")));
        m_isConnecting = false;
        return;
    }

    setState(OpenClawWSState::connecting());
    // The challenge timer captures this number; a timer of an older attempt then finds m_attempt
    // changed and does nothing.
    const quint64 attempt = ++m_attempt;
    m_refusedOnSocket = false;
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    // Handlers capture their socket and compare it with m_socket, so frames and drops of a socket
    // already replaced are ignored.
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
    challengeTimer->start(m_settings.challengeTimeout);
}

// Acts only if this is still the current attempt with its socket and the state is still
// Connecting, i.e. no valid challenge moved it on; the usual disconnect path then schedules a
// reopen.
void OpenClawGatewayConnection::checkChallengeTimeout(quint64 attempt)
{
    if (attempt != m_attempt || !m_socket || m_state.kind != OpenClawWSState::Connecting)
        return;
    qCWarning(lcOCWS, "No challenge received within 10s");
    m_isConnecting = false;
    releaseSocket(true);
    handleDisconnect();
}

// Close code 1012 changes only the log line; the drop is handled the same way.
void OpenClawGatewayConnection::handleSocketDropped(QWebSocket *socket)
{
    if (socket != m_socket)
        return;
    if (socket->closeCode() == QWebSocketProtocol::CloseCode(1012))
        qCInfo(lcOCWS, "Gateway closed the link for a restart");
    else
        qCWarning(lcOCWS, "OC-WS receive error: %s", qUtf8Printable(loggablePeerText(socket->errorString())));
    m_isConnecting = false;
    if (m_refusedOnSocket) {
        // The gateway closes the socket after refusing the connect; the refusal has already
        // decided what follows (one reopen, the approval, or an error state).
        m_pingTimer->stop();
        releaseSocket(false);
        Q_EMIT requestsLost(BridgeError::networkError(QStringLiteral("OpenClaw WebSocket disconnected")));
        return;
    }
    handleDisconnect();
}

// m_socket is cleared first, so the handlers of this socket treat it as stale. A link that was
// signed in starts m_signedInLinkLost here, the clock that handleConnectResponse() compares with
// the gateway's uptime.
void OpenClawGatewayConnection::releaseSocket(bool close)
{
    if (!m_socket)
        return;
    QWebSocket *socket = m_socket;
    m_socket = nullptr;
    if (m_state.isConnected())
        m_signedInLinkLost.start();
    // Their answers would come on this socket.
    m_calls.forgetAll();
    QObject::disconnect(socket, nullptr, this, nullptr);
    // With `close` and an open socket, deletion waits for its disconnected signal or 5 s,
    // whichever comes first; otherwise the socket is deleted on the next event-loop pass.
    if (close && socket->state() != QAbstractSocket::UnconnectedState) {
        // Let the close frame (1001, going away) leave before the socket goes.
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(5000, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    } else {
        socket->deleteLater();
    }
}

// The state is read before it becomes disconnected: a drop of a signed-in link, or an announced
// restart delay, resets the back-off, while a drop during an attempt keeps counting toward
// maxReconnectAttempts. requestsLost is emitted on an intentional disconnect too, but no reopen
// follows.
void OpenClawGatewayConnection::handleDisconnect(std::optional<std::chrono::milliseconds> firstDelay)
{
    m_pingTimer->stop();
    releaseSocket(false);
    endWake();
    const OpenClawWSState previous = m_state;
    setState(OpenClawWSState::disconnected());
    m_isConnecting = false;
    Q_EMIT requestsLost(BridgeError::networkError(QStringLiteral("OpenClaw WebSocket disconnected")));
    if (m_isIntentionalDisconnect)
        return;
    if (previous.isConnected() || firstDelay) {
        m_reconnectAttempt = 0;
        m_reconnectDelay = m_settings.initialReconnectDelay;
    }
    scheduleReconnect(firstDelay);
}

// Attempts count from 1; past maxReconnectAttempts (the 21st with the default 20) the link gives
// up in an error state until resumeAttempts() or connect(). The back-off doubles up to the cap:
// with defaults the waits are 1, 2, 4, 8 and 16 s, then 30 s.
void OpenClawGatewayConnection::scheduleReconnect(std::optional<std::chrono::milliseconds> delay)
{
    if (m_isIntentionalDisconnect)
        return;
    ++m_reconnectAttempt;
    if (m_reconnectAttempt > m_settings.maxReconnectAttempts) {
        qCWarning(lcOCWS, "Max reconnect attempts (%ld) reached — giving up",
                  long(m_settings.maxReconnectAttempts));
        m_gaveUp = true;
        setState(OpenClawWSState::error(QStringLiteral("Connection failed")));
        return;
    }
    m_reconnectTimer->stop();
    const std::chrono::milliseconds wait = delay.value_or(m_reconnectDelay);
    qCInfo(lcOCWS, "OC-WS reconnecting in %fs (attempt %ld/%ld)...", double(wait.count()) / 1000.0,
           long(m_reconnectAttempt), long(m_settings.maxReconnectAttempts));
    m_reconnectTimer->start(wait);
    // An announced wait is no failure: the back-off starts afresh after it.
    if (!delay)
        m_reconnectDelay = std::min(m_reconnectDelay * 2, m_settings.maxReconnectDelay);
}

// Every timer and the approval flow stop before the release, so nothing reopens; callers of
// waiting requests learn of it through requestsLost with "Disconnected".
void OpenClawGatewayConnection::disconnect()
{
    m_isIntentionalDisconnect = true;
    m_reconnectTimer->stop();
    m_restartWindow.reset();
    m_waking = false;
    m_approval->cancel();
    m_pingTimer->stop();
    releaseSocket(true);
    m_isConnecting = false;
    setState(OpenClawWSState::disconnected());
    Q_EMIT requestsLost(BridgeError::networkError(QStringLiteral("Disconnected")));
}

// Zero bytes sent counts as failure, so OpenClawGatewayCalls::call() returns an empty id.
bool OpenClawGatewayConnection::sendText(const QString &text)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    return m_socket->sendTextMessage(text) > 0;
}

// MARK: frames

void OpenClawGatewayConnection::handleMessage(const QString &text)
{
    // Frames that are not JSON objects, or that lack a string "type", are dropped silently; types
    // other than "res" and "event" reach only the debug log.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject frame = document.object();
    const QJsonValue type = frame.value(QLatin1String("type"));
    if (!type.isString())
        return;
    const QJsonValue event = frame.value(QLatin1String("event"));
    qCDebug(lcOCWS, "OC-WS ← type=%s event=%s keys=%s", qUtf8Printable(loggablePeerText(type.toString(), 64)),
            event.isString() ? qUtf8Printable(loggablePeerText(event.toString(), 64)) : "-",
            qUtf8Printable(loggablePeerText(joinedKeys(frame))));
    // A "res" whose id nobody waits for, e.g. one for a socket already released, finds no call in
    // route().
    if (type.toString() == QLatin1String("res"))
        m_calls.route(frame);
    else if (type.toString() == QLatin1String("event"))
        handleEvent(frame);
}

void OpenClawGatewayConnection::handleEvent(const QJsonObject &frame)
{
    const QJsonValue eventValue = frame.value(QLatin1String("event"));
    if (!eventValue.isString())
        return;
    const QString event = eventValue.toString();
    const QJsonValue payloadValue = frame.value(QLatin1String("payload"));
    // A missing or non-object payload becomes an empty object; the challenge handler is told which
    // case it was, and run events without an object payload are not emitted.
    const QJsonObject payload = payloadValue.toObject();

    if (event == QLatin1String("connect.challenge")) {
        handleChallenge(payload, payloadValue.isObject());
        return;
    }
    if (event == QLatin1String("agent") || event == QLatin1String("chat") ||
        event == QLatin1String("assistant") || event == QLatin1String("lifecycle")) {
        // Every run's pieces pass here: nothing is read for the line unless it is written.
        if (lcOCWS().isDebugEnabled()) {
            const QJsonObject data = payload.value(QLatin1String("data")).toObject();
            const QString text = data.value(QLatin1String("text")).toString();
            const QJsonValue stream = payload.value(QLatin1String("stream"));
            const QJsonValue phase = data.value(QLatin1String("phase"));
            qCDebug(lcOCWS, "OC-WS event=%s stream=%s phase=%s text_len=%ld preview=%s",
                    qUtf8Printable(loggablePeerText(event, 64)),
                    stream.isString() ? qUtf8Printable(loggablePeerText(stream.toString(), 64)) : "-",
                    phase.isString() ? qUtf8Printable(loggablePeerText(phase.toString(), 64)) : "-",
                    OpenClawText::graphemeCount(text),
                    qUtf8Printable(loggablePeerText(OpenClawText::leadingGraphemes(text, 40))));
        }
        if (payloadValue.isObject())
            Q_EMIT runEvent(event, payload);
        return;
    }
    if (event == QLatin1String("shutdown")) {
        handleShutdown(payload);
        return;
    }
    // Periodic events are dropped without a log line; any other event is only logged at debug
    // level.
    if (event == QLatin1String("tick") || event == QLatin1String("health") ||
        event == QLatin1String("voicewake.changed"))
        return;
    qCDebug(lcOCWS, "OC-WS event: %s", qUtf8Printable(loggablePeerText(event, 64)));
}

// MARK: sign-in

void OpenClawGatewayConnection::handleChallenge(const QJsonObject &payload, bool hasPayload)
{
    // A valid challenge moves the state to Authenticating even when no params result; without
    // params the attempt ends in an error state, and no reopen is scheduled here.
    const OpenClawSignIn::Request request = m_signIn.answerChallenge(payload, hasPayload);
    if (request.validChallenge) {
        setState(OpenClawWSState::authenticating());
        // A sign-in starts anew on this socket: a refusal before it no longer decides what a drop does.
        m_refusedOnSocket = false;
    }
    if (!request.params) {
        setState(OpenClawWSState::error(request.failure));
        m_isConnecting = false;
        return;
    }
    if (!m_socket)
        return;
    // The answer comes back through m_calls.route() on this socket; if the socket goes first, the
    // callback is forgotten and never runs.
    const QString requestId =
        m_calls.call(QStringLiteral("connect"), *request.params,
                     [this](const QJsonObject &frame, bool ok) { handleConnectResponse(frame, ok); });
    if (!requestId.isEmpty()) {
        qCDebug(lcOCWS, "Sent connect request %s", qUtf8Printable(requestId));
    } else {
        qCWarning(lcOCWS, "Failed to send connect request: %s",
                  qUtf8Printable(loggablePeerText(m_socket->errorString())));
        setState(OpenClawWSState::error(QStringLiteral("Send failed")));
        m_isConnecting = false;
    }
}

void OpenClawGatewayConnection::handleConnectResponse(const QJsonObject &frame, bool ok)
{
    m_isConnecting = false;
    const OpenClawSignIn::Outcome outcome = m_signIn.answered(frame, ok);
    switch (outcome.kind) {
    // startAfresh() also clears the restart window, so restartUnderWay() turns false before
    // signedIn and the state change.
    case OpenClawSignIn::Outcome::Connected: {
        startAfresh();
        const QJsonValue uptime = frame.value(QLatin1String("payload"))
                                      .toObject()
                                      .value(QLatin1String("snapshot"))
                                      .toObject()
                                      .value(QLatin1String("uptimeMs"));
        // A gateway that has run for less time than the link was down is a process started since.
        Q_EMIT signedIn(uptime.isDouble() && m_signedInLinkLost.isValid() &&
                        qint64(uptime.toDouble()) < m_signedInLinkLost.elapsed());
        setState(OpenClawWSState::connected());
        m_pingTimer->start(m_settings.pingInterval);
        qCInfo(lcOCWS, "OpenClaw WS authenticated and connected");
        return;
    }
    case OpenClawSignIn::Outcome::NotPaired:
        // Lets the gateway's following close skip handleDisconnect(), so the approval chosen here
        // is the only thing that follows.
        m_refusedOnSocket = true;
        handleNotPaired(frame);
        return;
    case OpenClawSignIn::Outcome::Refused:
        m_refusedOnSocket = true;
        // Waiters on a resumed attempt go on, and one reopen follows with the current back-off.
        endWake();
        setState(OpenClawWSState::error(outcome.error.message));
        scheduleReconnect();
        return;
    }
}

void OpenClawGatewayConnection::handleNotPaired(const QJsonObject &frame)
{
    // The gateway's requestId, if any, goes to the approval flow; without an identity there is no
    // device id to approve, so that case is handled like a missing tool, and only Started keeps
    // the state at Authenticating.
    const QString requestId = frame.value(QLatin1String("error"))
                                  .toObject()
                                  .value(QLatin1String("details"))
                                  .toObject()
                                  .value(QStringLiteral("requestId"))
                                  .toString();
    const auto started =
        m_signIn.hasIdentity()
            ? m_approval->start(m_signIn.deviceId(),
                                requestId.isEmpty() ? std::nullopt : std::optional<QString>(requestId),
                                m_settings.approvalReconnectDelay)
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

void OpenClawGatewayConnection::handleShutdown(const QJsonObject &payload)
{
    // A non-negative restartExpectedMs is clamped to [minRestartDelay, maxRestartDelay] and opens
    // a window of that delay plus restartGrace; with defaults 200 becomes 1 s and a 6 s window.
    // Without it, the shutdown is handled like a plain drop with the normal back-off.
    const QJsonValue expected = payload.value(QLatin1String("restartExpectedMs"));
    std::optional<std::chrono::milliseconds> delay;
    if (expected.isDouble() && expected.toDouble() >= 0)
        delay = std::clamp(std::chrono::milliseconds(qint64(expected.toDouble())), m_settings.minRestartDelay,
                           m_settings.maxRestartDelay);
    if (delay) {
        qCInfo(lcOCWS, "Gateway is restarting — reopening in %.1fs", double(delay->count()) / 1000.0);
        m_restartWindow = QDeadlineTimer(*delay + m_settings.restartGrace);
        // The window now belongs to the restart, so endWake() leaves it open.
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
