#include "inbound/MCPEndpoint.h"

#include "inbound/HTTPConnection.h"
#include "inbound/HTTPFrameError.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/StubDispatcher.h"
#include "platform/DescriptorLimit.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QMetaMethod>
#include <QPointer>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTimer>
#include <QVarLengthArray>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kLocalOrigin = QStringLiteral("http://localhost");

// Seconds a refused client is asked to wait before it tries again.
constexpr int kRetryAfterSeconds = 1;

// Appends the UTF-8 of `text` to `buffer` and gives where it starts; views are taken once every
// text is in, as growing the buffer may move it.
qsizetype appendUtf8(QVarLengthArray<char, 256> &buffer, QStringView text)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const qsizetype start = buffer.size();
    buffer.resize(start + encoder.requiredSpace(text.size()));
    const char *end = encoder.appendToBuffer(buffer.data() + start, text);
    buffer.resize(end - buffer.data());
    return start;
}

QByteArray unavailableResponse(const QByteArray &body)
{
    return HTTPFrame::response(503,
                               {{QStringLiteral("Content-Type"), QStringLiteral("text/plain; charset=utf-8")},
                                {QStringLiteral("Content-Length"), QString::number(body.size())},
                                {QStringLiteral("Retry-After"), QString::number(kRetryAfterSeconds)},
                                {QStringLiteral("Connection"), QStringLiteral("close")}},
                               body);
}

QByteArray serviceUnavailable()
{
    return unavailableResponse("Too many connections");
}

QByteArray keyringUnreadable()
{
    return unavailableResponse("The keyring cannot be read: the API key cannot be checked now");
}

} // namespace

MCPEndpoint &MCPEndpoint::shared()
{
    static MCPEndpoint *endpoint = new MCPEndpoint();
    return *endpoint;
}

MCPEndpoint::MCPEndpoint(QObject *parent)
    : QObject(parent), m_dispatcher(std::make_shared<StubDispatcher>()),
      m_cap(
          this, [this] { return m_openConnections; }, [this] { return maxConnections(); },
          [this](HTTPConnection *connection, bool newcomer) { evict(connection, newcomer); })
{
    followSettings();
    fitCap();
}

MCPEndpoint::~MCPEndpoint()
{
    if (m_listeningFd >= 0)
        SocketPoller::forCurrentThread().unwatch(m_listeningFd);
    // The connections go with this object; nothing of it is left to count them.
    for (QObject *child : children()) {
        if (auto *connection = qobject_cast<HTTPConnection *>(child))
            connection->released = nullptr;
    }
}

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
    followSettings();
    fitCap();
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
    // Watched with the connections, so that one turn of the event loop accepts and serves alike.
    server->pauseAccepting();
    m_listeningFd = int(server->socketDescriptor());
    // A deeper queue than QTcpServer's 50: a burst of agents connecting at once waits in it rather
    // than having its handshakes dropped and retried a second later.
    ::listen(m_listeningFd, SOMAXCONN);
    m_accepting = false;
    resumeAccepting();
    qCInfo(lcMCPEndpoint, "MCPEndpoint ready on 127.0.0.1:%hu", server->serverPort());
    return Result<void>::ok();
}

