#pragma once

// JSON-RPC 2.0 request id and the four message records, with exact encode/decode (ids and error
// codes are 64-bit integers kept exactly, never passed through a double).

#include "net/JSONValue.h"

#include <QHash>
#include <QJsonObject>

#include <optional>

class JSONRPCId
{
public:
    // Case order is fixed: string, int.
    enum Kind { String = 0, Int = 1 };

    JSONRPCId() : JSONRPCId(qint64(0)) {}
    explicit JSONRPCId(const QString &s) : m_kind(String), m_string(s) {}
    explicit JSONRPCId(qint64 i) : m_kind(Int), m_int(i) {}
    static JSONRPCId fromString(const QString &s) { return JSONRPCId(s); }

    Kind kind() const { return m_kind; }
    QString stringValue() const { return m_string; }
    qint64 intValue() const { return m_int; }

    // "1" and 1 are different ids.
    bool operator==(const JSONRPCId &other) const;
    bool operator!=(const JSONRPCId &other) const { return !(*this == other); }

    // A string, or an integer that fits 64 bits; else "Not a string or int" (type mismatch).
    static Result<JSONRPCId> fromJson(const QJsonValue &json, const QStringList &path = {});
    QJsonValue toJson() const;
    QString debugText() const; // for logs: the string quoted, or the number

private:
    Kind m_kind;
    QString m_string;
    qint64 m_int = 0;
};

size_t qHash(const JSONRPCId &id, size_t seed = 0);

// Also the error value that the MCP backends fail with: domain "JSONRPCError", code the JSON-RPC
// code clamped into int, message a generic text that holds neither the code nor the server's message.
struct JSONRPCError
{
    qint64 code = 0;
    QString message;
    std::optional<JSONValue> data;

    bool operator==(const JSONRPCError &other) const = default;

    static Result<JSONRPCError> fromJson(const QJsonValue &json, const QStringList &path = {});
    QJsonObject toJson() const;
    QByteArray encode() const;
    static Result<JSONRPCError> decode(const QByteArray &text);

    static constexpr const char *errorDomain = "JSONRPCError";
    static QString genericDescription(); // what the person sees for a thrown JSON-RPC error
    Error toError() const;
    static bool isJSONRPCError(const Error &error) { return error.domain == QLatin1String(errorDomain); }
};

struct JSONRPCRequest
{
    QString jsonrpc = QStringLiteral("2.0");
    std::optional<JSONRPCId> id;
    QString method;
    std::optional<JSONValue> params;

    bool operator==(const JSONRPCRequest &other) const = default;

    static Result<JSONRPCRequest> fromJson(const QJsonValue &json);
    QJsonObject toJson() const;
    QByteArray encode() const;
    static Result<JSONRPCRequest> decode(const QByteArray &text);
};

struct JSONRPCResponse
{
    QString jsonrpc = QStringLiteral("2.0");
    std::optional<JSONRPCId> id;
    std::optional<JSONValue> result;
    std::optional<JSONRPCError> error;

    bool operator==(const JSONRPCResponse &other) const = default;

    static Result<JSONRPCResponse> fromJson(const QJsonValue &json);
    QJsonObject toJson() const;
    QByteArray encode() const;
    static Result<JSONRPCResponse> decode(const QByteArray &text);
};

struct JSONRPCNotification
{
    QString jsonrpc = QStringLiteral("2.0");
    QString method;
    std::optional<JSONValue> params;

    bool operator==(const JSONRPCNotification &other) const = default;

    static Result<JSONRPCNotification> fromJson(const QJsonValue &json);
    QJsonObject toJson() const;
    QByteArray encode() const;
    static Result<JSONRPCNotification> decode(const QByteArray &text);
};
