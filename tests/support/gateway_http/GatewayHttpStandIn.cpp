/*
 * A loopback HTTP/1.1 server standing in for the gateway in tests. Each accepted socket gets a
 * byte buffer; onReadyRead parses whole requests out of it, records them, emits requestReceived
 * and passes each one to handle. handle picks a Reply by route: configured route replies first,
 * then the health probe, the switched-off /v1 mode, the model list, queued or default chat
 * completions, and otherwise 404. sendReply writes the head after the reply's header delay, and
 * sendPiece then writes one piece per timer tick, with Content-Length or chunked framing, and
 * closes the connection at the end. A WebSocket upgrade instead turns the socket into a raw byte
 * relay to m_webSocketPort.
 */
#include "GatewayHttpStandIn.h"

#include "support/http/HttpRequestHead.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Any status not listed gets the generic phrase, so 418 goes out as "HTTP/1.1 418 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// For example, 404 gives "HTTP/1.1 404 Not Found\r\n".
QByteArray statusLine(int status)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
}

} // namespace

// A body that is empty, malformed or not a JSON object gives an empty object, so value("stream")
// then reads as false.
QJsonObject GatewayHttpStandIn::Request::json() const
{
    return QJsonDocument::fromJson(body).object();
}

GatewayHttpStandIn::GatewayHttpStandIn(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &GatewayHttpStandIn::onNewConnection);
}

GatewayHttpStandIn::~GatewayHttpStandIn()
{
    // The sockets go with the server; they must not call back into a half-destroyed stand-in.
    const QList<QTcpSocket *> sockets = m_buffers.keys();
    for (QTcpSocket *socket : sockets)
        socket->disconnect(this);
}

bool GatewayHttpStandIn::listen(const QHostAddress &address, quint16 port)
{
    return m_server->listen(address, port);
}

// Only sockets still in m_buffers are aborted; sockets already handed to the WebSocket relay were
// taken out of it and are left alone.
void GatewayHttpStandIn::close()
{
    m_server->close();
    const QList<QTcpSocket *> sockets = m_buffers.keys();
    for (QTcpSocket *socket : sockets)
        socket->abort();
}

quint16 GatewayHttpStandIn::port() const
{
    return m_server->serverPort();
}

QUrl GatewayHttpStandIn::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

// Replies are taken first in, first out, one per POST to /v1/chat/completions; once the queue is
// empty, the default greeting is sent.
void GatewayHttpStandIn::enqueueChatReply(const Reply &reply)
{
    m_chatReplies.append(reply);
}

// One Server-Sent Events frame: "data: ", compact JSON, then a blank line that ends the event.
QByteArray GatewayHttpStandIn::sseDelta(const QString &content)
{
    const QJsonObject chunk{{QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                            {QStringLiteral("choices"),
                             QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                    {QStringLiteral("delta"),
                                                     QJsonObject{{QStringLiteral("content"), content}}}}}}};
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

// Carries only the role, with no content and no "object" field, as the opening frame of a stream.
QByteArray GatewayHttpStandIn::sseRoleOnly(const QString &role)
{
    const QJsonObject chunk{
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), QJsonObject{{QStringLiteral("role"), role}}}}}}};
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

QByteArray GatewayHttpStandIn::sseDone()
{
    return "data: [DONE]\n\n";
}

// For example, deltas {"Hello", " from the gateway"} with withDone give four pieces: role, two
// deltas and [DONE]. Without withDone the stream ends with no terminator frame.
GatewayHttpStandIn::Reply GatewayHttpStandIn::streamReply(const QStringList &deltas, bool withDone)
{
    Reply reply;
    reply.pieces.append(sseRoleOnly());
    for (const QString &delta : deltas)
        reply.pieces.append(sseDelta(delta));
    if (withDone)
        reply.pieces.append(sseDone());
    return reply;
}

// A run that ends with finish_reason "stop" and an empty delta, so nothing beyond the role is ever
// streamed.
GatewayHttpStandIn::Reply GatewayHttpStandIn::failedRunReply()
{
    const QJsonObject stop{
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), QJsonObject()},
                                {QStringLiteral("finish_reason"), QStringLiteral("stop")}}}}};
    Reply reply;
    reply.pieces = {sseRoleOnly(), "data: " + QJsonDocument(stop).toJson(QJsonDocument::Compact) + "\n\n",
                    sseDone()};
    return reply;
}

// Each index is the array's size before the append, so choices are numbered 0, 1, 2 in order.
GatewayHttpStandIn::Reply GatewayHttpStandIn::completionReply(const QStringList &choiceContents, int status)
{
    QJsonArray choices;
    for (const QString &content : choiceContents) {
        choices.append(QJsonObject{
            {QStringLiteral("index"), choices.size()},
            {QStringLiteral("message"), QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                                    {QStringLiteral("content"), content}}},
            {QStringLiteral("finish_reason"), QStringLiteral("stop")}});
    }
    Reply reply;
    reply.status = status;
    reply.contentType = "application/json";
    reply.contentLength = true;
    reply.pieces.append(
        QJsonDocument(QJsonObject{{QStringLiteral("id"), QStringLiteral("chatcmpl-1")},
                                  {QStringLiteral("object"), QStringLiteral("chat.completion")},
                                  {QStringLiteral("choices"), choices}})
            .toJson(QJsonDocument::Compact));
    return reply;
}

