#pragma once

// What the MCP client backends (stdio and HTTP) share: the client message records, the session
// set-up values, the choice of the chat tool and the reading of a chat tool's result.

#include "core/AgentBackend.h"
#include "net/JSONRPC.h"

#include <optional>

struct MCPClientCapabilities
{
    // Encodes as {}; decoding accepts any JSON value.
    QJsonObject toJson() const { return {}; }
    bool operator==(const MCPClientCapabilities &) const = default;
};

struct MCPClientInfo
{
    QString name;
    QString version;

    QJsonObject toJson() const;
    static Result<MCPClientInfo> fromJson(const QJsonValue &json, const QStringList &path = {});
    bool operator==(const MCPClientInfo &) const = default;
};

struct MCPInitializeParams
{
    QString protocolVersion;
    MCPClientCapabilities capabilities;
    MCPClientInfo clientInfo;

    QJsonObject toJson() const;
    static Result<MCPInitializeParams> fromJson(const QJsonValue &json);
    bool operator==(const MCPInitializeParams &) const = default;
};

struct MCPTool
{
    QString name;
    std::optional<QString> description;
    std::optional<JSONValue> inputSchema;

    QJsonObject toJson() const;
    static Result<MCPTool> fromJson(const QJsonValue &json, const QStringList &path = {});
    bool operator==(const MCPTool &) const = default;
};

struct MCPToolsListResult
{
    QList<MCPTool> tools;

    static Result<MCPToolsListResult> fromJson(const QJsonValue &json);
};

struct MCPToolCallParams
{
    QString name;
    std::optional<JSONValue> arguments;

    QJsonObject toJson() const;
    static Result<MCPToolCallParams> fromJson(const QJsonValue &json);
};

struct MCPContent
{
    QString type;
    std::optional<QString> text;

    static Result<MCPContent> fromJson(const QJsonValue &json, const QStringList &path = {});
};

struct MCPToolCallResult
{
    QList<MCPContent> content;
    std::optional<bool> isError;

    static Result<MCPToolCallResult> fromJson(const QJsonValue &json);
    // The text of every item that has one, in order, joined with nothing between.
    QString joinedText() const;
};

class MCPClientMessages
{
public:
    static QString protocolVersion() { return QStringLiteral("2025-03-26"); }
    static QString clientName() { return QStringLiteral("olvara-bridge"); }
    static QString clientVersion() { return QStringLiteral("1.0"); }
    static QStringList preferredChatToolNames();

    static MCPInitializeParams initializeParams();
    // {"name": tool, "arguments": {"messages": [{"role", "content"}...]}}
    static MCPToolCallParams chatCallParams(const QString &tool, const ChatRequest &request);
    // The record's JSON form as the request's params.
    static JSONValue toJSONValue(const QJsonObject &record);

    // Preferred names first (in list order, case-insensitively), then a lone tool, else
    // BackendError::invalidResponse("No chat-capable tool found. Available: ...").
    static Result<QString> selectChatTool(const QList<MCPTool> &tools);
    // The chat tool from a "tools/list" response: a missing or unreadable result fails with
    // BackendError::invalidResponse(undecodableText), else selectChatTool() decides.
    static Result<QString> chatToolFromToolsList(const JSONRPCResponse &response,
                                                 const QString &undecodableText);
    // The chat tool as the log names it: the server chose its name.
    static QString loggableChatTool(const std::optional<QString> &tool);

    // A JSON-RPC request with the given id; params left out when absent.
    static JSONRPCRequest request(qint64 id, const QString &method, const std::optional<JSONValue> &params);
    static JSONRPCNotification initializedNotification();
};
