#pragma once

// Strict readers shared by the relay records: a required key must be a string, an optional one may
// be missing or null. Failures are decoding errors (domain "DecodingError") that name the key.

#include "platform/Error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

class RelayJson
{
public:
    enum DecodingKind { DataCorrupted = 1, KeyNotFound, TypeMismatch };
    static inline const QString decodingDomain = QStringLiteral("DecodingError");

    static Error dataCorrupted(const QString &detail);
    static Error keyNotFound(const QString &key);
    static Error typeMismatch(const QString &key, const QString &expected);

    // One JSON object, or a DataCorrupted error.
    static Result<QJsonObject> parseObject(const QByteArray &utf8Json);

    // Each returns the error, or nothing and fills `out`.
    static std::optional<Error> requiredString(const QJsonObject &json, const QString &key, QString &out);
    static std::optional<Error> optionalString(const QJsonObject &json, const QString &key,
                                               std::optional<QString> &out);
};
