#pragma once
// The request layer of the gateway link: request frames out, each answer ("res") to the caller
// that sent the request with its id. Answers come only on the socket a request went out on, so the
// connection forgets every waiting call when it lets a socket go.

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <functional>

class OpenClawGatewayCalls
{
public:
    // Sends one text frame on the current socket; false when there is none or the send failed.
    using Send = std::function<bool(const QString &text)>;
    // The answer: the whole "res" frame and its "ok".
    using Done = std::function<void(const QJsonObject &frame, bool ok)>;

    explicit OpenClawGatewayCalls(Send send);

    // Sends a request with a fresh id; `done` gets its answer (never when the socket goes first).
    // Returns the id, or an empty string when the request could not be sent.
    QString call(const QString &method, const QJsonObject &params, Done done);
    // Hands a "res" frame to the call it answers; false when no call waits for its id.
    bool route(const QJsonObject &frame);
    // The socket is gone: no answer will come.
    void forgetAll() { m_waiting.clear(); }
    bool isWaiting(const QString &id) const { return m_waiting.contains(id); }

    // A request frame of the gateway's protocol, as sent; `id` and `method` are plain ASCII (a UUID, a
    // method name).
    static QString requestText(const QString &id, const QString &method, const QJsonObject &params);
    static QString newId();

private:
    Send m_send;
    QHash<QString, Done> m_waiting;
};
