/*
 * Keeps one relay socket at a time in m_socket, and every handler compares the socket it captured
 * with m_socket so that signals from a replaced socket do nothing. openConnection builds the URL,
 * wires the signals, starts both ping timers and schedules connectedCheck. The link counts as
 * connected only once that check and the handshake have both happened, whichever comes last. When
 * a socket ends, retireSocket detaches it, fails its queued frames and schedules its deletion;
 * handleDisconnect then stops the pings, tells the delegate on the next event-loop turn and,
 * unless the close was requested, starts the reconnect timer.
 */
#include "core/RelayWebSocket.h"

#include "core/RelayHost.h"
#include "core/WebSocketText.h"
#include "platform/Logging.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

namespace {
// Every error this link builds uses this domain, so isTokenRefused can match on domain plus code.
const QString kErrorDomain = QStringLiteral("RelayWebSocket");

// The socket's own description of why it ended, or the relay's close code when it closed cleanly.
Error socketError(QWebSocket *socket, const std::optional<Error> &reported)
{
    // An error captured from the error signal wins over whatever the socket reports by the time
    // the end is handled.
    if (reported)
        return *reported;
    if (socket->error() != QAbstractSocket::UnknownSocketError)
        return Error{kErrorDomain, int(socket->error()), socket->errorString()};
    // With no socket error, the WebSocket close code serves as the error code; for example, a
    // normal close gives 1000 and the message "The relay closed the connection (code 1000)".
    const int code = int(socket->closeCode());
    QString message = QStringLiteral("The relay closed the connection (code %1)").arg(code);
    if (!socket->closeReason().isEmpty())
        message += QStringLiteral(": ") + socket->closeReason();
    return Error{kErrorDomain, code, message};
}

constexpr int kTokenRefused = 401;

// Qt 6.4 tells the handshake's HTTP status only in its error text.
Error handshakeError(QAbstractSocket::SocketError code, const QString &text)
{
    // The \b keeps a longer number such as 4010 from matching, and the pattern is static so it is
    // compiled once.
    static const QRegularExpression refused(QStringLiteral("status code: 401\\b"));
    if (code == QAbstractSocket::ConnectionRefusedError && refused.match(text).hasMatch())
        return Error{kErrorDomain, kTokenRefused,
                     QStringLiteral("The relay refused the bridge token (HTTP 401)")};
    return Error{kErrorDomain, int(code), text};
}

Error cancelledError()
{
    // Going-away (1001) marks a close the link made itself, both for a requested disconnect and
    // for a socket replaced by a new open.
    return Error{kErrorDomain, int(QWebSocketProtocol::CloseCodeGoingAway), QStringLiteral("cancelled")};
}
} // namespace

// All three timers are children of this object; only the reconnect timer is single-shot, while the
// ping timers repeat until stopTimers.
RelayWebSocket::RelayWebSocket(QObject *parent)
    : QObject(parent), m_pingTimer(new QTimer(this)), m_jsonPingTimer(new QTimer(this)),
      m_reconnectTimer(new QTimer(this))
{
    m_reconnectTimer->setSingleShot(true);
    QObject::connect(m_pingTimer, &QTimer::timeout, this, &RelayWebSocket::sendPingFrame);
    QObject::connect(m_jsonPingTimer, &QTimer::timeout, this, &RelayWebSocket::sendJSONPing);
    QObject::connect(m_reconnectTimer, &QTimer::timeout, this, &RelayWebSocket::reconnectNow);
}

RelayWebSocket::~RelayWebSocket()
{
    if (m_socket) {
        // Detaching first keeps abort() from delivering disconnected or error to lambdas bound to
        // this object while it is being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
    }
}

bool RelayWebSocket::isTokenRefused(const Error &error)
{
    return error.is(kErrorDomain, kTokenRefused);
}

void RelayWebSocket::connect(const QString &token)
{
    // A socket that is still handshaking also counts, so a second call while opening neither
    // replaces the token nor resets the back-off.
    if (m_socket) {
        qCInfo(lcWebSocket, "Already connected — skipping duplicate connect");
        return;
    }
    m_bridgeToken = token;
    // Clearing the flag re-enables reopening after an earlier disconnect(), and the back-off
    // starts again from the initial delay.
    m_isIntentionalDisconnect = false;
    m_reconnectDelay = initialReconnectDelay;
    m_reconnectTimer->stop();
    openConnection();
}

