/*
 * Decodes relay JSON replies and builds the decoding errors used for them. parseObject() accepts
 * only a top-level object. The field readers return an error instead of defaulting, and they write
 * their output only when the value is usable.
 */
#include "core/RelayJson.h"

#include <QJsonDocument>
#include <QJsonParseError>

Error RelayJson::dataCorrupted(const QString &detail)
{
    return Error{decodingDomain, DataCorrupted, QStringLiteral("The data is not valid JSON: ") + detail};
}

Error RelayJson::keyNotFound(const QString &key)
{
    return Error{decodingDomain, KeyNotFound, QStringLiteral("No value for key \"%1\"").arg(key)};
}

Error RelayJson::typeMismatch(const QString &key, const QString &expected)
{
    return Error{decodingDomain, TypeMismatch,
                 QStringLiteral("Expected %1 for key \"%2\"").arg(expected, key)};
}

Result<QJsonObject> RelayJson::parseObject(const QByteArray &utf8Json)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(utf8Json, &parseError);
    // Malformed text fails as dataCorrupted, with Qt's parse message as the detail.
    if (parseError.error != QJsonParseError::NoError)
        return Result<QJsonObject>::failure(dataCorrupted(parseError.errorString()));
    // Valid JSON that is not an object, such as the array [1], is also treated as corrupted data.
    if (!doc.isObject())
        return Result<QJsonObject>::failure(dataCorrupted(QStringLiteral("expected an object")));
    return Result<QJsonObject>::ok(doc.object());
}

std::optional<Error> RelayJson::requiredString(const QJsonObject &json, const QString &key, QString &out)
{
    const QJsonValue value = json.value(key);
    // An explicit null counts as missing, so {"token": null} gives keyNotFound, not a type
    // mismatch; out keeps its old value on any failure.
    if (value.isUndefined() || value.isNull())
        return keyNotFound(key);
    if (!value.isString())
        return typeMismatch(key, QStringLiteral("a string"));
    out = value.toString();
    return std::nullopt;
}

std::optional<Error> RelayJson::optionalString(const QJsonObject &json, const QString &key,
                                               std::optional<QString> &out)
{
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull()) {
        out.reset();
        return std::nullopt;
    }
    // Only absence or null means none; a present non-string such as 12 is an error, and out is
    // left as it was.
    if (!value.isString())
        return typeMismatch(key, QStringLiteral("a string"));
    out = value.toString();
    return std::nullopt;
}
