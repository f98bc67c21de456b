#pragma once

#include "support/http/HttpRequestHead.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>

// An OpenAI-style model that answers from the last user message that holds a token or one of
// `phrases` (the gateway adds metadata as user messages of their own): "Reply <n>: <token>" (n counts
// its requests from 0, the token is the message's first "tok…" word, "-" when it has none). "[hold N]"
// streams a piece every second for N seconds first; "[pause N]" sends the reply, is silent for N
// seconds, then ends it; "[silent once]" is not answered at all the first time.
class ScriptedModel : public QObject
{
public:
    struct Request
    {
        QString said;    // the person's message as the model got it
        QString subject; // subjectOf() the message
        QString reply;
        qint64 atMs = 0;
    };

    QElapsedTimer clock;
    QList<Request> requests;
    QStringList phrases; // texts without a token that the replays send, each taken as a whole word

    // What a message is told apart by: its first "tok…" word, else the first of `phrases` in it.
    QString subjectOf(const QString &message) const
    {
        static const QRegularExpression tokenWord(QStringLiteral("tok\\w+"));
        const QString token = tokenWord.match(message).captured(0);
        if (!token.isEmpty())
            return token;
        for (const QString &phrase : phrases) {
            if (message.contains(
                    QRegularExpression(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(phrase)))))
                return phrase;
        }
        return {};
    }

    bool listen()
    {
        clock.start();
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl baseURL() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(m_server.serverPort())); }

    int indexSaying(const QString &token, int from = 0) const
    {
        for (int i = from; i < requests.size(); ++i) {
            if (requests.at(i).said.contains(token))
                return i;
        }
        return -1;
    }
    QList<int> allSaying(const QString &token, int from = 0) const
    {
        QList<int> found;
        for (int i = from; i < requests.size(); ++i) {
            if (requests.at(i).said.contains(token))
                found.append(i);
        }
        return found;
    }
    // The request an answer replies to, or -1.
    int requestAnswered(const QString &answer) const
    {
        static const QRegularExpression number(QStringLiteral("^Reply (\\d+): "));
        const QRegularExpressionMatch match = number.match(answer);
        const int index = match.hasMatch() ? match.captured(1).toInt() : -1;
        return index < requests.size() && answer.startsWith(requests.value(index).reply) ? index : -1;
    }
    // Each request from `from` on: when it came (by this model's clock) and what it said.
    void print(int from) const
    {
        for (int i = std::max(0, from); i < requests.size(); ++i)
            qInfo("  request %d at %lld ms: %s", i, requests.at(i).atMs,
                  requests.at(i).said.right(300).toUtf8().toPercentEncoding(" :[]#").constData());
    }
    // Until no request has come for `quietMs`.
    void awaitQuiet(int quietMs, int timeoutMs) const
    {
        (void)QTest::qWaitFor(
            [&] { return !requests.isEmpty() && clock.elapsed() - requests.last().atMs > quietMs; },
            timeoutMs);
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const auto head = HttpRequestHead::read(buffer);
        if (!head)
            return;
        const qint64 length = head->contentLength().value_or(0);
        if (buffer.size() < head->bodyStart + length)
            return;
        const QByteArray body = buffer.mid(head->bodyStart, length);
        m_buffers.remove(socket);
        if (head->method != "POST") {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                          "Connection: close\r\n\r\n{\"data\":[]}");
            socket->disconnectFromHost();
            return;
        }
        QString said; // the person's message, as the model gets it
        for (const QJsonValue &value : QJsonDocument::fromJson(body).object().value("messages").toArray()) {
            const QJsonObject message = value.toObject();
            if (message.value("role").toString() != QLatin1String("user"))
                continue;
            const QJsonValue content = message.value("content");
            QString text = content.isString() ? content.toString() : QString();
            for (const QJsonValue &part : content.toArray())
                text += part.toObject().value("text").toString();
            // The gateway adds metadata as user messages of their own: the person's is the last
            // one with a token.
            if (!subjectOf(text).isEmpty())
                said = text;
        }
        const int index = int(requests.size());
        qInfo("model: request %d says %s", index,
              qPrintable(said.isEmpty() ? QString::fromUtf8(body.right(600))
                                        : said.right(120).toUtf8().toPercentEncoding(" :[]")));
        static const QRegularExpression tokenWord(QStringLiteral("tok\\w+"));
        const QString token = tokenWord.match(said).captured(0);
        Request request{
            said, subjectOf(said),
            QStringLiteral("Reply %1: %2").arg(index).arg(token.isEmpty() ? QStringLiteral("-") : token),
            clock.elapsed()};
        requests.append(request);
        if (said.contains(QLatin1String("[silent once]")) && !m_silenced.contains(token)) {
            m_silenced.insert(token);
            qInfo("model: request %d held silent", index);
            return; // the gateway gives up on it
        }
        static const QRegularExpression hold(QStringLiteral("\\[hold (\\d+)\\]"));
        static const QRegularExpression pause(QStringLiteral("\\[pause (\\d+)\\]"));
        const int seconds = hold.match(said).captured(1).toInt();
        const int pauseSeconds = pause.match(said).captured(1).toInt();
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      "Connection: close\r\n\r\n");
        if (pauseSeconds > 0) {
            socket->write(piece(request.reply));
            QTimer::singleShot(pauseSeconds * 1000, this, [this, socket = QPointer<QTcpSocket>(socket)] {
                stream(socket, QStringLiteral(" (after a pause)"), 0);
            });
            return;
        }
        stream(socket, request.reply, seconds);
    }

    void stream(QPointer<QTcpSocket> socket, const QString &reply, int secondsLeft)
    {
        if (!socket)
            return;
        if (secondsLeft > 0) {
            socket->write(piece(QStringLiteral(".")));
            QTimer::singleShot(
                1000, this, [this, socket, reply, secondsLeft] { stream(socket, reply, secondsLeft - 1); });
            return;
        }
        socket->write(piece(reply));
        socket->write(piece({}, QStringLiteral("stop")));
        socket->write("data: [DONE]\n\n");
        socket->disconnectFromHost();
    }

    static QByteArray piece(const QString &content, const QString &finish = {})
    {
        const QJsonObject choice{
            {"index", 0},
            {"delta", content.isEmpty() ? QJsonObject{} : QJsonObject{{"content", content}}},
            {"finish_reason", finish.isEmpty() ? QJsonValue() : QJsonValue(finish)}};
        const QJsonObject chunk{{"id", "chatcmpl-scripted"},
                                {"object", "chat.completion.chunk"},
                                {"model", "scripted"},
                                {"choices", QJsonArray{choice}}};
        return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QSet<QString> m_silenced;
};
