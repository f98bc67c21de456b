#pragma once

// A loopback stand-in for the OpenClaw gateway's HTTP interface: answers "/v1/models" and
// "/v1/chat/completions" (one-shot JSON or server-sent events) with scripted replies, delays,
// statuses and broken connections, answers the liveness probe "/health" as the gateway does, and
// records every request it receives.

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

class GatewayHttpStandIn : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QString method;
        QString path;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;

        QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
        bool hasHeader(const QByteArray &name) const { return headers.contains(name.toLower()); }
        QJsonObject json() const;
    };

    // One scripted reply. The body goes out in `pieces`, `pieceDelayMs` apart, with chunked
    // transfer encoding unless `contentLength` is set.
    struct Reply
    {
        int status = 200;
        QByteArray contentType = "text/event-stream";
        QMap<QByteArray, QByteArray> headers; // further response headers, e.g. "Location"
        QList<QByteArray> pieces;
        int headerDelayMs = 0;
        int pieceDelayMs = 0;
        bool contentLength = false;
        // Keep the connection open after the last piece without ending the body.
        bool holdOpen = false;
        // Never answer at all.
        bool silent = false;
        // Wait until releaseHeldReplies() (for tests that act while a request is open).
        bool held = false;
    };

    explicit GatewayHttpStandIn(QObject *parent = nullptr);
    ~GatewayHttpStandIn() override;

    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void close();
    quint16 port() const;
    QUrl url() const; // http://127.0.0.1:<port>

    // "/v1/models": status and delay (a delay past the client's time-out makes it time out).
    int modelsStatus = 200;
    int modelsDelayMs = 0;
    // As the real gateway with its chat completions switched off: "/v1/models" answers 200 with
    // its web page (text/html), and chat completions 404.
    bool chatCompletionsOff = false;

    // Replies to "/v1/chat/completions", used in order; when none is queued, a default answer
    // ("Hello from the gateway") is given in the form the request asked for.
    void enqueueChatReply(const Reply &reply);
    int queuedChatReplies() const { return m_chatReplies.size(); }
    // Answers every request to `path` with `reply` (e.g. a redirect), in place of the normal answer.
    void setRouteReply(const QString &path, const Reply &reply) { m_routeReplies.insert(path, reply); }

    // Builders of reply bodies.
    static QByteArray sseDelta(const QString &content);
    static QByteArray sseRoleOnly(const QString &role = QStringLiteral("assistant"));
    static QByteArray sseDone();
    static Reply streamReply(const QStringList &deltas, bool withDone = true);
    // How the real gateway streams a failed agent run: 200, a role chunk, a stop chunk, "[DONE]".
    static Reply failedRunReply();
    static Reply completionReply(const QStringList &choiceContents, int status = 200);
    static Reply errorReply(int status, const QByteArray &body, bool stream);

    // The real gateway serves its WebSocket protocol on the same port: WebSocket upgrade requests
    // are relayed, bytes as they come, to a WebSocket server on 127.0.0.1:`port`.
    void forwardWebSocketsTo(quint16 port) { m_webSocketPort = port; }

    // Sends the replies marked `held` that wait for this.
    void releaseHeldReplies();

    QList<Request> requests() const { return m_requests; }
    QList<Request> requestsTo(const QString &path) const;
    void clearRequests() { m_requests.clear(); }
    // Connections that are still open (a client that cancelled closes its side).
    int openConnections() const;

Q_SIGNALS:
    void requestReceived(const GatewayHttpStandIn::Request &request);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void handle(QTcpSocket *socket, const Request &request);
    void sendReply(QTcpSocket *socket, const Reply &reply);
    void sendPiece(QPointer<QTcpSocket> socket, Reply reply, int index);
    void relayWebSocket(QTcpSocket *socket, const QByteArray &received);

    QTcpServer *m_server = nullptr;
    QMap<QTcpSocket *, QByteArray> m_buffers;
    QList<Reply> m_chatReplies;
    QMap<QString, Reply> m_routeReplies;
    QList<QPair<QPointer<QTcpSocket>, Reply>> m_heldReplies;
    QList<Request> m_requests;
    quint16 m_webSocketPort = 0;
};
