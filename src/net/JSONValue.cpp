/*
 * Implements the decoding errors and the generic JSON value. A JSONValue is a variant whose index
 * is its Kind, so the factories place each payload by Kind index and the accessors read it back,
 * answering a neutral value for any other kind. fromJson walks a QJsonValue recursively and
 * extends the key path as it goes, so that an error names where it happened; toJson and anyValue
 * walk the tree the other way. decode and encode go through parseText and writeText, which wrap
 * scalars in an array because a QJsonDocument holds only an array or an object.
 */
#include "net/JSONValue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// Builds the message from the path, for example path {"params", "id"} and text "Not a string or
// int" give "Not a string or int (at params.id)"; the Kind becomes the error code.
Error JSONDecodingError::make(Kind kind, const QStringList &path, const QString &debugText)
{
    QString message = debugText;
    if (!path.isEmpty())
        message += QStringLiteral(" (at %1)").arg(path.join(QLatin1Char('.')));
    return Error{QStringLiteral("JSONDecodingError"), kind, message};
}

Error JSONDecodingError::dataCorrupted(const QStringList &path, const QString &debugText)
{
    return make(DataCorrupted, path, debugText);
}

Error JSONDecodingError::typeMismatch(const QStringList &path, const QString &debugText)
{
    return make(TypeMismatch, path, debugText);
}

Error JSONDecodingError::keyNotFound(const QStringList &path, const QString &key)
{
    return make(KeyNotFound, path, QStringLiteral("No value associated with key \"%1\"").arg(key));
}

JSONValue::JSONValue() : m_data(std::monostate{}) {}

// std::in_place_index picks the alternative by its Kind number, so a bool is never converted into
// the double alternative or the other way round.
JSONValue JSONValue::boolean(bool b)
{
    return JSONValue(Data(std::in_place_index<Bool>, b));
}

JSONValue JSONValue::number(double d)
{
    return JSONValue(Data(std::in_place_index<Number>, d));
}

JSONValue JSONValue::string(const QString &s)
{
    return JSONValue(Data(std::in_place_index<String>, s));
}

// Arrays and objects are held through shared pointers to const data, so copies of a JSONValue
// share one tree and nothing can change it in place.
JSONValue JSONValue::array(const ArrayType &elements)
{
    return JSONValue(Data(std::in_place_index<Array>, std::make_shared<const ArrayType>(elements)));
}

JSONValue JSONValue::object(const ObjectType &members)
{
    return JSONValue(Data(std::in_place_index<Object>, std::make_shared<const ObjectType>(members)));
}

bool JSONValue::boolValue() const
{
    return kind() == Bool ? std::get<Bool>(m_data) : false;
}

double JSONValue::numberValue() const
{
    return kind() == Number ? std::get<Number>(m_data) : 0.0;
}

QString JSONValue::stringValue() const
{
    return kind() == String ? std::get<String>(m_data) : QString();
}

// Returns a copy of the map; an empty map stands for both a non-object and an empty object.
JSONValue::ObjectType JSONValue::objectValue() const
{
    return kind() == Object ? *std::get<Object>(m_data) : ObjectType();
}

// Kinds are compared first, so number 1 and string "1" are unequal; arrays compare element by
// element through this same operator, so the rule for strings also holds inside nested values.
bool JSONValue::operator==(const JSONValue &other) const
{
    if (kind() != other.kind())
        return false;
    switch (kind()) {
    case Bool:
        return boolValue() == other.boolValue();
    case Number:
        return numberValue() == other.numberValue();
    case String:
        // Canonically equivalent texts (composed or decomposed accents) are equal.
        return stringValue() == other.stringValue() ||
               stringValue().normalized(QString::NormalizationForm_C) ==
                   other.stringValue().normalized(QString::NormalizationForm_C);
    case Array:
        return *std::get<Array>(m_data) == *std::get<Array>(other.m_data);
    case Object:
        // QMap compares keys and values regardless of insertion order.
        return *std::get<Object>(m_data) == *std::get<Object>(other.m_data);
    case Null:
        return true;
    }
    return false;
}

