#pragma once

// The server side of MCP over JSON-RPC 2.0: "initialize", "tools/list", "tools/call" (with the tool,
// session, silence and permission checks, in that order) and swallowed notifications; everything
// else is answered with a JSON-RPC error. Keeps no state between messages but
// the count of its info lines. Main thread only.

#include "inbound/MCPDispatcherProtocol.h"
#include "inbound/OlvaraMCPTool.h"
#include "inbound/QuietLog.h"
#include "net/JSONRPC.h"
#include "platform/StoredNames.h"

#include <QJsonObject>
#include <QList>

#include <chrono>

class AgentPermissionStore;
class MCPToolRegistry;
class Settings;

class OlvaraMCPDispatcher : public MCPDispatcherProtocol
{
public:
    static constexpr const char *protocolVersion = "2025-03-26";
    // The most of a client's name and version (UTF-16 units) that its session keeps.
    static constexpr qsizetype maxClientInfoLength = 256;

    // `settings` nullptr: Settings::shared() at each call. Registry and store must outlive every call.
    OlvaraMCPDispatcher(MCPToolRegistry &registry, AgentPermissionStore &permissions,
                        Settings *settings = nullptr);

    // "tools/call" params: the tool's name and its arguments (null when absent).
    struct ToolCall
    {
        QString name;
        JSONValue arguments;
    };

    void handle(const QByteArray &body, std::shared_ptr<MCPSession> session, Completion done,
                std::shared_ptr<CallCancellation> cancellation = nullptr) override;

    // Any keyed client can initialise as often as it likes: at most QuietLog::infoBurst of its info
    // lines in this time, the rest counted.
    std::chrono::milliseconds initializeLogInterval{60000};

    // One descriptor per registered tool, sorted by name.
    QList<OlvaraToolDescriptor> toolDescriptors() const;

    // Compact JSON replies; "id" is echoed exactly as received (string or integer).
    static QByteArray makeResult(const std::optional<JSONRPCId> &id, const QJsonObject &result);
    static QByteArray makeError(const std::optional<JSONRPCId> &id, qint64 code, const QString &message);

private:
    QByteArray handleInitialize(const std::optional<JSONRPCId> &id, const QJsonValue &params,
                                MCPSession &session) const;
    QByteArray handleToolsList(const std::optional<JSONRPCId> &id) const;
    // `call` none: the params were unreadable.
    void handleToolsCall(const std::optional<JSONRPCId> &id, const std::optional<ToolCall> &call,
                         const MCPSession &session, Completion done,
                         std::shared_ptr<CallCancellation> cancellation) const;

    // The "tools/list" result as JSON text, built once per change of the tool list (tools never
    // change their name, description or schema).
    const QByteArray &toolsListResult() const;

    MCPToolRegistry *m_registry;
    AgentPermissionStore *m_permissions;
    Settings *m_settings;
    mutable QByteArray m_toolsListResult;
    mutable std::optional<quint64> m_toolsGeneration;
    mutable QuietLog m_initializeLog{QtInfoMsg, QuietLog::infoBurst};
};