void MCPEndpoint::stop()
{
    if (m_listener) {
        if (m_listeningFd >= 0) {
            SocketPoller::forCurrentThread().unwatch(m_listeningFd);
            m_listeningFd = -1;
            m_accepting = false;
        }
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
        qCInfo(lcMCPEndpoint, "MCPEndpoint listener cancelled");
    }
    m_portText = QString::number(m_port);
    const QStringList ended = m_sessions.keys();
    m_sessions.clear();
    m_withoutAgent.clear();
    m_withAgent.clear();
    m_pushedOut.clear();
    m_pushedOutOrder.clear();
    ++m_epoch;
    for (const QString &id : ended)
        Q_EMIT sessionEnded(id);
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

void MCPEndpoint::followSettings()
{
    // Whichever settings sent it, the cap is read from those in use now.
    connect(&Settings::shared(), &Settings::valueChanged, this, &MCPEndpoint::settingChanged,
            Qt::UniqueConnection);
}

void MCPEndpoint::settingChanged(const QString &key)
{
    if (key == SettingsKey::inboundMCPMaxConnections)
        fitCap();
}

void MCPEndpoint::fitCap()
{
    // Read once here, not for every connection taken.
    const int wanted = Settings::shared().inboundMCPMaxConnections();
    const std::uint64_t openFiles = DescriptorLimit::current();
    m_maxConnections = ConnectionCap::fitting(wanted, openFiles, descriptorReserve);
    if (m_maxConnections == wanted) {
        m_loweredCapLogged = 0;
    } else if (m_maxConnections != m_loweredCapLogged) {
        m_loweredCapLogged = m_maxConnections;
        qCWarning(lcMCPEndpoint,
                  "MCPEndpoint connection limit lowered from %d to %d: the process may open %llu files, "
                  "and each connection takes one (up to twice the limit while heads are on their way)",
                  wanted, m_maxConnections, static_cast<unsigned long long>(openFiles));
    }
}

void MCPEndpoint::socketReady(uint32_t)
{
    acceptPending();
}

void MCPEndpoint::acceptPending()
{
    // A bounded batch, so that a flood of connections does not starve everything else.
    for (int i = 0; i < 64 && m_accepting; ++i) {
        bool roomMade = false;
        if (m_cap.crowded()) {
            // Every place holds a head within its time: the rest wait queued in the kernel, where
            // their requests come, until one can go.
            m_cap.headGrace = headGrace;
            if (!m_cap.roomInCrowd()) {
                holdAccepting(m_cap.crowdGrace);
                return;
            }
            roomMade = true;
        }
        const int fd = ::accept4(m_listeningFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            accept(fd, roomMade);
            if (!m_accepting)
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
    if (!m_acceptFailureLogged.isValid() || m_acceptFailureLogged.hasExpired(warningInterval.count())) {
        qCWarning(lcMCPEndpoint, "MCPEndpoint cannot accept connections: %s",
                  qUtf8Printable(QString::fromLocal8Bit(std::strerror(error))));
        m_acceptFailureLogged.start();
    }
    holdAccepting(acceptRetryDelay);
}

void MCPEndpoint::holdAccepting(std::chrono::milliseconds time)
{
    // The connections waiting meanwhile stay queued in the kernel, where their requests come.
    m_accepting = false;
    SocketPoller::forCurrentThread().watch(m_listeningFd, 0, this);
    QTimer::singleShot(time, m_listener, [this] { resumeAccepting(); });
}

void MCPEndpoint::resumeAccepting()
{
    if (m_listeningFd < 0 || m_accepting)
        return;
    m_accepting = SocketPoller::forCurrentThread().watch(m_listeningFd, EPOLLIN, this);
}

void MCPEndpoint::accept(int socketDescriptor, bool roomMade)
{
    // At the cap, refused, idle or slow peers make room for the new one rather than lock everyone
    // out; a connection that has sent its head and is being served is never pushed out.
    ConnectionCap::Room room = ConnectionCap::Room::Made;
    if (!roomMade && m_openConnections >= maxConnections()) {
        logCapReached();
        m_cap.headGrace = headGrace;
        room = m_cap.makeRoom();
        if (room == ConnectionCap::Room::None) {
            reportTurnedAway(true);
            turnAway(socketDescriptor);
            return;
        }
    }
    auto *connection = new HTTPConnection(socketDescriptor, this);
    ++m_openConnections;
    connection->released = [this] {
        --m_openConnections;
        resumeAccepting(); // a handle is free again
    };
    connection->requestTimeout = requestTimeout;
    connection->headTimeout = headTimeout;
    connection->writeTimeout = writeTimeout;
    serve(connection);
    if (room == ConnectionCap::Room::Trial) {
        // Whether it stays depends on what it has sent already.
        connection->readArrived();
        if (!m_cap.endTrial(connection))
            holdAccepting(m_cap.crowdGrace);
    }
}

MCPEndpoint::ConnectionCounts MCPEndpoint::connectionCounts() const
{
    ConnectionCounts counts;
    for (QObject *child : children()) {
        const auto *connection = qobject_cast<const HTTPConnection *>(child);
        if (!connection)
            continue;
        switch (connection->state()) {
        case HTTPConnection::State::WaitingForHead:
            ++counts.waitingForHead;
            break;
        case HTTPConnection::State::ReadingBody:
            ++counts.readingBody;
            break;
        case HTTPConnection::State::Serving:
            ++counts.serving;
            break;
        case HTTPConnection::State::Answering:
            ++counts.answering;
            break;
        case HTTPConnection::State::Lingering:
            ++counts.lingering;
            break;
        case HTTPConnection::State::Closed:
            continue;
        }
        if (connection->refused)
            ++counts.refusals;
    }
    return counts;
}

void MCPEndpoint::reportTurnedAway(bool newcomer)
{
    // Counting walks every connection: only for someone who listens, or for a newcomer turned away
    // (every slot serving a request: rare, and worth knowing what held them).
    const bool listened = isSignalConnected(QMetaMethod::fromSignal(&MCPEndpoint::turnedAway));
    if (!listened && !newcomer)
        return;
    const ConnectionCounts counts = connectionCounts();
    if (newcomer)
        warnQuietly(m_turnedAway, "Connection turned away at the limit: ", counts.toString());
    if (listened)
        Q_EMIT turnedAway(counts, newcomer);
}

QString MCPEndpoint::ConnectionCounts::toString() const
{
    return QStringLiteral("%1 waiting for their head, %2 reading a body, %3 being served, %4 answering, "
                          "%5 lingering; %6 of them refusals")
        .arg(waitingForHead)
        .arg(readingBody)
        .arg(serving)
        .arg(answering)
        .arg(lingering)
        .arg(refusals);
}

void MCPEndpoint::evict(HTTPConnection *connection, bool newcomer)
{
    reportTurnedAway(newcomer);
    connection->writeNow(serviceUnavailable());
    connection->dispose(); // counted out as its handle closes
}

void MCPEndpoint::turnAway(int socketDescriptor)
{
    const QByteArray answer = serviceUnavailable();
    [[maybe_unused]] const ssize_t sent =
        ::send(socketDescriptor, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(socketDescriptor, SHUT_WR);
    // What the peer sent already is read away, so that closing does not reset the answer away.
    char sink[4096];
    for (int i = 0; i < 4 && ::recv(socketDescriptor, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(socketDescriptor);
}

void MCPEndpoint::logCapReached()
{
    if (m_capLogged.isValid() && !m_capLogged.hasExpired(warningInterval.count()))
        return;
    m_capLogged.start();
    qCWarning(lcMCPEndpoint,
              "MCPEndpoint connection limit of %d reached; idle connections are closed "
              "to make room",
              maxConnections());
}

void MCPEndpoint::serve(HTTPConnection *connection)
{
    // The connection owns its read callbacks, so it is there whenever one runs; two pointers fit
    // inside the std::function, so that no read costs an allocation.
    connection->readHead([this, connection](Result<HTTPFrame::Request> head) {
        if (readSucceeded(head, connection))
            route(std::move(head.value()), connection);
    });
}

bool MCPEndpoint::readSucceeded(const Result<HTTPFrame::Request> &request, HTTPConnection *connection)
{
    if (request.isOk())
        return true;
    const Error &error = request.error();
    // Two limits are answered, so that a client that keeps to HTTP learns why.
    if (error.domain == QLatin1String(HTTPFrameError::domain) &&
        (error.code == HTTPFrameError::BodyTooLarge || error.code == HTTPFrameError::TooManyHeaders)) {
        warnQuietly(m_refusedRequests, "Request refused: ", error.description());
        refuse(connection, error.code == HTTPFrameError::BodyTooLarge
                               ? HTTPFrame::textResponse(413, QStringLiteral("Payload too large"))
                               : HTTPFrame::textResponse(431, QStringLiteral("Too many header lines")));
        return false;
    }
    closeWithError(connection, error);
    return false;
}

void MCPEndpoint::closeWithError(HTTPConnection *connection, const Error &error)
{
    // Any peer can break connections as fast as it opens them: counted, not a line each.
    warnQuietly(m_connectionErrors, "Connection error: ", error.description());
    connection->dispose();
}

void MCPEndpoint::warnQuietly(QuietLog &warning, const char *what, const QString &detail)
{
    warning.log(lcMCPEndpoint(), warningInterval, QLatin1String(what) + detail);
}

void MCPEndpoint::reply(HTTPConnection *connection, const QByteArray &bytes)
{
    // The connection owns the callback: it is there whenever the callback runs.
    connection->write(bytes, [this, connection](Result<void> written) {
        if (!written.isOk()) {
            closeWithError(connection, written.error());
            return;
        }
        connection->finish();
    });
    if (connection->isWriting() && !connection->refused)
        holdUnreadAnswer(connection);
}

void MCPEndpoint::refuse(HTTPConnection *connection, const QByteArray &bytes)
{
    connection->refused = true;
    reply(connection, bytes);
    m_cap.addRefusal(connection);
}

void MCPEndpoint::holdUnreadAnswer(HTTPConnection *connection)
{
    // Peers that ask for large answers and never read them must not hold them all: past the bound
    // the answer left unread the longest goes (the time limit would end it later anyway).
    std::erase_if(m_unreadAnswers, [](const QPointer<HTTPConnection> &c) { return !c || !c->isWriting(); });
    m_unreadAnswers.emplace_back(connection);
    qint64 held = 0;
    for (const QPointer<HTTPConnection> &waiting : m_unreadAnswers)
        held += waiting->heldAnswerBytes();
    while (held > maxUnreadAnswerBytes && m_unreadAnswers.size() > 1) {
        HTTPConnection *oldest = m_unreadAnswers.front();
        m_unreadAnswers.pop_front();
        held -= oldest->heldAnswerBytes();
        closeWithError(oldest, HTTPFrameError::answersPiledUp());
    }
}

void MCPEndpoint::route(HTTPFrame::Request request, HTTPConnection *connection)
{
    // Everything but a POST that passes is decided on the head alone: a refused request is answered
    // without its body ever being read or held.
    // Host first, so that pages in a browser cannot reach the endpoint by another name (DNS rebinding).
    const QString host = request.header(QStringLiteral("Host")).value_or(QString());
    if (!hostAllowed(host)) {
        warnQuietly(m_rejectedHosts, "Rejected Host header: ", loggablePeerText(host));
        refuse(connection, HTTPFrame::textResponse(403, QStringLiteral("Forbidden (Host)")));
        return;
    }
    if (request.method == QLatin1String("OPTIONS")) {
        respondToPreflight(request, connection);
        return;
    }
    if (request.path != QLatin1String(path)) {
        refuse(connection, HTTPFrame::textResponse(404, QStringLiteral("Not found")));
        return;
    }
    switch (keyCheck(request)) {
    case MCPAPIKeyManager::Check::accepted:
        break;
    case MCPAPIKeyManager::Check::refused:
        refuse(connection, HTTPFrame::textResponse(401, QStringLiteral("Unauthorized")));
        return;
    case MCPAPIKeyManager::Check::unknown:
        // "Cannot check now" is not "wrong key": the agent tries again rather than asking for a new one.
        refuse(connection, keyringUnreadable());
        return;
    }
    if (request.method == QLatin1String("POST")) {
        connection->readBody([this, connection](Result<HTTPFrame::Request> request) {
            if (readSucceeded(request, connection))
                handlePost(std::move(request.value()), connection);
        });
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

MCPAPIKeyManager::Check MCPEndpoint::keyCheck(const HTTPFrame::Request &request)
{
    const QString authorization = request.header(QStringLiteral("Authorization")).value_or(QString());
    const QLatin1String prefix("Bearer ");
    if (!authorization.startsWith(prefix, Qt::CaseSensitive))
        return MCPAPIKeyManager::Check::refused;
    return keyManager().check(QStringView(authorization).mid(prefix.size()));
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
    // Answered without a key, as a refusal is: owed nothing at the cap.
    refuse(
        connection,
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
    if (!known && !named.isEmpty() && m_pushedOut.contains(named)) {
        // Its client keeps the id until told the session has ended; a new session under another
        // id would leave it calling without an agent for good.
        const QByteArray body(
            R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})");
        reply(connection,
              HTTPFrame::response(
                  404,
                  {{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                   {QStringLiteral("Access-Control-Allow-Origin"), originToReturn(request)},
                   {QStringLiteral("Access-Control-Expose-Headers"), QStringLiteral("Mcp-Session-Id")},
                   {QStringLiteral("Content-Length"), QString::number(body.size())}},
                  body));
        return;
    }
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
    auto cancellation = std::make_shared<CallCancellation>();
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
            const QByteArrayView bytes = body ? QByteArrayView(*body) : QByteArrayView();
            // Header values written on the stack: no allocation each on every answer.
            char length[24];
            const QByteArrayView lengthText(
                length, std::to_chars(length, length + sizeof length, bytes.size()).ptr - length);
            QVarLengthArray<char, 256> texts;
            appendUtf8(texts, session->sessionId);
            const qsizetype originAt = appendUtf8(texts, origin);
            const QByteArrayView id(texts.data(), originAt);
            const QByteArrayView allowed(texts.data() + originAt, texts.size() - originAt);
            self->reply(guard, HTTPFrame::rawResponse(body ? 200 : 202,
                                                      {{"Content-Type", "application/json"},
                                                       {sessionHeader, id},
                                                       {"Access-Control-Allow-Origin", allowed},
                                                       {"Access-Control-Expose-Headers", "Mcp-Session-Id"},
                                                       {"Content-Length", lengthText}},
                                                      bytes));
        },
        cancellation);
    // A call still running (a question to the person, a wait for the relay) ends with its client:
    // the slot is freed and the call told that nobody waits for it.
    if (guard && guard->isOpen() && !guard->isWriting()) {
        guard->watchForPeerGone([guard, cancellation] {
            if (guard)
                guard->dispose();
            cancellation->cancel();
        });
    }
}

void MCPEndpoint::handleDelete(const HTTPFrame::Request &request, HTTPConnection *connection)
{
    const QString named = request.header(QString::fromLatin1(sessionHeader)).value_or(QString());
    if (!named.isEmpty()) {
        if (m_sessions.contains(named)) {
            removeSession(named);
            Q_EMIT sessionEnded(named);
        }
        m_pushedOut.remove(named); // ended by its client now: no longer owed a 404
        m_sessionsTerminated.log(
            lcMCPEndpoint(), warningInterval,
            QStringLiteral("Session %1 terminated").arg(loggablePeerText(MCPSession::loggable(named))));
    }
    reply(connection, HTTPFrame::textResponse(200, QString()));
}

void MCPEndpoint::storeSession(const MCPSession &session)
{
    // Bounded: when full, a session no agent has named goes first, then the one seen the longest
    // time ago (its client then gets a new session), so that a flood of requests without a session
    // cannot push out an initialised agent. Kept in order of storing: no request scans the table.
    // A session seen again is updated where it is (most requests are of a known session).
    if (const auto stored = m_sessions.find(session.sessionId); stored != m_sessions.end()) {
        const bool hadAgent = stored->authenticatedAgent.has_value();
        *stored = session;
        if (hadAgent == session.authenticatedAgent.has_value() &&
            (hadAgent ? m_withAgent : m_withoutAgent).moveToEnd(session.sessionId))
            return;
    }
    removeSession(session.sessionId);
    while (m_maxSessions > 0 && m_sessions.size() >= m_maxSessions) {
        Recency &from = !m_withoutAgent.order.empty() ? m_withoutAgent : m_withAgent;
        if (from.order.empty())
            break;
        const QString oldest = from.order.front(); // a copy: removing it frees the list's own
        if (&from == &m_withAgent)
            rememberPushedOut(oldest);
        removeSession(oldest);
        Q_EMIT sessionEnded(oldest);
    }
    m_sessions.insert(session.sessionId, session);
    (session.authenticatedAgent ? m_withAgent : m_withoutAgent).touch(session.sessionId);
}

void MCPEndpoint::removeSession(const QString &sessionId)
{
    if (!m_withoutAgent.remove(sessionId))
        m_withAgent.remove(sessionId);
    m_sessions.remove(sessionId);
}

void MCPEndpoint::rememberPushedOut(const QString &sessionId)
{
    m_pushedOut.insert(sessionId);
    m_pushedOutOrder.push_back(sessionId);
    const size_t bound = size_t(qMax(1, m_maxSessions)) * rememberedPerSession;
    while (m_pushedOutOrder.size() > bound) {
        m_pushedOut.remove(m_pushedOutOrder.front());
        m_pushedOutOrder.pop_front();
    }
}

bool MCPEndpoint::Recency::moveToEnd(const QString &id)
{
    const auto found = pos.constFind(id);
    if (found == pos.constEnd())
        return false;
    order.splice(order.end(), order, *found);
    return true;
}

bool MCPEndpoint::Recency::remove(const QString &id)
{
    const auto found = pos.constFind(id);
    if (found == pos.constEnd())
        return false;
    order.erase(*found);
    pos.erase(found);
    return true;
}
