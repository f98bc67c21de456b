#include "openclaw/OpenClawGatewayCalls.h"

#include <QJsonDocument>
#include <QUuid>

OpenClawGatewayCalls::OpenClawGatewayCalls(Send send) : m_send(std::move(send)) {}

QString OpenClawGatewayCalls::requestText(const QString &id, const QString &method, const QJsonObject &params)
{
    const QJsonObject request{{QStringLiteral("type"), QStringLiteral("req")},
                              {QStringLiteral("id"), id},
                              {QStringLiteral("method"), method},
                              {QStringLiteral("params"), params}};
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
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
