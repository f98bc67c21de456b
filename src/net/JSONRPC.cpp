/*
 * Converts the JSON-RPC records (request, response, notification and the error object) and their
 * ids between JSON text, QJsonValue and typed fields. Each fromJson first requires a top-level
 * object, then reads "jsonrpc" as a required string and the other keys in a fixed order, returning
 * the first failure with the path of the key at fault. encode and decode only wrap toJson and
 * fromJson with JSONValue's text writer and parser. Ids compare and hash by kind and, for strings,
 * by their NFC form.
 */
#include "net/JSONRPC.h"

#include <QCborValue>

#include <limits>

// Reading helpers: a missing key fails with key-not-found, a wrong JSON type with type-mismatch,
// and an optional key that is missing or null stays absent.

static Result<QJsonObject> requireObject(const QJsonValue &json, const QStringList &path)
{
    // An empty path marks the top of the document, so an array or scalar record fails here before
    // any key is read.
    if (!json.isObject())
        return Result<QJsonObject>::failure(
            JSONDecodingError::typeMismatch(path, QStringLiteral("Expected to decode an object")));
    return Result<QJsonObject>::ok(json.toObject());
}

static Result<QString> requireString(const QJsonObject &object, const QString &key, const QStringList &path)
{
    // A null value counts as missing, so {"method": null} fails with key-not-found rather than
    // type-mismatch; key-not-found gets the parent path and the key apart, while type-mismatch
    // names the key inside the path.
    if (!object.contains(key) || object.value(key).isNull())
        return Result<QString>::failure(JSONDecodingError::keyNotFound(path, key));
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return Result<QString>::failure(JSONDecodingError::typeMismatch(
            path + QStringList{key}, QStringLiteral("Expected to decode a string")));
    return Result<QString>::ok(value.toString());
}

// Optional keys treat null and absence alike, so an explicit null never reaches the decoders below
// it.
static bool isPresent(const QJsonObject &object, const QString &key)
{
    return object.contains(key) && !object.value(key).isNull();
}

// An integer exactly as written: Qt keeps integers that fit 64 bits as integers, never as doubles.
static std::optional<qint64> exactInteger(const QJsonValue &json)
{
    // isDouble holds for every JSON number; the CBOR form then tells integers apart, so 7 yields 7
    // while 7.5 yields nullopt.
    if (!json.isDouble())
        return std::nullopt;
    const QCborValue cbor = QCborValue::fromJsonValue(json);
    if (!cbor.isInteger())
        return std::nullopt;
    return cbor.toInteger();
}

bool JSONRPCId::operator==(const JSONRPCId &other) const
{
    // Ids of different kinds never match, so the integer 1 and the string "1" are two distinct
    // ids.
    if (m_kind != other.m_kind)
        return false;
    if (m_kind == Int)
        return m_int == other.m_int;
    // Canonically equivalent texts are the same id (and hash alike, below).
    return m_string == other.m_string || m_string.normalized(QString::NormalizationForm_C) ==
                                             other.m_string.normalized(QString::NormalizationForm_C);
}

Result<JSONRPCId> JSONRPCId::fromJson(const QJsonValue &json, const QStringList &path)
{
    // A string id is kept exactly as sent; a number must be an exact integer, so 2.5, true or an
    // object fails with type-mismatch at `path`.
    if (json.isString())
        return Result<JSONRPCId>::ok(JSONRPCId(json.toString()));
    if (const auto integer = exactInteger(json))
        return Result<JSONRPCId>::ok(JSONRPCId(*integer));
    return Result<JSONRPCId>::failure(
        JSONDecodingError::typeMismatch(path, QStringLiteral("Not a string or int")));
}

QJsonValue JSONRPCId::toJson() const
{
    // The stored kind alone picks the JSON type, and a string id goes out in its received
    // spelling, not the NFC form used only for comparing.
    return m_kind == String ? QJsonValue(m_string) : QJsonValue(m_int);
}

QString JSONRPCId::debugText() const
{
    // String ids are quoted in log text so that "7" and 7 read differently.
    return m_kind == String ? QStringLiteral("\"%1\"").arg(m_string) : QString::number(m_int);
}

size_t qHash(const JSONRPCId &id, size_t seed)
{
    // The 0 and 1 tags keep the two kinds apart, and hashing the NFC form keeps qHash in step with
    // operator==, which treats canonically equivalent strings as equal.
    return id.kind() == JSONRPCId::String
               ? qHashMulti(seed, 0, id.stringValue().normalized(QString::NormalizationForm_C))
               : qHashMulti(seed, 1, id.intValue());
}

// ---- JSONRPCError

