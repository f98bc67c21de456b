#include "openclaw/OpenClawGatewayCalls.h"

#include <QJsonDocument>
#include <QUuid>

OpenClawGatewayCalls::OpenClawGatewayCalls(Send send) : m_send(std::move(send)) {}

QString OpenClawGatewayCalls::requestText(const QString &id, const QString &method, const QJsonObject &params)
{
    // Only the params are serialised: copying them into a request object first cost as much again.
    // The id (a UUID) and the method (a name of the protocol) need no escaping.
    QByteArray text = QByteArrayLiteral("{\"type\":\"req\",\"id\":\"");
    text += id.toLatin1();
    text += QByteArrayLiteral("\",\"method\":\"");
    text += method.toLatin1();
    text += QByteArrayLiteral("\",\"params\":");
    text += QJsonDocument(params).toJson(QJsonDocument::Compact);
    text += '}';
    return QString::fromUtf8(text);
}

QString OpenClawGatewayCalls::newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString OpenClawGatewayCalls::call(const QString &method, const QJsonObject &params, Done done)
{
    const QString id = newId();
    // Registered first: an answer cannot come before the send returns, but the caller may be
    // told of a failed send only through the empty id.
    m_waiting.insert(id, std::move(done));
    if (!m_send(requestText(id, method, params))) {
        m_waiting.remove(id);
        return {};
    }
    return id;
}

bool OpenClawGatewayCalls::route(const QJsonObject &frame)
{
    const QJsonValue id = frame.value(QLatin1String("id"));
    if (!id.isString())
        return false;
    const auto it = m_waiting.find(id.toString());
    if (it == m_waiting.end())
        return false;
    const Done done = std::move(it.value());
    m_waiting.erase(it);
    const QJsonValue ok = frame.value(QLatin1String("ok"));
    done(frame, ok.isBool() && ok.toBool());
    return true;
}