void RelayWebSocket::disconnect()
{
    // Set before closing so that handleDisconnect below skips the reconnect.
    m_isIntentionalDisconnect = true;
    stopTimers();
    m_reconnectTimer->stop();
    if (!m_socket)
        return;
    QWebSocket *socket = m_socket;
    const Error error = cancelledError();
    // The socket is retired before close(), so its own disconnected signal no longer reaches
    // handleSocketEnded, and this method reports the end itself.
    retireSocket(socket, error.description());
    socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    // A requested close still ends the link: the delegate hears of it, but no reopen follows.
    qCWarning(lcWebSocket, "WebSocket receive error: %s", qUtf8Printable(error.description()));
    // The stored token is kept, so the next connect() call replaces it.
    handleDisconnect(error);
}

void RelayWebSocket::openConnection()
{
    // An empty token is still a stored token: the relay refuses it and the link retries.
    if (!m_bridgeToken)
        return;
    // The host is read again on every open, including reopens, so a changed setting applies from
    // the next attempt.
    const auto base = RelayHost::current();
    if (!base.isOk()) {
        qCWarning(lcWebSocket, "Cannot connect to relay: %s", qUtf8Printable(base.error().description()));
        return;
    }
    // Any socket still held is retired and closed before its replacement is created, and no
    // disconnect is reported for it.
    if (m_socket) {
        QWebSocket *old = m_socket;
        retireSocket(old, cancelledError().description());
        old->close(QWebSocketProtocol::CloseCodeGoingAway);
    }
    m_pingTimer->stop();

    QUrl url = base.value().webSocket;
    // setPath replaces any path the configured host carried.
    url.setPath(QStringLiteral("/ws/bridge"));
    // Percent-encoded so that no token character can change the URL's shape.
    url.setQuery(QStringLiteral("token=") + QString::fromLatin1(QUrl::toPercentEncoding(*m_bridgeToken)),
                 QUrl::StrictMode);
    if (!url.isValid()) {
        qCWarning(lcWebSocket, "Cannot connect to relay: no valid URL can be formed");
        return;
    }

    // The socket is parented to this object, so it is deleted with the link if it has not been
    // retired first.
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    // Per-socket state starts fresh, so an error or queued frame from an earlier socket is never
    // attributed to this one.
    m_connected = false;
    m_connectedCheckPassed = false;
    m_pending.clear();
    m_socketError.reset();

    // This is the case where the handshake completes after connectedCheck has already passed.
    // Queued frames go out before the delegate hears of the link.
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket] {
        if (socket != m_socket)
            return;
        flushPending();
        if (m_connectedCheckPassed)
            reportConnected();
    });
    WebSocketText::onText(socket, this, [this, socket](const QString &text) {
        if (socket == m_socket)
            handleText(text);
    });
    QObject::connect(socket, &QWebSocket::pong, this, [this, socket] {
        if (socket == m_socket)
            Q_EMIT pongReceived();
    });
    // A refused connection reports `disconnected` before its error is set: look at the socket once
    // both signals have been delivered.
    const auto ended = [this, socket] {
        // Both disconnected and error queue this call, so it can run twice; the second run finds
        // the socket already retired and returns.
        QTimer::singleShot(0, this, [this, socket] { handleSocketEnded(socket); });
    };
    QObject::connect(socket, &QWebSocket::disconnected, this, ended);
    // The handshake's own failure (e.g. a refused token) is only told through this signal.
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket, ended](QAbstractSocket::SocketError code) {
                         // Only the first error is kept, so a later error from the same failed
                         // handshake does not overwrite the one that explains it.
                         if (socket == m_socket && !m_socketError)
                             m_socketError = handshakeError(code, socket->errorString());
                         ended();
                     });

    // open() returns at once, and success or failure arrives later through the signals wired
    // above.
    socket->open(url);
    qCInfo(lcWebSocket, "Connecting to relay...");

    // Both timers start before the handshake finishes. A JSON ping that falls due while opening is
    // queued by sendText, while a ping frame is skipped.
    startPingTimer();
    startJSONPingTimer();
    QTimer::singleShot(connectedCheckDelay, Qt::PreciseTimer, this,
                       [this, socket] { connectedCheck(socket); });
}

void RelayWebSocket::startPingTimer()
{
    m_pingTimer->stop();
    m_pingTimer->start(pingInterval);
}

