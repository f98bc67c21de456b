#include "inbound/MCPEndpoint.h"

#include "inbound/HTTPConnection.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/StubDispatcher.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QPointer>
#include <QTcpServer>

#include <functional>

namespace {

// Hands accepted sockets over as raw descriptors: HTTPConnection works on them directly.
class LoopbackServer : public QTcpServer
{
public:
    LoopbackServer(QObject *parent, std::function<void(qintptr)> onAccept)
        : QTcpServer(parent), m_onAccept(std::move(onAccept))
    {
    }

protected:
    void incomingConnection(qintptr socketDescriptor) override { m_onAccept(socketDescriptor); }

private:
    std::function<void(qintptr)> m_onAccept;
};

const QString kLocalOrigin = QStringLiteral("http://localhost");

} // namespace

MCPEndpoint &MCPEndpoint::shared()
{
    static MCPEndpoint *endpoint = new MCPEndpoint();
    return *endpoint;
}

MCPEndpoint::MCPEndpoint(QObject *parent) : QObject(parent), m_dispatcher(std::make_shared<StubDispatcher>())
{
}

MCPEndpoint::~MCPEndpoint() = default;

void MCPEndpoint::configure(int port, std::shared_ptr<MCPDispatcherProtocol> dispatcher)
{
    m_port = (port >= 0 && port <= 65535) ? quint16(port) : defaultPort;
    if (dispatcher)
        m_dispatcher = std::move(dispatcher);
}

Result<void> MCPEndpoint::start()
{
    if (m_listener)
        return Result<void>::ok();
    QPointer<MCPEndpoint> self(this);
    auto *server = new LoopbackServer(this, [self](qintptr fd) {
        if (self)
            self->accept(fd);
    });
    m_listener = server;
    const quint16 port = m_port;
    qCInfo(lcMCPEndpoint, "MCPEndpoint starting on 127.0.0.1:%hu", port);
    // Loopback only: nothing outside this machine can reach the endpoint.
    if (!server->listen(QHostAddress::LocalHost, port)) {
        // A failed listener stays until stop(), as a port that is taken stays taken.
        qCWarning(lcMCPEndpoint, "MCPEndpoint listener failed: %s", qUtf8Printable(server->errorString()));
        return Result<void>::failure(
            Error{QStringLiteral("MCPEndpoint"), int(server->serverError()), server->errorString()});
    }
    qCInfo(lcMCPEndpoint, "MCPEndpoint ready on 127.0.0.1:%hu", server->serverPort());
    return Result<void>::ok();
}

void MCPEndpoint::stop()
{
    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
        qCInfo(lcMCPEndpoint, "MCPEndpoint listener cancelled");
    }
    m_sessions.clear();
    m_recency.clear();
    m_recencyPos.clear();
    ++m_epoch;
    qCInfo(lcMCPEndpoint, "MCPEndpoint stopped");
}

bool MCPEndpoint::isListening() const
{
    return m_listener && m_listener->isListening();
}

quint16 MCPEndpoint::listeningPort() const
{
    return isListening() ? m_listener->serverPort() : m_port;
}

QSet<QString> MCPEndpoint::allowedOrigins() const
{
    return {kLocalOrigin, Settings::shared().stringValue(QString::fromLatin1(webOriginKey),
                                                         QString::fromLatin1(defaultWebOrigin))};
}

MCPAPIKeyManager &MCPEndpoint::keyManager() const
{
    return m_keyManager ? *m_keyManager : MCPAPIKeyManager::shared();
}

void MCPEndpoint::accept(qintptr socketDescriptor)
{
    auto *connection = new HTTPConnection(socketDescriptor, this);
    connection->requestTimeout = requestTimeout;
    serve(connection);
}

void MCPEndpoint::serve(HTTPConnection *connection)
{
    QPointer<HTTPConnection> guard(connection);
    connection->readRequest([this, guard](Result<HTTPFrame::Request> request) {
        if (!guard)
            return;
        if (!request.isOk()) {
            closeWithError(guard, request.error());
            return;
        }
        route(request.value(), guard);
    });
}

void MCPEndpoint::closeWithError(HTTPConnection *connection, const Error &error)
{
    qCWarning(lcMCPEndpoint, "Connection error: %s", qUtf8Printable(error.description()));
    connection->cancel();
    connection->deleteLater();
}

void MCPEndpoint::reply(HTTPConnection *connection, const QByteArray &bytes)
{
    QPointer<HTTPConnection> guard(connection);
    connection->write(bytes, [this, guard](Result<void> written) {
        if (!guard)
            return;
        if (!written.isOk()) {
            closeWithError(guard, written.error());
            return;
        }
        guard->cancel();
        guard->deleteLater();
    });
}

void MCPEndpoint::route(const HTTPFrame::Request &request, HTTPConnection *connection)
{
    // Host first, so that pages in a browser cannot reach the endpoint by another name (DNS rebinding).
    const QString host = request.header(QStringLiteral("Host")).value_or(QString());
    const QString port = QString::number(listeningPort());
    const bool hostAllowed = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
                             host == QStringLiteral("localhost:") + port ||
                             host == QStringLiteral("127.0.0.1:") + port;
    if (!hostAllowed) {
        qCWarning(lcMCPEndpoint, "Rejected Host header: %s", qUtf8Printable(host));
        reply(connection, HTTPFrame::textResponse(403, QStringLiteral("Forbidden (Host)")));
        return;
    }
    if (request.method == QLatin1String("OPTIONS")) {
        respondToPreflight(request, connection);
        return;
    }
    if (request.path != QLatin1String(path)) {
        reply(connection, HTTPFrame::textResponse(404, QStringLiteral("Not found")));
        return;
    }
    if (!keyAccepted(request)) {
        reply(connection, HTTPFrame::textResponse(401, QStringLiteral("Unauthorized")));
        return;
    }
    if (request.method == QLatin1String("POST"))
        handlePost(request, connection);
    else if (request.method == QLatin1String("GET"))
        reply(connection,
              HTTPFrame::textResponse(405, QStringLiteral("SSE announcement channel not implemented in v1")));
    else if (request.method == QLatin1String("DELETE"))
        handleDelete(request, connection);
    else
        reply(connection, HTTPFrame::textResponse(405, QStringLiteral("Method not allowed")));
}

