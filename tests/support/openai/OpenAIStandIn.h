#pragma once

// A small OpenAI-compatible server on 127.0.0.1 for tests (also a scripted HTTP peer for the MCP HTTP
// backend): each request gets the next scripted reply
// (status, content type, body pieces), optionally holding the body open until the test releases it.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

class OpenAIStandIn : public QObject
{
    Q_OBJECT
public:
    struct Reply
    {
        int status = 200;
        QByteArray reason = "Scripted"; // the status line's reason phrase
        QByteArray contentType = "text/event-stream";
        QList<QByteArray> pieces;    // body, written piece by piece
        int holdAfter = -1;          // pieces written before the body waits for release(); -1: none
        bool dropConnection = false; // close before the promised length: a broken body
        QList<QPair<QByteArray, QByteArray>> headers; // more response headers
    };

    struct Received
    {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names lowercased
        QByteArray body;
        QJsonObject json() const;
    };

    explicit OpenAIStandIn(QObject *parent = nullptr);

    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    QUrl baseURL(const QString &path = QStringLiteral("/v1")) const;

    void enqueue(const Reply &reply) { m_script.append(reply); }
    // Writes the rest of a held body.
    void release();

    QList<Received> received() const { return m_received; }

    // SSE helpers
    static QByteArray dataLine(const QJsonObject &payload);
    static QByteArray deltaLine(const QString &content, const QString &finishReason = {});
    static QByteArray doneLine() { return "data: [DONE]\n\n"; }
    static Reply stream(const QStringList &deltas, bool withDone = true);

Q_SIGNALS:
    void requestReceived();
    void holding();

private:
    void onReadyRead(QTcpSocket *socket);
    void respond(QTcpSocket *socket);
    void writeFrom(QTcpSocket *socket, const Reply &reply, int from);

    QList<Reply> m_script;
    QList<Received> m_received;
    QMap<QTcpSocket *, QByteArray> m_buffers;
    QPointer<QTcpSocket> m_heldSocket;
    Reply m_heldReply;
    int m_heldFrom = 0;
    QTcpServer m_server; // last: its sockets go first
};
