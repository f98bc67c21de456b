/*
 * Serves scripted HTTP replies on loopback. Each accepted socket's bytes gather in a per-socket
 * buffer until a whole request is there, meaning the head plus a body of Content-Length bytes.
 * That request is recorded in m_received, answered with the next queued Reply, and announced by
 * requestReceived. Reply pieces are written one at a time and the connection is then closed. A
 * reply with holdAfter stops midway and keeps its socket, reply and position; holding is emitted,
 * and release() writes the rest.
 */
#include "openai/OpenAIStandIn.h"

#include "support/http/HttpRequestHead.h"

#include <QJsonArray>
#include <QJsonDocument>

QJsonObject OpenAIStandIn::Received::json() const
{
    return QJsonDocument::fromJson(body).object();
}

OpenAIStandIn::OpenAIStandIn(QObject *parent) : QObject(parent)
{
    // One signal may leave several connections pending, so the loop drains them all; dropping the
    // buffer when a socket is destroyed keeps m_buffers free of keys for deleted sockets.
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QObject::destroyed, this, [this, socket] { m_buffers.remove(socket); });
        }
    });
}

bool OpenAIStandIn::listen()
{
    // Port 0 lets the system pick a free port, which port() then reports.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl OpenAIStandIn::baseURL(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void OpenAIStandIn::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // The head is parsed again on every arrival until its blank line and then the whole body are
    // buffered; a Content-Length that is not a length counts as no body.
    const auto head = HttpRequestHead::read(buffer);
    if (!head)
        return;
    Received request;
    request.method = head->method;
    request.path = head->target;
    request.headers = head->headers;
    const qint64 length = head->contentLength().value_or(0);
    // Example: bodyStart 120 and length 50 need 170 buffered bytes; with 169 the call returns and
    // waits for more.
    if (buffer.size() < head->bodyStart + length)
        return;
    request.body = buffer.mid(head->bodyStart, length);
    // Cleared so that bytes arriving later on the same socket start a fresh head.
    buffer.clear();
    m_received.append(request);
    respond(socket);
    Q_EMIT requestReceived();
}

void OpenAIStandIn::respond(QTcpSocket *socket)
{
    // An empty script still answers, with a stream of one "ok" delta followed by the [DONE] line.
    const Reply reply = m_script.isEmpty() ? stream({QStringLiteral("ok")}) : m_script.takeFirst();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reply.reason + "\r\n";
    if (!reply.contentType.isEmpty())
        head += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto &header : reply.headers)
        head += header.first + ": " + header.second + "\r\n";
    // No length: the body ends when the connection closes, and arrives piece by piece. A broken
    // body promises more than it sends.
    if (reply.dropConnection)
        head += "Content-Length: 1000000\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    writeFrom(socket, reply, 0);
}

void OpenAIStandIn::writeFrom(QTcpSocket *socket, const Reply &reply, int from)
{
    for (int i = from; i < reply.pieces.size(); ++i) {
        if (i == reply.holdAfter) {
            socket->flush();
            m_heldSocket = socket;
            m_heldReply = reply;
            // Reset so that release(), which resumes at this same index, does not hold again.
            // Example: holdAfter 2 writes pieces 0 and 1, holds, and release() writes piece 2
            // onward.
            m_heldReply.holdAfter = -1;
            m_heldFrom = i;
            Q_EMIT holding();
            return;
        }
        socket->write(reply.pieces.at(i));
        socket->flush();
    }
    // Closing is what ends the body for the client, since the head gives it no length.
    socket->disconnectFromHost();
}

void OpenAIStandIn::release()
{
    // Nothing is held, or the held socket is already gone and the QPointer has cleared itself.
    if (!m_heldSocket)
        return;
    QTcpSocket *socket = m_heldSocket;
    m_heldSocket = nullptr;
    writeFrom(socket, m_heldReply, m_heldFrom);
}

QByteArray OpenAIStandIn::dataLine(const QJsonObject &payload)
{
    return "data: " + QJsonDocument(payload).toJson(QJsonDocument::Compact) + "\n\n";
}

QByteArray OpenAIStandIn::deltaLine(const QString &content, const QString &finishReason)
{
    QJsonObject choice{{QStringLiteral("index"), 0},
                       {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), content}}}};
    // An empty finishReason becomes JSON null rather than an empty string.
    choice.insert(QStringLiteral("finish_reason"),
                  finishReason.isEmpty() ? QJsonValue() : QJsonValue(finishReason));
    return dataLine({{QStringLiteral("id"), QStringLiteral("chatcmpl-1")},
                     {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                     {QStringLiteral("choices"), QJsonArray{choice}}});
}

OpenAIStandIn::Reply OpenAIStandIn::stream(const QStringList &deltas, bool withDone)
{
    Reply reply;
    for (const QString &delta : deltas)
        reply.pieces.append(deltaLine(delta));
    if (withDone)
        reply.pieces.append(doneLine());
    return reply;
}
