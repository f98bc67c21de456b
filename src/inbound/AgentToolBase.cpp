#include "inbound/AgentToolBase.h"

#include "inbound/OlvaraMCPDispatcher.h"
#include "platform/Settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

AgentToolBase::AgentToolBase(QString name, QString description, JSONValue inputSchema, bool sensitive)
    : m_name(std::move(name)), m_description(std::move(description)), m_inputSchema(std::move(inputSchema)),
      m_sensitive(sensitive)
{
}

bool AgentToolBase::silenceAll()
{
    return Settings::shared().inboundMCPSilenceAll();
}

QString AgentToolBase::newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString AgentToolBase::timestamp(const QDateTime &when)
{
    return when.toUTC().toString(Qt::ISODate);
}

QJsonObject AgentToolBase::property(const char *type, const QString &description)
{
    QJsonObject property{{QStringLiteral("type"), QLatin1String(type)}};
    if (!description.isEmpty())
        property.insert(QStringLiteral("description"), description);
    return property;
}

JSONValue AgentToolBase::objectSchema(const QJsonObject &properties, const QStringList &required)
{
    QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")},
                       {QStringLiteral("properties"), properties}};
    if (!required.isEmpty())
        schema.insert(QStringLiteral("required"), QJsonArray::fromStringList(required));
    // A literal schema always decodes.
    return JSONValue::fromJson(schema).value();
}

QString AgentToolBase::compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool AgentToolBase::sendOrAnswer(const RelaySender &sender, const QJsonObject &message,
                                 const QString &failurePrefix, const Completion &done)
{
    const Result<void> sent = sender.send(message);
    if (sent.isOk())
        return true;
    done(answer(failurePrefix + sent.error().description(), true));
    return false;
}