Result<JSONRPCError> JSONRPCError::fromJson(const QJsonValue &json, const QStringList &path)
{
    // `path` is where this object sits in its record, such as {"error"} from a response, so a bad
    // code there is reported under error then code.
    auto object = requireObject(json, path);
    if (!object.isOk())
        return Result<JSONRPCError>::failure(object.error());
    const QJsonObject o = object.value();
    JSONRPCError error;
    // Presence is checked first so that a missing or null code gives key-not-found, while a string
    // or fractional code gives type-mismatch.
    if (!isPresent(o, QStringLiteral("code")))
        return Result<JSONRPCError>::failure(JSONDecodingError::keyNotFound(path, QStringLiteral("code")));
    const auto code = exactInteger(o.value(QStringLiteral("code")));
    if (!code)
        return Result<JSONRPCError>::failure(
            JSONDecodingError::typeMismatch(path + QStringList{QStringLiteral("code")},
                                            QStringLiteral("Expected to decode a 64-bit integer")));
    error.code = *code;
    auto message = requireString(o, QStringLiteral("message"), path);
    if (!message.isOk())
        return Result<JSONRPCError>::failure(message.error());
    error.message = message.value();
    // data may hold any JSON value; it is decoded only when present and not null, otherwise the
    // field stays unset.
    if (isPresent(o, QStringLiteral("data"))) {
        auto data =
            JSONValue::fromJson(o.value(QStringLiteral("data")), path + QStringList{QStringLiteral("data")});
        if (!data.isOk())
            return Result<JSONRPCError>::failure(data.error());
        error.data = data.value();
    }
    return Result<JSONRPCError>::ok(error);
}

QJsonObject JSONRPCError::toJson() const
{
    // Only the fields that are set are written, so an error decoded without data re-encodes
    // without a data key.
    QJsonObject out{{QStringLiteral("code"), QJsonValue(code)}, {QStringLiteral("message"), message}};
    if (data)
        out.insert(QStringLiteral("data"), data->toJson());
    return out;
}

QByteArray JSONRPCError::encode() const
{
    return JSONValue::writeText(toJson());
}

Result<JSONRPCError> JSONRPCError::decode(const QByteArray &text)
{
    auto parsed = JSONValue::parseText(text);
    if (!parsed.isOk())
        return Result<JSONRPCError>::failure(parsed.error());
    return fromJson(parsed.value());
}

QString JSONRPCError::genericDescription()
{
    return QStringLiteral("The agent server reported an error.");
}

Error JSONRPCError::toError() const
{
    // The 64-bit code is clamped to int range, so 5000000000 becomes 2147483647; the server's own
    // message is dropped and every Error gets the generic description.
    const int clamped = code > std::numeric_limits<int>::max()   ? std::numeric_limits<int>::max()
                        : code < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                                 : static_cast<int>(code);
    return Error{QLatin1String(errorDomain), clamped, genericDescription()};
}

// ---- shared pieces of the records

static Result<QString> readJsonrpc(const QJsonObject &o)
{
    // Only presence and string type are checked, so any version text, such as "1.0", is accepted
    // as it stands.
    return requireString(o, QStringLiteral("jsonrpc"), {});
}

// Returns the decoding failure, if any, and writes `id` only on success; an absent or null id
// leaves it as it was.
static std::optional<Error> readOptionalId(const QJsonObject &o, std::optional<JSONRPCId> &id)
{
    if (!isPresent(o, QStringLiteral("id")))
        return std::nullopt;
    auto decoded = JSONRPCId::fromJson(o.value(QStringLiteral("id")), {QStringLiteral("id")});
    if (!decoded.isOk())
        return decoded.error();
    id = decoded.value();
    return std::nullopt;
}

// Same contract as readOptionalId: `value` is written only when the key is present, not null and
// decodes.
static std::optional<Error> readOptionalValue(const QJsonObject &o, const QString &key,
                                              std::optional<JSONValue> &value)
{
    if (!isPresent(o, key))
        return std::nullopt;
    auto decoded = JSONValue::fromJson(o.value(key), {key});
    if (!decoded.isOk())
        return decoded.error();
    value = decoded.value();
    return std::nullopt;
}

// Shared by the three record decoders; a text that is not valid JSON fails here before fromJson
// runs.
template <class Record> static Result<Record> decodeRecord(const QByteArray &text)
{
    auto parsed = JSONValue::parseText(text);
    if (!parsed.isOk())
        return Result<Record>::failure(parsed.error());
    return Record::fromJson(parsed.value());
}

// ---- JSONRPCRequest

Result<JSONRPCRequest> JSONRPCRequest::fromJson(const QJsonValue &json)
{
    auto object = requireObject(json, {});
    if (!object.isOk())
        return Result<JSONRPCRequest>::failure(object.error());
    const QJsonObject o = object.value();
    JSONRPCRequest request;
    auto jsonrpc = readJsonrpc(o);
    if (!jsonrpc.isOk())
        return Result<JSONRPCRequest>::failure(jsonrpc.error());
    request.jsonrpc = jsonrpc.value();
    // Keys are read as jsonrpc, id, method, params, so a record with several faults reports the
    // first one in that order.
    if (auto failure = readOptionalId(o, request.id))
        return Result<JSONRPCRequest>::failure(*failure);
    auto method = requireString(o, QStringLiteral("method"), {});
    if (!method.isOk())
        return Result<JSONRPCRequest>::failure(method.error());
    request.method = method.value();
    if (auto failure = readOptionalValue(o, QStringLiteral("params"), request.params))
        return Result<JSONRPCRequest>::failure(*failure);
    return Result<JSONRPCRequest>::ok(request);
}

