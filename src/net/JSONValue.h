#pragma once

// The one generic JSON value of the system (tool arguments, schemas, JSON-RPC params and results),
// with exact encode/decode and conversion to the plain trees of Qt's JSON serializer.

#include "platform/Error.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <variant>

// Decoding failures: the path of keys to the bad value and a debug text. Domain "JSONDecodingError".
class JSONDecodingError
{
public:
    enum Kind { DataCorrupted, TypeMismatch, KeyNotFound };

    // message = debugText, followed by " (at a.b.c)" when the path is not empty
    static Error make(Kind kind, const QStringList &path, const QString &debugText);
    static Error dataCorrupted(const QStringList &path, const QString &debugText);
    static Error typeMismatch(const QStringList &path, const QString &debugText);
    static Error keyNotFound(const QStringList &path, const QString &key);
};

class JSONValue
{
public:
    // Case order is fixed: bool, number, string, array, object, null.
    enum Kind { Bool = 0, Number = 1, String = 2, Array = 3, Object = 4, Null = 5 };
    using ArrayType = QList<JSONValue>;
    using ObjectType = QMap<QString, JSONValue>;

    JSONValue(); // null
    static JSONValue null() { return JSONValue(); }
    static JSONValue boolean(bool b);
    static JSONValue number(double d);
    static JSONValue string(const QString &s);
    static JSONValue array(const ArrayType &elements);
    static JSONValue object(const ObjectType &members);

    Kind kind() const { return static_cast<Kind>(m_data.index()); }
    bool isNull() const { return kind() == Null; }

    // Payloads; each asserts nothing and answers a neutral value for another case.
    bool boolValue() const;
    double numberValue() const;
    QString stringValue() const;
    ObjectType objectValue() const;

    bool operator==(const JSONValue &other) const;
    bool operator!=(const JSONValue &other) const { return !(*this == other); }

    // Decoding: JSON null, bool, number (nearest double), string, array, object; nothing else.
    static Result<JSONValue> fromJson(const QJsonValue &json, const QStringList &path = {});
    static Result<JSONValue> decode(const QByteArray &jsonText); // any JSON text, scalars included
    QJsonValue toJson() const;
    QByteArray encode() const; // compact JSON text

    // The plain object tree (as QVariant: bool, double, QString, QVariantList, QVariantMap, and
    // QVariant::fromValue(nullptr) for null, so that a null member stays a present key).
    QVariant anyValue() const;
    static JSONValue fromVariant(const QVariant &value);

    // JSON text of any value, scalars included (Qt's document parser refuses top-level scalars).
    // Integers that fit 64 bits stay exact in the QJsonValue.
    static Result<QJsonValue> parseText(const QByteArray &text);
    static QByteArray writeText(const QJsonValue &value);

private:
    using Data = std::variant<bool, double, QString, std::shared_ptr<const ArrayType>,
                              std::shared_ptr<const ObjectType>, std::monostate>;
    explicit JSONValue(Data data) : m_data(std::move(data)) {}
    Data m_data;
};
