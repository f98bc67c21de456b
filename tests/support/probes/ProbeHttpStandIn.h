#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 that answers GET requests from a table of scripted routes,
// standing in for the local servers that detection probes (Ollama, OpenClaw, Letta, LM Studio).

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

class ProbeHttpStandIn : public QObject
{
    Q_OBJECT

public:
    struct Route
    {
        enum class Kind { reply, hang, noStatusLine };
        Kind kind = Kind::reply;
        int status = 200;
        QByteArray body;
    };

    explicit ProbeHttpStandIn(QObject *parent = nullptr);

    // Listens on a loopback address (127.0.0.1 unless told otherwise); port 0 picks a free one.
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));
    quint16 port() const { return m_server.serverPort(); }
    QString baseURL() const; // "http://<address>:<port>"

    void reply(const QString &path, int status, const QByteArray &body = QByteArray());
    void hang(const QString &path);         // reads the request and never answers
    void noStatusLine(const QString &path); // answers with bytes that are not HTTP, then closes

    QStringList requestedPaths() const { return m_requested; } // in arrival order; unknown paths get 404

private:
    void onConnection();

    QTcpServer m_server;
    QHash<QString, Route> m_routes;
    QStringList m_requested;
};