QJsonObject JSONRPCRequest::toJson() const
{
    QJsonObject out{{QStringLiteral("jsonrpc"), jsonrpc}, {QStringLiteral("method"), method}};
    if (id)
        out.insert(QStringLiteral("id"), id->toJson());
    if (params)
        out.insert(QStringLiteral("params"), params->toJson());
    return out;
}

QByteArray JSONRPCRequest::encode() const
{
    return JSONValue::writeText(toJson());
}

Result<JSONRPCRequest> JSONRPCRequest::decode(const QByteArray &text)
{
    return decodeRecord<JSONRPCRequest>(text);
}

// ---- JSONRPCResponse

Result<JSONRPCResponse> JSONRPCResponse::fromJson(const QJsonValue &json)
{
    auto object = requireObject(json, {});
    if (!object.isOk())
        return Result<JSONRPCResponse>::failure(object.error());
    const QJsonObject o = object.value();
    JSONRPCResponse response;
    auto jsonrpc = readJsonrpc(o);
    if (!jsonrpc.isOk())
        return Result<JSONRPCResponse>::failure(jsonrpc.error());
    response.jsonrpc = jsonrpc.value();
    if (auto failure = readOptionalId(o, response.id))
        return Result<JSONRPCResponse>::failure(*failure);
    // result and error are decoded independently: a response carrying both, or neither, is
    // accepted as it is.
    if (auto failure = readOptionalValue(o, QStringLiteral("result"), response.result))
        return Result<JSONRPCResponse>::failure(*failure);
    if (isPresent(o, QStringLiteral("error"))) {
        // The error object is decoded with path {"error"}, so its inner failures name that key
        // first.
        auto error = JSONRPCError::fromJson(o.value(QStringLiteral("error")), {QStringLiteral("error")});
        if (!error.isOk())
            return Result<JSONRPCResponse>::failure(error.error());
        response.error = error.value();
    }
    return Result<JSONRPCResponse>::ok(response);
}

// Keys whose fields are unset are left out, so an input key that held null does not come back on
// re-encoding.
QJsonObject JSONRPCResponse::toJson() const
{
    QJsonObject out{{QStringLiteral("jsonrpc"), jsonrpc}};
    if (id)
        out.insert(QStringLiteral("id"), id->toJson());
    if (result)
        out.insert(QStringLiteral("result"), result->toJson());
    if (error)
        out.insert(QStringLiteral("error"), error->toJson());
    return out;
}

QByteArray JSONRPCResponse::encode() const
{
    return JSONValue::writeText(toJson());
}

Result<JSONRPCResponse> JSONRPCResponse::decode(const QByteArray &text)
{
    return decodeRecord<JSONRPCResponse>(text);
}

// ---- JSONRPCNotification

Result<JSONRPCNotification> JSONRPCNotification::fromJson(const QJsonValue &json)
{
    // No id key is read here, so a notification decoded from text that carried an id loses it.
    auto object = requireObject(json, {});
    if (!object.isOk())
        return Result<JSONRPCNotification>::failure(object.error());
    const QJsonObject o = object.value();
    JSONRPCNotification notification;
    auto jsonrpc = readJsonrpc(o);
    if (!jsonrpc.isOk())
        return Result<JSONRPCNotification>::failure(jsonrpc.error());
    notification.jsonrpc = jsonrpc.value();
    auto method = requireString(o, QStringLiteral("method"), {});
    if (!method.isOk())
        return Result<JSONRPCNotification>::failure(method.error());
    notification.method = method.value();
    if (auto failure = readOptionalValue(o, QStringLiteral("params"), notification.params))
        return Result<JSONRPCNotification>::failure(*failure);
    return Result<JSONRPCNotification>::ok(notification);
}

// Written in the same shape as a request without its id: jsonrpc, method and params only when set.
QJsonObject JSONRPCNotification::toJson() const
{
    QJsonObject out{{QStringLiteral("jsonrpc"), jsonrpc}, {QStringLiteral("method"), method}};
    if (params)
        out.insert(QStringLiteral("params"), params->toJson());
    return out;
}

QByteArray JSONRPCNotification::encode() const
{
    return JSONValue::writeText(toJson());
}

Result<JSONRPCNotification> JSONRPCNotification::decode(const QByteArray &text)
{
    return decodeRecord<JSONRPCNotification>(text);
}
