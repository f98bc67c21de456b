#include "inbound/MCPEndpoint.h"

#include "inbound/HTTPConnection.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/StubDispatcher.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
    m_portText = QString::number(listeningPort());
    if (dispatcher)
        m_dispatcher = std::move(dispatcher);
}

Result<void> MCPEndpoint::start()
{
    if (m_listener)
        return Result<void>::ok();
    auto *server = new QTcpServer(this);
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
    m_portText = QString::number(server->serverPort());
    // The server binds and listens; accepting is ours, so that running out of handles pauses it
    // instead of failing the same accept in a loop.
    server->pauseAccepting();
    m_acceptNotifier = new QSocketNotifier(server->socketDescriptor(), QSocketNotifier::Read, server);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &MCPEndpoint::acceptPending);
    qCInfo(lcMCPEndpoint, "MCPEndpoint ready on 127.0.0.1:%hu", server->serverPort());
    return Result<void>::ok();
}

void MCPEndpoint::stop()
{
    if (m_listener) {
        if (m_acceptNotifier) {
            m_acceptNotifier->setEnabled(false);
            m_acceptNotifier = nullptr; // goes with the listener
        }
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
        qCInfo(lcMCPEndpoint, "MCPEndpoint listener cancelled");
    }
    m_portText = QString::number(m_port);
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

QString MCPEndpoint::webOrigin() const
{
    return Settings::shared().inboundMCPAllowedWebOrigin();
}

QSet<QString> MCPEndpoint::allowedOrigins() const
{
    return {kLocalOrigin, webOrigin()};
}

MCPAPIKeyManager &MCPEndpoint::keyManager() const
{
    return m_keyManager ? *m_keyManager : MCPAPIKeyManager::shared();
}

int MCPEndpoint::maxConnections() const
{
    return Settings::shared().inboundMCPMaxConnections();
}

void MCPEndpoint::acceptPending()
{
    if (!m_acceptNotifier)
        return;
    const int listening = int(m_listener->socketDescriptor());
    // A bounded batch, so that a flood of connections does not starve everything else.
    for (int i = 0; i < 64; ++i) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            accept(fd);
            if (!m_acceptNotifier)
                return; // stopped meanwhile
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        pauseAccepting(errno);
        return;
    }
}

void MCPEndpoint::pauseAccepting(int error)
{
    // Out of handles (or another failure): the waiting connection cannot be taken now, and trying
    // again at once would only spin. Accepting resumes when one of ours closes, or after a while.
    m_acceptNotifier->setEnabled(false);
    if (!m_acceptFailureLogged.isValid() || m_acceptFailureLogged.hasExpired(60000)) {
        qCWarning(lcMCPEndpoint, "MCPEndpoint cannot accept connections: %s",
                  qUtf8Printable(QString::fromLocal8Bit(std::strerror(error))));
        m_acceptFailureLogged.start();
    }
    QTimer::singleShot(acceptRetryDelay, m_acceptNotifier, [this] { resumeAccepting(); });
}

void MCPEndpoint::resumeAccepting()
{
    if (m_acceptNotifier && !m_acceptNotifier->isEnabled())
        m_acceptNotifier->setEnabled(true);
}

void MCPEndpoint::accept(int socketDescriptor)
{
    // Beyond the cap a connection is closed at once: idle or slow peers cannot take every handle.
    if (m_openConnections >= maxConnections()) {
        ::close(socketDescriptor);
        return;
    }
    auto *connection = new HTTPConnection(socketDescriptor, this);
    ++m_openConnections;
    connect(connection, &QObject::destroyed, this, [this] {
        --m_openConnections;
        resumeAccepting(); // a handle is free again
    });
    connection->requestTimeout = requestTimeout;
    serve(connection);
}

void MCPEndpoint::serve(HTTPConnection *connection)
{
    connection->readHead(then(connection, &MCPEndpoint::route));
}

std::function<void(Result<HTTPFrame::Request>)> MCPEndpoint::then(HTTPConnection *connection, Step next)
{
    QPointer<HTTPConnection> guard(connection);
    return [this, guard, next](Result<HTTPFrame::Request> request) {
        if (!guard)
            return;
        if (!request.isOk()) {
            closeWithError(guard, request.error());
            return;
        }
        (this->*next)(std::move(request.value()), guard);
    };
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
        guard->finish();
    });
}

void MCPEndpoint::route(HTTPFrame::Request request, HTTPConnection *connection)
{
    // Everything but a POST that passes is decided on the head alone: a refused request is answered
    // without its body ever being read or held.
    // Host first, so that pages in a browser cannot reach the endpoint by another name (DNS rebinding).
    const QString host = request.header(QStringLiteral("Host")).value_or(QString());
    if (!hostAllowed(host)) {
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
    if (request.method == QLatin1String("POST")) {
        connection->readBody(then(connection, &MCPEndpoint::handlePost));
    } else if (request.method == QLatin1String("GET")) {
        reply(connection,
              HTTPFrame::textResponse(405, QStringLiteral("SSE announcement channel not implemented in v1")));
    } else if (request.method == QLatin1String("DELETE")) {
        handleDelete(request, connection);
    } else {
        reply(connection, HTTPFrame::textResponse(405, QStringLiteral("Method not allowed")));
    }
}

bool MCPEndpoint::hostAllowed(const QString &host) const
{
    if (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1"))
        return true;
    // "localhost:<port>" or "127.0.0.1:<port>", the port as listened on.
    const qsizetype colon = host.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    const QStringView name = QStringView(host).left(colon);
    return (name == QLatin1String("localhost") || name == QLatin1String("127.0.0.1")) &&
           QStringView(host).mid(colon + 1) == m_portText;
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
    const std::optional<QString> origin = request.header(QStringLiteral("Origin"));
    if (!origin || *origin == kLocalOrigin)
        return kLocalOrigin;
    return *origin == webOrigin() ? *origin : kLocalOrigin;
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

void MCPEndpoint::handlePost(HTTPFrame::Request request, HTTPConnection *connection)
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
