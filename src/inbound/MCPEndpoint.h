#pragma once

// The inbound MCP endpoint: a small HTTP/1.1 server on 127.0.0.1 (port 18790) through which desktop
// agents act as MCP clients. One request per connection; Host check, CORS preflight, path check and
// bearer-key check in that order; MCP sessions by "Mcp-Session-Id"; JSON-RPC bodies go to the
// dispatcher. Main thread only.

#include "inbound/ConnectionCap.h"
#include "inbound/HTTPFrame.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPDispatcherProtocol.h"
#include "inbound/MCPSession.h"
#include "inbound/QuietLog.h"
#include "inbound/SocketPoller.h"
#include "platform/Error.h"
#include "platform/StoredNames.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>

class HTTPConnection;
class QTcpServer;

class MCPEndpoint : public QObject, private SocketPoller::Client
{
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 18790;
    static constexpr const char *path = "/mcp";
    static constexpr const char *sessionHeader = "Mcp-Session-Id";

    static MCPEndpoint &shared();
    explicit MCPEndpoint(QObject *parent = nullptr);
    ~MCPEndpoint() override;

    // Port 0 listens on a free port (tests); a value outside 0..65535 gives 18790. The dispatcher
    // serves from the next request on.
    void configure(int port, std::shared_ptr<MCPDispatcherProtocol> dispatcher);
    // Starts listening unless a listener exists (also a failed one: stop() first). Fails when the
    // listener cannot be bound; callers may discard that, it is logged.
    Result<void> start();
    // Drops the listener and every session. Connections being served go on.
    void stop();

    bool isListening() const;
    quint16 port() const { return m_port; }
    // The bound port while listening (differs from port() when configured with 0).
    quint16 listeningPort() const;
    std::shared_ptr<MCPDispatcherProtocol> dispatcher() const { return m_dispatcher; }
    const QHash<QString, MCPSession> &sessions() const { return m_sessions; }
    QSet<QString> allowedOrigins() const;
    // The cap on connections served at once (the setting, else 256), lowered where its connections
    // would not fit in the files the process may open (see descriptorReserve). Who makes room at
    // the cap: ConnectionCap; heads still on their way may take as many places again, and one
    // more. A connection pushed out, or a newcomer turned away, is answered 503.
    int maxConnections() const { return m_maxConnections; }
    int openConnections() const { return m_openConnections; }
    // The open connections by where they are in their exchange; refusals (answered without being
    // served) are counted apart.
    struct ConnectionCounts
    {
        int waitingForHead = 0;
        int readingBody = 0;
        int serving = 0;   // with the dispatcher
        int answering = 0; // the answer on its way out
        int lingering = 0; // answered; reading away a body that was never read
        int refusals = 0;  // of the answering and lingering ones
        QString toString() const;
    };
    ConnectionCounts connectionCounts() const;

    // Open files kept for the rest of the process (the relay link, backends, the desktop) beside
    // the endpoint's connections; read with the setting when listening starts or it changes.
    int descriptorReserve = 128;

    // When accepting fails (out of handles), it is tried again when a connection of ours closes, or
    // after this long.
    std::chrono::milliseconds acceptRetryDelay{1000};

    // For tests: another key keeper, shorter time limits, a smaller session table.
    void setKeyManager(MCPAPIKeyManager *keyManager) { m_keyManager = keyManager; }
    std::chrono::milliseconds requestTimeout{30000};
    std::chrono::milliseconds headTimeout{5000};   // from accept to the head's blank line
    std::chrono::milliseconds writeTimeout{10000}; // for the peer to take its answer
    // At the cap, a connection waiting for its head is pushed out only after this (ConnectionCap).
    std::chrono::milliseconds headGrace{300};
    // The bytes of answers waiting to be taken, all connections together; past this the connection
    // that has left its answer unread the longest is closed.
    qint64 maxUnreadAnswerBytes = 64 * 1024 * 1024;
    // Warnings that peers can make the endpoint repeat (the cap, broken or refused connections)
    // come at most once in this time; the rest are counted, and logged at debug.
    std::chrono::milliseconds warningInterval{60000};
    // Info lines any keyed client can make (a session ended): at most QuietLog::infoBurst in it.
    void setMaxSessions(int count) { m_maxSessions = count; }
    // Sessions of agents that the bound pushed out are remembered (this many times the bound, the
    // oldest forgotten first): a request naming one gets 404, as for an ended session, so that its
    // client starts a new one. Other ids a request names, unknown or given out before stop(), get
    // a new session.
    static constexpr int rememberedPerSession = 10;

Q_SIGNALS:
    // A session left the table (deleted, pushed out, or dropped by stop()); what was kept per
    // agent for it may go too.
    void sessionEnded(const QString &sessionId);
    // The cap answered a connection with 503: a newcomer turned away, or an older one pushed out to
    // make room; `before` counts the open connections as they were when that was decided.
    void turnedAway(const MCPEndpoint::ConnectionCounts &before, bool newcomer);

private:
    // A table of session ids in the order they were last stored, oldest first.
    struct Recency
    {
        std::list<QString> order;
        QHash<QString, std::list<QString>::iterator> pos;
        void touch(const QString &id) { pos.insert(id, order.insert(order.end(), id)); }
        // Moves a stored id to the newest end; false when it is not here.
        bool moveToEnd(const QString &id);
        bool remove(const QString &id);
        void clear()
        {
            order.clear();
            pos.clear();
        }
    };

