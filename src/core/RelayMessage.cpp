/*
 * Converts the relay records between JSON objects and their structs. Decoding runs raw UTF-8
 * through RelayJson::parseObject into RelayMessage::fromJson. That method reads the known keys in
 * a fixed order (type, id, content, messages, appUserId, context, backend_id, target_agent) and
 * returns the first failure, so a frame with several bad keys reports only the earliest one.
 * Encoding writes only the optionals that are present, while RelayResponse always writes its four
 * strings and encode() turns them into compact text.
 */
#include "core/RelayMessage.h"

#include "core/RelayJson.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
// An empty optional leaves the key out entirely rather than writing null, so fromJson on the
// result sees it as absent.
void putOptional(QJsonObject &json, const QString &key, const std::optional<QString> &value)
{
    if (value)
        json.insert(key, *value);
}
} // namespace

// Only kiosk_session_id is read and other keys are ignored; a value there that is neither a string
// nor null fails the whole context.
Result<RelayMessageContext> RelayMessageContext::fromJson(const QJsonObject &json)
{
    RelayMessageContext context;
    if (auto error =
            RelayJson::optionalString(json, QStringLiteral("kiosk_session_id"), context.kioskSessionId))
        return Result<RelayMessageContext>::failure(*error);
    return Result<RelayMessageContext>::ok(context);
}

QJsonObject RelayMessageContext::toJson() const
{
    QJsonObject json;
    putOptional(json, QStringLiteral("kiosk_session_id"), kioskSessionId);
    return json;
}

Result<RelayMessage> RelayMessage::decode(const QByteArray &utf8Json)
{
    // A parse failure is returned as it is, so only a parsed object reaches the field checks.
    auto parsed = RelayJson::parseObject(utf8Json);
    if (!parsed.isOk())
        return Result<RelayMessage>::failure(parsed.error());
    return fromJson(parsed.value());
}

Result<RelayMessage> RelayMessage::fromJson(const QJsonObject &json)
{
    using R = Result<RelayMessage>;
    RelayMessage m;
    if (auto e = RelayJson::requiredString(json, QStringLiteral("type"), m.type))
        return R::failure(*e);
    if (auto e = RelayJson::optionalString(json, QStringLiteral("id"), m.id))
        return R::failure(*e);
    if (auto e = RelayJson::optionalString(json, QStringLiteral("content"), m.content))
        return R::failure(*e);

    const QJsonValue messages = json.value(QStringLiteral("messages"));
    // Missing and null both leave messages unset, so toJson later omits the key; an empty array
    // instead sets it to a present, empty list.
    if (!messages.isUndefined() && !messages.isNull()) {
        if (!messages.isArray())
            return R::failure(
                RelayJson::typeMismatch(QStringLiteral("messages"), QStringLiteral("an array")));
        QList<QMap<QString, QString>> entries;
        const QJsonArray array = messages.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            // The error key carries the index path; for example, a non-string "role" in the third
            // entry is reported as messages[2].role.
            const QString where = QStringLiteral("messages[%1]").arg(i);
            if (!array.at(i).isObject())
                return R::failure(RelayJson::typeMismatch(where, QStringLiteral("an object")));
            const QJsonObject entry = array.at(i).toObject();
            QMap<QString, QString> map;
            // Every value in an entry must be a string whatever its key, and keys other than role
            // and content are kept in the map too.
            for (auto it = entry.begin(); it != entry.end(); ++it) {
                if (!it.value().isString())
                    return R::failure(RelayJson::typeMismatch(where + QLatin1Char('.') + it.key(),
                                                              QStringLiteral("a string")));
                map.insert(it.key(), it.value().toString());
            }
            entries.append(map);
        }
        m.messages = entries;
    }

    if (auto e = RelayJson::optionalString(json, QStringLiteral("appUserId"), m.appUserId))
        return R::failure(*e);

    const QJsonValue context = json.value(QStringLiteral("context"));
    if (!context.isUndefined() && !context.isNull()) {
        if (!context.isObject())
            return R::failure(
                RelayJson::typeMismatch(QStringLiteral("context"), QStringLiteral("an object")));
        // The nested decoder's error passes through unchanged, so a bad session id is reported
        // under kiosk_session_id, not under context.
        auto decoded = RelayMessageContext::fromJson(context.toObject());
        if (!decoded.isOk())
            return R::failure(decoded.error());
        m.context = decoded.value();
    }

    if (auto e = RelayJson::optionalString(json, QStringLiteral("backend_id"), m.backendId))
        return R::failure(*e);
    if (auto e = RelayJson::optionalString(json, QStringLiteral("target_agent"), m.targetAgent))
        return R::failure(*e);
    return R::ok(m);
}

QJsonObject RelayMessage::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("type"), type);
    putOptional(json, QStringLiteral("id"), id);
    putOptional(json, QStringLiteral("content"), content);
    // A present but empty list still writes an empty array, which decodes back to a present empty
    // list, so the round trip keeps it.
    if (messages) {
        QJsonArray array;
        for (const auto &entry : *messages) {
            QJsonObject object;
            for (auto it = entry.begin(); it != entry.end(); ++it)
                object.insert(it.key(), it.value());
            array.append(object);
        }
        json.insert(QStringLiteral("messages"), array);
    }
    // A present context with no session id is written as an empty object, which decodes back to a
    // present context.
    if (context)
        json.insert(QStringLiteral("context"), context->toJson());
    putOptional(json, QStringLiteral("appUserId"), appUserId);
    putOptional(json, QStringLiteral("backend_id"), backendId);
    putOptional(json, QStringLiteral("target_agent"), targetAgent);
    return json;
}

QJsonObject RelayResponse::toJson() const
{
    return QJsonObject{
        {QStringLiteral("type"), type},
        {QStringLiteral("reply_to"), reply_to},
        {QStringLiteral("content"), content},
        {QStringLiteral("appUserId"), appUserId},
    };
}

QByteArray RelayResponse::encode() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

Result<RelayResponse> RelayResponse::fromJson(const QJsonObject &json)
{
    RelayResponse r;
    // Each pair binds a key to a pointer into r, so requiredString fills the struct directly.
    // Unlike RelayMessage, all four keys must be strings, and the loop stops at the first one that
    // is missing or of the wrong type.
    for (auto [key, field] :
         {std::pair{QStringLiteral("type"), &r.type}, std::pair{QStringLiteral("reply_to"), &r.reply_to},
          std::pair{QStringLiteral("content"), &r.content},
          std::pair{QStringLiteral("appUserId"), &r.appUserId}}) {
        if (auto e = RelayJson::requiredString(json, key, *field))
            return Result<RelayResponse>::failure(*e);
    }
    return Result<RelayResponse>::ok(r);
}