// With stream true the body goes out chunked and no Content-Length is sent.
GatewayHttpStandIn::Reply GatewayHttpStandIn::errorReply(int status, const QByteArray &body, bool stream)
{
    Reply reply;
    reply.status = status;
    reply.contentType = "text/plain";
    reply.contentLength = !stream;
    reply.pieces.append(body);
    return reply;
}

// The list is swapped out before the walk, so sendReply cannot change it while it is iterated.
// Sockets closed since the reply was held are null and are skipped.
void GatewayHttpStandIn::releaseHeldReplies()
{
    const auto held = std::exchange(m_heldReplies, {});
    for (const auto &[socket, reply] : held) {
        if (socket)
            sendReply(socket, reply);
    }
}

// The path is the raw request target, so a query string must match too: "/v1/models?x" does not
// match "/v1/models".
QList<GatewayHttpStandIn::Request> GatewayHttpStandIn::requestsTo(const QString &path) const
{
    QList<Request> matching;
    for (const Request &request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

// Only sockets still tracked in m_buffers count, so relayed WebSocket connections are never
// included.
int GatewayHttpStandIn::openConnections() const
{
    int open = 0;
    for (auto it = m_buffers.cbegin(); it != m_buffers.cend(); ++it) {
        if (it.key()->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

void GatewayHttpStandIn::onNewConnection()
{
    // One newConnection signal may stand for several pending sockets, so all of them are drained.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // Head and body pieces go out in separate writes; without this, Nagle holds them back.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // The socket is deleted later, not at once, because this runs inside its own signal.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

// The loop takes several requests that arrived in one read. The head is parsed again on each read
// until its body is complete; bytes are dropped only once a whole request has been taken.
void GatewayHttpStandIn::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const auto head = HttpRequestHead::read(buffer);
        if (!head)
            return;
        Request request;
        request.method = QString::fromLatin1(head->method);
        request.path = QString::fromLatin1(head->target);
        request.headers = head->headers;
        if (m_webSocketPort && request.headers.value("upgrade").toLower() == "websocket") {
            relayWebSocket(socket, m_buffers.take(socket));
            return;
        }
        // A missing Content-Length means an empty body. For example, bodyStart 120 with length 30
        // waits until 150 bytes are buffered.
        const qint64 length = head->contentLength().value_or(0);
        if (buffer.size() < head->bodyStart + length)
            return;
        request.body = buffer.mid(head->bodyStart, length);
        buffer.remove(0, head->bodyStart + length);
        m_requests.append(request);
        Q_EMIT requestReceived(request);
        handle(socket, request);
    }
}

void GatewayHttpStandIn::relayWebSocket(QTcpSocket *socket, const QByteArray &received)
{
    QObject::disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    auto *upstream = new QTcpSocket(socket);
    QObject::connect(upstream, &QTcpSocket::connected, socket, [socket, upstream, received] {
        upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The bytes already read, the upgrade head included, go first, then whatever arrived while
        // connecting, which keeps the stream in order.
        upstream->write(received);
        upstream->write(socket->readAll());
    });
    // Before upstream connects, bytes stay in the socket's buffer; the connected handler sends
    // them.
    QObject::connect(socket, &QTcpSocket::readyRead, upstream, [socket, upstream] {
        if (upstream->state() == QAbstractSocket::ConnectedState)
            upstream->write(socket->readAll());
    });
    QObject::connect(upstream, &QTcpSocket::readyRead, socket,
                     [socket, upstream] { socket->write(upstream->readAll()); });
    // Either side ending or failing closes the other.
    QObject::connect(upstream, &QTcpSocket::disconnected, socket, [socket] { socket->disconnectFromHost(); });
    QObject::connect(upstream, &QTcpSocket::errorOccurred, socket,
                     [socket](QAbstractSocket::SocketError) { socket->disconnectFromHost(); });
    QObject::connect(socket, &QTcpSocket::disconnected, upstream,
                     [upstream] { upstream->disconnectFromHost(); });
    upstream->connectToHost(QHostAddress::LocalHost, m_webSocketPort);
}

void GatewayHttpStandIn::handle(QTcpSocket *socket, const Request &request)
{
    // Configured route replies take precedence over every built-in route, the health probe
    // included.
    if (m_routeReplies.contains(request.path)) {
        sendReply(socket, m_routeReplies.value(request.path));
        return;
    }
    if (request.path == QLatin1String("/health") || request.path == QLatin1String("/healthz")) {
        // The gateway's liveness probe, as it answers it; framework detection asks it.
        const bool head = request.method == QLatin1String("HEAD");
        if (!head && request.method != QLatin1String("GET")) {
            Reply refused = errorReply(405, "Method Not Allowed", false);
            refused.headers.insert("Allow", "GET, HEAD");
            sendReply(socket, refused);
            return;
        }
        Reply live;
        live.contentType = "application/json; charset=utf-8";
        live.contentLength = true;
        live.headers.insert("Cache-Control", "no-store");
        if (!head)
            live.pieces.append(R"({"ok":true,"status":"live"})");
        sendReply(socket, live);
        return;
    }
    // With chat completions off, /v1/models answers with an HTML page instead of the JSON model
    // list, and every other /v1/ path gets 404.
    if (chatCompletionsOff && request.path.startsWith(QLatin1String("/v1/"))) {
        if (request.path == QLatin1String("/v1/models")) {
            Reply page;
            page.contentType = "text/html; charset=utf-8";
            page.contentLength = true;
            page.headerDelayMs = modelsDelayMs;
            page.pieces.append(
                "<!doctype html><html><head><title>OpenClaw Control</title></head><body></body></html>");
            sendReply(socket, page);
        } else {
            sendReply(socket, errorReply(404, "Not Found", false));
        }
        return;
    }
    if (request.path == QLatin1String("/v1/models")) {
        Reply reply;
        reply.status = modelsStatus;
        reply.contentType = "application/json";
        reply.contentLength = true;
        reply.headerDelayMs = modelsDelayMs;
        reply.pieces.append(R"({"object":"list","data":[{"id":"openclaw","object":"model"}]})");
        sendReply(socket, reply);
        return;
    }
    if (request.path == QLatin1String("/v1/chat/completions") && request.method == QLatin1String("POST")) {
        if (!m_chatReplies.isEmpty()) {
            sendReply(socket, m_chatReplies.takeFirst());
            return;
        }
        const QString greeting = QStringLiteral("Hello from the gateway");
        // The request's "stream" flag chooses between SSE pieces and a single JSON body.
        if (request.json().value(QLatin1String("stream")).toBool())
            sendReply(socket, streamReply({QStringLiteral("Hello"), QStringLiteral(" from the gateway")}));
        else
            sendReply(socket, completionReply({greeting}));
        return;
    }
    sendReply(socket, errorReply(404, "not found", false));
}

void GatewayHttpStandIn::sendReply(QTcpSocket *socket, const Reply &reply)
{
    // A silent reply sends nothing and leaves the connection open.
    if (reply.silent)
        return;
    // The stored copy has held cleared, so releaseHeldReplies sends it instead of holding it
    // again.
    if (reply.held) {
        Reply released = reply;
        released.held = false;
        m_heldReplies.append({QPointer<QTcpSocket>(socket), released});
        return;
    }
    QPointer<QTcpSocket> guard = socket;
    // Even with a zero delay the head is written from the event loop, after handle has returned;
    // the guard covers a socket gone by then.
    QTimer::singleShot(reply.headerDelayMs, this, [this, guard, reply] {
        if (!guard)
            return;
        QByteArray head = statusLine(reply.status);
        head += "Content-Type: " + reply.contentType + "\r\n";
        for (auto it = reply.headers.cbegin(); it != reply.headers.cend(); ++it)
            head += it.key() + ": " + it.value() + "\r\n";
        if (reply.contentLength) {
            // The length covers all pieces, though sendPiece writes them one at a time: pieces
            // "ab" and "cde" give Content-Length: 5.
            qsizetype total = 0;
            for (const QByteArray &piece : reply.pieces)
                total += piece.size();
            head += "Content-Length: " + QByteArray::number(total) + "\r\n";
        } else {
            head += "Transfer-Encoding: chunked\r\n";
        }
        head += "Connection: close\r\n\r\n";
        guard->write(head);
        sendPiece(guard, reply, 0);
    });
}

// The Reply is taken by value, so each timer lambda carries its own copy and does not depend on
// the caller's.
void GatewayHttpStandIn::sendPiece(QPointer<QTcpSocket> socket, Reply reply, int index)
{
    if (!socket)
        return;
    if (index >= reply.pieces.size()) {
        // holdOpen leaves the connection open with no terminator, as a stream that never ends.
        if (reply.holdOpen)
            return;
        // In chunked mode a zero-size chunk marks the end of the body.
        if (!reply.contentLength)
            socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    const QByteArray &piece = reply.pieces.at(index);
    // Empty pieces are skipped in chunked mode because a zero-size chunk would end the body early.
    // For example, a 26-byte piece goes out as "1a\r\n", the piece and "\r\n".
    if (reply.contentLength)
        socket->write(piece);
    else if (!piece.isEmpty())
        socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
    socket->flush();
    QTimer::singleShot(reply.pieceDelayMs, this,
                       [this, socket, reply, index] { sendPiece(socket, reply, index + 1); });
}
