/*
 * Builds raw HTTP/1.1 requests, delivers them to a server on the loopback address and turns
 * whatever comes back into an HttpReply. request() makes the bytes; exchange() connects, writes,
 * waits for the server to close and parses in one call, while send() and collect() split that so a
 * test can act while a connection stays open. All waiting goes through waitFor, which spins a
 * local event loop under a timer, so a server in the test's own process keeps being served. A
 * connect that fails within the wait gives an empty reply, whose answered() is false.
 */
#pragma once

// A loopback HTTP client for the endpoint tests: sends a request in the pieces given (the event
// loop runs between them, so they arrive as separate reads), may half-close its side, and collects
// everything the server sends until it closes the connection.

#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <sys/socket.h>
#include <utility>

// Filled by parse(); status stays 0 and reason empty when the status line is missing or short, and
// raw holds every byte received.
struct HttpReply
{
    QByteArray raw;
    int status = 0;
    QString reason;
    QList<std::pair<QString, QString>> headers;
    QByteArray body;

    // True for any received bytes, even ones parse() could not split into head and body.
    bool answered() const { return !raw.isEmpty(); }
    // Names match case-insensitively and the first match wins, so a repeated header returns only
    // its first value.
    std::optional<QString> header(const QString &name) const
    {
        for (const auto &[k, v] : headers) {
            if (k.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        }
        return std::nullopt;
    }
};

class EndpointTestClient
{
public:
    // Headers are written as given, with no Host added; Content-Length is added only when a body
    // is passed, so an empty body sends Content-Length: 0 and no body sends none. Example:
    // request("GET", "/x", {}) gives "GET /x HTTP/1.1\r\n\r\n".
    static QByteArray request(const QString &method, const QString &path,
                              const QList<std::pair<QString, QString>> &headers,
                              const std::optional<QByteArray> &body = std::nullopt)
    {
        QByteArray out = (method + QLatin1Char(' ') + path + QStringLiteral(" HTTP/1.1\r\n")).toUtf8();
        for (const auto &[k, v] : headers)
            out += (k + QStringLiteral(": ") + v + QStringLiteral("\r\n")).toUtf8();
        if (body)
            out += "Content-Length: " + QByteArray::number(body->size()) + "\r\n";
        out += "\r\n";
        if (body)
            out += *body;
        return out;
    }

    static HttpReply exchange(quint16 port, const QList<QByteArray> &pieces, bool halfClose = false,
                              int waitMs = 10000)
    {
        QTcpSocket socket;
        QByteArray received;
        // Reading on every readyRead keeps the socket buffer drained while the loop waits for the
        // close.
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!waitFor(
                socket, &QTcpSocket::connected,
                [&] { return socket.state() == QAbstractSocket::ConnectedState; }, waitMs))
            return {};
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            socket.write(pieces[i]);
            waitFor(
                socket, &QTcpSocket::bytesWritten, [&] { return socket.bytesToWrite() == 0; }, waitMs);
            if (i + 1 < pieces.size())
                QTest::qWait(2); // let the server read this piece on its own
        }
        // Shuts only the sending direction at the POSIX level, so the server sees end of input
        // while its reply can still be read.
        if (halfClose)
            ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
        // Returns when the server closes or after waitMs, so a server that keeps the connection
        // open costs the full wait.
        collectInto(socket, waitMs);
        // Picks up bytes still buffered that no readyRead handler took before the loop stopped.
        received += socket.readAll();
        return parse(received);
    }

    // For requests that stay open while the test does something else: send now, collect later.
    static std::unique_ptr<QTcpSocket> send(quint16 port, const QByteArray &bytes, int waitMs = 10000)
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (!waitFor(
                *socket, &QTcpSocket::connected,
                [&] { return socket->state() == QAbstractSocket::ConnectedState; }, waitMs))
            return socket;
        socket->write(bytes);
        waitFor(
            *socket, &QTcpSocket::bytesWritten, [&] { return socket->bytesToWrite() == 0; }, waitMs);
        return socket;
    }

    // Sockets from send() have no readyRead handler, so what the server sent stays buffered until
    // this reads it once the connection ends or waitMs passes.
    static HttpReply collect(QTcpSocket &socket, int waitMs = 10000)
    {
        collectInto(socket, waitMs);
        return parse(socket.readAll());
    }

    // Runs the event loop until the signal has come and `done` holds, or the time is up.
    template <class Signal, class Done>
    static bool waitFor(QTcpSocket &socket, Signal signal, Done done, int waitMs)
    {
        // Checking first avoids waiting for a signal that may never come again when the condition
        // already holds.
        if (done())
            return true;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&socket, signal, &loop, [&] {
            if (done())
                loop.quit();
        });
        // A disconnect also ends the wait so a closed peer does not cost the full timeout; the
        // result is still whatever done() says then.
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        timer.start(waitMs);
        loop.exec();
        return done();
    }

private:
    static void collectInto(QTcpSocket &socket, int waitMs)
    {
        waitFor(
            socket, &QTcpSocket::stateChanged,
            [&] { return socket.state() == QAbstractSocket::UnconnectedState; }, waitMs);
    }

public:
    // The head ends at the first blank line and everything after it is body, whatever
    // Content-Length says. Example: "HTTP/1.1 404 Not Found\r\nA: b\r\n\r\nx" gives status 404,
    // reason "Not Found", one header (A, b) and body "x"; with no blank line only raw is set.
    static HttpReply parse(const QByteArray &raw)
    {
        HttpReply reply;
        reply.raw = raw;
        const qsizetype end = raw.indexOf("\r\n\r\n");
        if (end < 0)
            return reply;
        const QList<QByteArray> lines = raw.left(end).split('\n');
        const QList<QByteArray> statusParts = lines.first().trimmed().split(' ');
        if (statusParts.size() >= 2)
            reply.status = statusParts[1].toInt();
        // Takes every field from the third on, so a reason containing spaces is kept whole.
        reply.reason = QString::fromUtf8(lines.first().trimmed()).section(QLatin1Char(' '), 2);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Lines without a colon, or starting with one, are skipped.
            if (colon > 0)
                reply.headers.append(
                    {QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 1).trimmed())});
        }
        reply.body = raw.mid(end + 4);
        return reply;
    }
};