    // Follows the cap's setting in the settings in use now (tests swap them).
    void followSettings();
    void settingChanged(const QString &key);
    // The cap from the setting, fit to the open files allowed; a cap lowered is logged once.
    void fitCap();

    void socketReady(uint32_t events) override;
    void deadlinePassed() override {}
    void acceptPending();
    // Answers 503 and closes: pushed out at the cap, or a newcomer read and turned away.
    void evict(HTTPConnection *connection, bool newcomer);
    void reportTurnedAway(bool newcomer);
    void turnAway(int socketDescriptor);
    void logCapReached();
    // For warnings a stream of peers could repeat without end: one in warningInterval.
    void warnQuietly(QuietLog &warning, const char *what, const QString &detail);
    void pauseAccepting(int error);
    // Takes no connection for a while (the cap is crowded); one that closes ends the pause.
    void holdAccepting(std::chrono::milliseconds time);
    void resumeAccepting();
    // `roomMade`: room was made for it before it was taken.
    void accept(int socketDescriptor, bool roomMade);
    void serve(HTTPConnection *connection);
    // A read's failure is answered or closes the connection; true when the request may go on.
    bool readSucceeded(const Result<HTTPFrame::Request> &request, HTTPConnection *connection);
    void route(HTTPFrame::Request request, HTTPConnection *connection);
    bool hostAllowed(const QString &host) const;
    QString webOrigin() const;
    void respondToPreflight(const HTTPFrame::Request &request, HTTPConnection *connection);
    void handlePost(HTTPFrame::Request request, HTTPConnection *connection);
    void handleDelete(const HTTPFrame::Request &request, HTTPConnection *connection);
    // Writes the bytes, then closes the connection (exactly once per request).
    void reply(HTTPConnection *connection, const QByteArray &bytes);
    // The same for an answer given without serving the request (see HTTPConnection::refused).
    void refuse(HTTPConnection *connection, const QByteArray &bytes);
    // An answer the peer has not taken at once: kept within maxUnreadAnswerBytes.
    void holdUnreadAnswer(HTTPConnection *connection);
    void closeWithError(HTTPConnection *connection, const Error &error);
    QString originToReturn(const HTTPFrame::Request &request) const;
    MCPAPIKeyManager::Check keyCheck(const HTTPFrame::Request &request);
    void storeSession(const MCPSession &session);
    void removeSession(const QString &sessionId);
    void rememberPushedOut(const QString &sessionId);
    MCPAPIKeyManager &keyManager() const;

    QTcpServer *m_listener = nullptr;
    QHash<QString, MCPSession> m_sessions;
    Recency m_withoutAgent; // sessions no "initialize" has named yet: they make room first
    Recency m_withAgent;
    QSet<QString> m_pushedOut;
    std::deque<QString> m_pushedOutOrder; // oldest first
    quint16 m_port = defaultPort;
    std::shared_ptr<MCPDispatcherProtocol> m_dispatcher;
    MCPAPIKeyManager *m_keyManager = nullptr;
    int m_maxSessions = 1000;
    quint64 m_epoch = 0; // bumped by stop(): calls started before it do not store their session
    QString m_portText = QString::number(defaultPort); // as the Host check wants it
    int m_listeningFd = -1;                            // while we accept from it
    bool m_accepting = false;
    int m_openConnections = 0;
    int m_maxConnections = SettingsKey::inboundMCPMaxConnectionsDefault;
    int m_loweredCapLogged = 0; // the cap last logged as lowered
    QElapsedTimer m_acceptFailureLogged;
    QElapsedTimer m_capLogged;
    ConnectionCap m_cap;
    std::deque<QPointer<HTTPConnection>> m_unreadAnswers; // oldest first
    QuietLog m_connectionErrors{QtWarningMsg};
    QuietLog m_refusedRequests{QtWarningMsg};
    QuietLog m_rejectedHosts{QtWarningMsg};
    QuietLog m_turnedAway{QtWarningMsg};
    QuietLog m_sessionsTerminated{QtInfoMsg, QuietLog::infoBurst};
};