void RelayWebSocket::startJSONPingTimer()
{
    m_jsonPingTimer->stop();
    m_jsonPingTimer->start(jsonPingInterval);
}

void RelayWebSocket::sendPingFrame()
{
    if (!m_socket)
        return;
    // The ping frame is skipped rather than queued while the socket is not connected, and the next
    // interval tries again.
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        qCWarning(lcWebSocket, "Ping failed: %s", "the socket is not connected");
        return;
    }
    m_socket->ping();
}

void RelayWebSocket::sendJSONPing()
{
    if (!m_socket)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The timestamp is milliseconds since the epoch. Any incoming text containing "type":"pong" is
    // dropped in handleText without being decoded.
    sendText(QStringLiteral("{\"type\":\"ping\",\"timestamp\":%1}").arg(now), [](const QString &failure) {
        qCWarning(lcWebSocket, "JSON ping failed: %s", qUtf8Printable(loggablePeerText(failure)));
    });
}

void RelayWebSocket::connectedCheck(QWebSocket *socket)
{
    // A check left over from a retired socket does nothing.
    if (socket != m_socket)
        return;
    if (socket->state() == QAbstractSocket::ConnectedState) {
        reportConnected();
        return;
    }
    // Still handshaking: count it as connected once the handshake completes, not before.
    m_connectedCheckPassed = true;
}

// Resetting the delay here means the back-off grows only across attempts that never reached this
// report; one good link restarts it at initialReconnectDelay.
void RelayWebSocket::reportConnected()
{
    m_connectedCheckPassed = false;
    m_reconnectDelay = initialReconnectDelay;
    m_connected = true;
    // The delegate is called before the signal, the same order used for the other two events.
    if (m_delegate)
        m_delegate->relayWebSocketDidConnect();
    Q_EMIT linkConnected();
}

void RelayWebSocket::handleText(const QString &text)
{
    // This is a plain substring test, so the exact spelling without spaces is needed for a frame
    // to be dropped here.
    if (text.contains(QLatin1String("\"type\":\"pong\"")))
        return;
    auto decoded = RelayMessage::decode(text.toUtf8());
    // A frame that fails strict decoding is logged and dropped, and the link stays up.
    if (!decoded.isOk()) {
        qCWarning(lcWebSocket, "Failed to decode message: %s",
                  qUtf8Printable(loggablePeerText(decoded.error().description())));
        return;
    }
    const RelayMessage &message = decoded.value();
    qCInfo(lcWebSocket, "Received message type=%s id=%s", qUtf8Printable(loggablePeerText(message.type)),
           qUtf8Printable(message.id ? loggablePeerText(*message.id) : QStringLiteral("nil")));
    if (m_delegate)
        m_delegate->relayWebSocketDidReceive(message);
    Q_EMIT messageReceived(message);
}

void RelayWebSocket::handleSocketEnded(QWebSocket *socket)
{
    if (socket != m_socket)
        return;
    // The error is redacted before queued frames hear it and before it is logged, so no copy of
    // the token reaches either.
    const Error error = socketError(socket, m_socketError);
    retireSocket(socket, redacted(error.description()));
    qCWarning(lcWebSocket, "WebSocket receive error: %s",
              qUtf8Printable(loggablePeerText(redacted(error.description()))));
    handleDisconnect(error);
}

void RelayWebSocket::handleDisconnect(const Error &error)
{
    stopTimers();
    m_connected = false;
    Error reported = error;
    // Both handleSocketEnded and disconnect() pass the error unredacted, so the delegate and the
    // signal get only this redacted copy.
    reported.message = redacted(reported.message);
    // The report is posted to the next event-loop turn, so delegate and observers run after the
    // current call stack unwinds; the reconnect timer below starts at once.
    QTimer::singleShot(0, this, [this, reported] {
        if (m_delegate)
            m_delegate->relayWebSocketDidDisconnect(reported);
        Q_EMIT linkDisconnected(reported);
    });
    // A requested close stops here, with no timer and no reconnectScheduled signal.
    if (m_isIntentionalDisconnect)
        return;
    qCInfo(lcWebSocket, "Reconnecting in %fs...", double(m_reconnectDelay.count()) / 1000.0);
    m_reconnectTimer->start(m_reconnectDelay);
    Q_EMIT reconnectScheduled(m_reconnectDelay.count());
}