bool MCPEndpoint::keyAccepted(const HTTPFrame::Request &request)
{
    const QString authorization = request.header(QStringLiteral("Authorization")).value_or(QString());
    const QLatin1String prefix("Bearer ");
    if (!authorization.startsWith(prefix, Qt::CaseSensitive))
        return false;
    const std::optional<QString> stored = keyManager().readKey();
    return stored && MCPAPIKeyManager::keysMatch(authorization.mid(prefix.size()), *stored);
}

QString MCPEndpoint::originToReturn(const HTTPFrame::Request &request) const
{
    const QString origin = request.header(QStringLiteral("Origin")).value_or(QString());
    return allowedOrigins().contains(origin) ? origin : kLocalOrigin;
}

void MCPEndpoint::respondToPreflight(const HTTPFrame::Request &request, HTTPConnection *connection)
{
    reply(connection,
          HTTPFrame::response(
              204,
              {{QStringLiteral("Access-Control-Allow-Origin"), originToReturn(request)},
               {QStringLiteral("Access-Control-Allow-Methods"), QStringLiteral("GET, POST, DELETE, OPTIONS")},
               {QStringLiteral("Access-Control-Allow-Headers"),
                QStringLiteral("Content-Type, Authorization, Mcp-Session-Id, Last-Event-ID")},
               {QStringLiteral("Access-Control-Expose-Headers"), QStringLiteral("Mcp-Session-Id")},
               {QStringLiteral("Access-Control-Max-Age"), QStringLiteral("86400")},
               {QStringLiteral("Content-Length"), QStringLiteral("0")}},
              QByteArray()));
}

void MCPEndpoint::handlePost(const HTTPFrame::Request &request, HTTPConnection *connection)
{
    const QString named = request.header(QString::fromLatin1(sessionHeader)).value_or(QString());
    const bool known = !named.isEmpty() && m_sessions.contains(named);
    auto session = std::make_shared<MCPSession>(known ? m_sessions.value(named) : MCPSession::create());
    if (known)
        session->lastSeenAt = QDateTime::currentDateTimeUtc();
    if (!request.body) {
        reply(connection, HTTPFrame::textResponse(400, QStringLiteral("Missing body")));
        return;
    }

    const QString origin = originToReturn(request);
    const quint64 epoch = m_epoch;
    QPointer<MCPEndpoint> self(this);
    QPointer<HTTPConnection> guard(connection);
    // Held for the call: a dispatcher replaced meanwhile still finishes what it started.
    const std::shared_ptr<MCPDispatcherProtocol> dispatcher = m_dispatcher;
    dispatcher->handle(
        *request.body, session,
        [self, guard, session, known, epoch, origin](Result<std::optional<QByteArray>> answer) {
            if (!self || !guard)
                return;
            if (!answer.isOk()) {
                self->closeWithError(guard, answer.error());
                return;
            }
            // A session deleted, or dropped by stop(), while the call ran stays gone.
            const bool stillWanted =
                epoch == self->m_epoch && (!known || self->m_sessions.contains(session->sessionId));
            if (stillWanted)
                self->storeSession(*session);
            const std::optional<QByteArray> &body = answer.value();
            const QByteArray bytes = body.value_or(QByteArray());
            self->reply(guard, HTTPFrame::response(
                                   body ? 200 : 202,
                                   {{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                                    {QString::fromLatin1(sessionHeader), session->sessionId},
                                    {QStringLiteral("Access-Control-Allow-Origin"), origin},
                                    {QStringLiteral("Access-Control-Expose-Headers"),
                                     QStringLiteral("Mcp-Session-Id")},
                                    {QStringLiteral("Content-Length"), QString::number(bytes.size())}},
                                   bytes));
        });
}

void MCPEndpoint::handleDelete(const HTTPFrame::Request &request, HTTPConnection *connection)
{
    const QString named = request.header(QString::fromLatin1(sessionHeader)).value_or(QString());
    if (!named.isEmpty()) {
        removeSession(named);
        qCInfo(lcMCPEndpoint, "Session %s terminated", qUtf8Printable(MCPSession::loggable(named)));
    }
    reply(connection, HTTPFrame::textResponse(200, QString()));
}

void MCPEndpoint::storeSession(const MCPSession &session)
{
    // Bounded: when full, the session stored back the longest time ago makes room (its client then
    // gets a new session). Kept in order of storing, so that no request scans the table.
    removeSession(session.sessionId);
    while (m_maxSessions > 0 && m_sessions.size() >= m_maxSessions && !m_recency.empty()) {
        const QString oldest = m_recency.front(); // a copy: removing it frees the list's own
        removeSession(oldest);
    }
    m_sessions.insert(session.sessionId, session);
    m_recencyPos.insert(session.sessionId, m_recency.insert(m_recency.end(), session.sessionId));
}

void MCPEndpoint::removeSession(const QString &sessionId)
{
    const auto pos = m_recencyPos.constFind(sessionId);
    if (pos != m_recencyPos.constEnd()) {
        m_recency.erase(*pos);
        m_recencyPos.erase(pos);
    }
    m_sessions.remove(sessionId);
}
