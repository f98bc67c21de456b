/*
 * Gives each agent tool its fixed name, description, schema and sensitivity, plus the helpers
 * their calls share: the silence setting, fresh ids, UTC timestamps, schema building and compact
 * JSON. sendOrAnswer() sits between a tool's relay message and its completion, and answers the
 * completion itself only when the send fails.
 */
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
    // Written by hand: QDateTime's own formatting is most of a presence call's cost.
    if (!when.isValid())
        return when.toUTC().toString(Qt::ISODate);
    const qint64 msecs = when.toMSecsSinceEpoch();
    // C++ division rounds toward zero, so one is taken off when the remainder is negative. Both
    // divisions then round down, and a time before 1970 falls in the previous second and day: for
    // msecs -1, secs is -1, days is -1 and inDay is 86399, giving 23:59:59.
    const qint64 secs = msecs / 1000 - (msecs % 1000 < 0 ? 1 : 0);
    const qint64 days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
    const qint64 inDay = secs - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian, as QDate counts).
    const qint64 z = days + 719468;
    // Traced for days -1: z 719467, era 4, dayOfEra 135079, yearOfEra 369, dayOfYear 305, mp 9,
    // day 31, month 12, year 1969. Years here start in March, which is why January and February
    // add one to the year below.
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 dayOfEra = z - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const qint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // Only four year digits are written, so a year outside 1..9999 is left to Qt's own formatting.
    if (year < 1 || year > 9999)
        return when.toUTC().toString(Qt::ISODate);
    // "YYYY-MM-DDThh:mm:ssZ", digit by digit.
    char16_t text[20] = {0, 0, 0, 0, u'-', 0, 0, u'-', 0, 0, u'T', 0, 0, u':', 0, 0, u':', 0, 0, u'Z'};
    const auto put = [&text](int at, int value, int width) {
        // Writes `width` digits from right to left, padding with zeros; the year check keeps every
        // value within its width.
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[at + i] = char16_t(u'0' + value % 10);
    };
    put(0, int(year), 4);
    put(5, month, 2);
    put(8, day, 2);
    put(11, int(inDay / 3600), 2);
    put(14, int(inDay / 60 % 60), 2);
    put(17, int(inDay % 60), 2);
    return QString(reinterpret_cast<const QChar *>(text), 20);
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
    // On success `done` is not called here, so the caller still owes it an answer. On failure it
    // has been answered, and the caller must not answer it again.
    if (sent.isOk())
        return true;
    done(answer(failurePrefix + sent.error().description(), true));
    return false;
}