// The first element or member that fails to decode ends the whole decode with its error; array
// indexes enter the path as text, so a bad third element of "params" reports "params.2".
Result<JSONValue> JSONValue::fromJson(const QJsonValue &json, const QStringList &path)
{
    switch (json.type()) {
    case QJsonValue::Null:
        return Result<JSONValue>::ok(JSONValue());
    case QJsonValue::Bool:
        return Result<JSONValue>::ok(boolean(json.toBool()));
    case QJsonValue::Double:
        return Result<JSONValue>::ok(number(json.toDouble()));
    case QJsonValue::String:
        return Result<JSONValue>::ok(string(json.toString()));
    case QJsonValue::Array: {
        const QJsonArray source = json.toArray();
        ArrayType elements;
        elements.reserve(source.size());
        for (qsizetype i = 0; i < source.size(); ++i) {
            auto element = fromJson(source.at(i), path + QStringList{QString::number(i)});
            if (!element.isOk())
                return element;
            elements.append(element.value());
        }
        return Result<JSONValue>::ok(array(elements));
    }
    case QJsonValue::Object: {
        const QJsonObject source = json.toObject();
        ObjectType members;
        for (auto it = source.begin(); it != source.end(); ++it) {
            auto member = fromJson(it.value(), path + QStringList{it.key()});
            if (!member.isOk())
                return member;
            // ObjectType is a QMap, so members are kept sorted by key, and toJson writes them back
            // in that order.
            members.insert(it.key(), member.value());
        }
        return Result<JSONValue>::ok(object(members));
    }
    // Undefined is what Qt returns for a missing key or an out-of-range index; it is refused here
    // rather than read as null.
    case QJsonValue::Undefined:
        break;
    }
    return Result<JSONValue>::failure(
        JSONDecodingError::dataCorrupted(path, QStringLiteral("Unsupported JSON type")));
}

Result<JSONValue> JSONValue::decode(const QByteArray &jsonText)
{
    auto parsed = parseText(jsonText);
    if (!parsed.isOk())
        return Result<JSONValue>::failure(parsed.error());
    return fromJson(parsed.value());
}

QJsonValue JSONValue::toJson() const
{
    switch (kind()) {
    case Bool:
        return QJsonValue(boolValue());
    case Number:
        return QJsonValue(numberValue());
    case String:
        return QJsonValue(stringValue());
    case Array: {
        QJsonArray out;
        for (const JSONValue &element : *std::get<Array>(m_data))
            out.append(element.toJson());
        return out;
    }
    case Object: {
        QJsonObject out;
        const ObjectType &members = *std::get<Object>(m_data);
        for (auto it = members.begin(); it != members.end(); ++it)
            out.insert(it.key(), it.value().toJson());
        return out;
    }
    case Null:
        break;
    }
    return QJsonValue(QJsonValue::Null);
}

QByteArray JSONValue::encode() const
{
    return writeText(toJson());
}

QVariant JSONValue::anyValue() const
{
    switch (kind()) {
    case Bool:
        return QVariant(boolValue());
    case Number:
        return QVariant(numberValue());
    case String:
        return QVariant(stringValue());
    case Array: {
        QVariantList out;
        for (const JSONValue &element : *std::get<Array>(m_data))
            out.append(element.anyValue());
        return out;
    }
    case Object: {
        QVariantMap out;
        const ObjectType &members = *std::get<Object>(m_data);
        for (auto it = members.begin(); it != members.end(); ++it)
            out.insert(it.key(), it.value().anyValue());
        return out;
    }
    case Null:
        break;
    }
    return QVariant::fromValue(nullptr);
}

// A variant that yields no decodable value becomes null instead of failing, so callers always get
// a JSONValue.
JSONValue JSONValue::fromVariant(const QVariant &value)
{
    // QJsonValue::fromVariant knows every variant type the serializer accepts.
    auto converted = fromJson(QJsonValue::fromVariant(value));
    return converted.isOk() ? converted.value() : JSONValue();
}

// Example: text "5" becomes "[5]", which parses to an array of one element, and that element is
// returned; "5 6" and "1,2" also become arrays, but not of one element, and empty text gives "[]",
// so each of these fails.
Result<QJsonValue> JSONValue::parseText(const QByteArray &text)
{
    // Wrapping in an array lets scalars through; a trailing second value still fails the parse.
    QByteArray wrapped;
    wrapped.reserve(text.size() + 2);
    wrapped.append('[').append(text).append(']');
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        const QString reason = parseError.error != QJsonParseError::NoError
                                   ? parseError.errorString()
                                   : QStringLiteral("not one JSON value");
        return Result<QJsonValue>::failure(JSONDecodingError::dataCorrupted(
            {}, QStringLiteral("The given data was not valid JSON: %1").arg(reason)));
    }
    return Result<QJsonValue>::ok(document.array().at(0));
}

// Example for a scalar: the string "a" is written as ["a"] and the outer brackets are cut off,
// which leaves "a" with its quotes; objects and arrays are written directly.
QByteArray JSONValue::writeText(const QJsonValue &value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}