void RelayWebSocket::reconnectNow()
{
    // This covers a disconnect() that came after the timer was started, or a socket that already
    // exists.
    if (m_isIntentionalDisconnect || m_socket)
        return;
    // The delay is doubled before opening, so this becomes the wait after the next drop unless the
    // new link reaches reportConnected. With the default settings, successive failed attempts wait
    // 1 s, 2 s, 4 s, 8 s, 16 s, 32 s, then 60 s each time after that.
    m_reconnectDelay = std::min(m_reconnectDelay * 2, maxReconnectDelay);
    openConnection();
}

void RelayWebSocket::stopTimers()
{
    m_pingTimer->stop();
    m_jsonPingTimer->stop();
}

void RelayWebSocket::sendJSON(const QJsonObject &message)
{
    // A call from another thread re-posts itself as a queued call on this object's thread, where
    // the socket lives; the lambda holds its own copy of the message.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, message] { sendJSON(message); }, Qt::QueuedConnection);
        return;
    }
    if (!m_socket) {
        qCWarning(lcWebSocket, "sendJSON: no webSocketTask — dropping message");
        return;
    }
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    const QJsonValue type = message.value(QStringLiteral("type"));
    // The label names the frame in failure logs, and a missing or non-string type shows as "?".
    const QString label = type.isString() ? type.toString() : QStringLiteral("?");
    sendText(text, [label](const QString &failure) {
        qCWarning(lcWebSocket, "Send failed (%s): %s", qUtf8Printable(label),
                  qUtf8Printable(loggablePeerText(failure)));
    });
}

void RelayWebSocket::send(const RelayResponse &response)
{
    // This uses the same thread hop as sendJSON, but with no socket it returns before sendText, so
    // nothing is logged.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, response] { send(response); }, Qt::QueuedConnection);
        return;
    }
    if (!m_socket)
        return;
    sendText(QString::fromUtf8(response.encode()), [](const QString &failure) {
        qCWarning(lcWebSocket, "Send failed: %s", qUtf8Printable(loggablePeerText(failure)));
    });
}

void RelayWebSocket::sendText(const QString &text, std::function<void(const QString &)> failed)
{
    if (!m_socket) {
        failed(QStringLiteral("the socket is not connected"));
        return;
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        // The socket would drop text sent before its handshake completes.
        m_pending.append(PendingFrame{text, std::move(failed)});
        return;
    }
    writeFrame(text, failed);
}

void RelayWebSocket::writeFrame(const QString &text, const std::function<void(const QString &)> &failed)
{
    const qint64 written = m_socket->sendTextMessage(text);
    // sendTextMessage returns the number of bytes written, and anything short of the full UTF-8
    // length counts as a failure.
    if (written < text.toUtf8().size())
        failed(m_socket->errorString().isEmpty() ? QStringLiteral("the frame could not be written")
                                                 : redacted(m_socket->errorString()));
}

void RelayWebSocket::flushPending()
{
    // The queue is emptied before writing, and frames go out in the order they were queued.
    const QList<PendingFrame> pending = std::exchange(m_pending, {});
    for (const PendingFrame &frame : pending)
        writeFrame(frame.text, frame.failed);
}

QString RelayWebSocket::redacted(QString text) const
{
    // Both the percent-encoded form, as it appears in the URL, and the raw token are replaced; for
    // example, a token "a b" shows as "a%20b" in URL text, and both spellings become <redacted>.
    if (m_bridgeToken && !m_bridgeToken->isEmpty()) {
        text.replace(QString::fromLatin1(QUrl::toPercentEncoding(*m_bridgeToken)),
                     QStringLiteral("<redacted>"));
        text.replace(*m_bridgeToken, QStringLiteral("<redacted>"));
    }
    return text;
}

void RelayWebSocket::retireSocket(QWebSocket *socket, const QString &why)
{
    // Detaches every signal of the socket from this object. Only the current socket clears the
    // link state and fails its queued frames with `why`.
    socket->disconnect(this);
    if (socket == m_socket) {
        m_socket = nullptr;
        m_connected = false;
        m_connectedCheckPassed = false;
        for (const PendingFrame &frame : std::exchange(m_pending, {}))
            frame.failed(why);
    }
    // Because the socket itself is the receiver, this connection survives the disconnect(this)
    // above. The socket is deleted at once if it is already unconnected; otherwise it goes on its
    // disconnected signal or after five seconds, and the timer dies with the socket if that comes
    // first.
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
    else
        QTimer::singleShot(std::chrono::seconds(5), socket, &QObject::deleteLater);
}
