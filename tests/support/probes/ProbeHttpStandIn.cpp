/*
 * Stands in for a local HTTP server by answering each request from a table of per-path routes that
 * reply(), hang() and noStatusLine() fill before or between requests. Each accepted connection
 * gets its own byte buffer and readyRead handler. The handler waits for a complete request head,
 * records the target, then replies, stays silent or writes non-HTTP bytes according to the route.
 */
#include "support/probes/ProbeHttpStandIn.h"

#include "support/http/HttpRequestHead.h"

#include <QTcpSocket>

ProbeHttpStandIn::ProbeHttpStandIn(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ProbeHttpStandIn::onConnection);
}

bool ProbeHttpStandIn::listen(quint16 port, const QHostAddress &address)
{
    return m_server.listen(address, port);
}

QString ProbeHttpStandIn::baseURL() const
{
    return QStringLiteral("http://%1:%2").arg(m_server.serverAddress().toString()).arg(port());
}

void ProbeHttpStandIn::reply(const QString &path, int status, const QByteArray &body)
{
    m_routes.insert(path, Route{Route::Kind::reply, status, body});
}

void ProbeHttpStandIn::hang(const QString &path)
{
    m_routes.insert(path, Route{Route::Kind::hang, 0, {}});
}

void ProbeHttpStandIn::noStatusLine(const QString &path)
{
    m_routes.insert(path, Route{Route::Kind::noStatusLine, 0, {}});
}

void ProbeHttpStandIn::onConnection()
{
    // Drains every pending connection, since one newConnection signal can stand for several queued
    // sockets.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Shared so the buffer outlives each lambda call and collects partial reads until a full
        // head has arrived.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer]() {
            buffer->append(socket->readAll());
            // Yields no value until the head is complete, so a request split across packets is
            // simply kept for the next readyRead.
            const auto head = HttpRequestHead::read(*buffer);
            if (!head)
                return;
            buffer->clear();
            const QString path = QString::fromLatin1(head->target);
            m_requested.append(path);
            // A path with no route gets a 404 with an empty body, and is still recorded above.
            const Route route = m_routes.value(path, Route{Route::Kind::reply, 404, {}});
            switch (route.kind) {
            // The socket stays open with nothing written, so the client sees a request that never
            // completes.
            case Route::Kind::hang:
                return;
            case Route::Kind::noStatusLine:
                socket->write("this is not HTTP\r\n\r\n");
                socket->disconnectFromHost();
                return;
            case Route::Kind::reply:
                // Content-Length comes from the body's byte size, e.g. a 17-byte body gives
                // "Content-Length: 17".
                socket->write("HTTP/1.1 " + QByteArray::number(route.status) +
                              " Scripted\r\n"
                              "Content-Type: application/json\r\n"
                              "Content-Length: " +
                              QByteArray::number(route.body.size()) +
                              "\r\n"
                              "Connection: close\r\n\r\n" +
                              route.body);
                socket->disconnectFromHost();
                return;
            }
        });
    }
}
