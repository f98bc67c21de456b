#pragma once

// The interface every inbound agent tool implements, and the descriptor that "tools/list" publishes.
// Tools live on the main thread and are held as std::shared_ptr<OlvaraMCPTool>.

#include "inbound/AgentIdentity.h"
#include "inbound/MCPToolCallResponse.h"
#include "net/JSONValue.h"
#include "platform/Error.h"

#include <functional>

class OlvaraMCPTool
{
public:
    // Runs exactly once, on the main thread; it may run before call() returns. A failure becomes the
    // JSON-RPC error "Tool execution failed: <description>"; refusals the tool reports itself are
    // results with isError true.
    using Completion = std::function<void(Result<MCPToolCallResponse>)>;

    virtual ~OlvaraMCPTool() = default;

    virtual QString name() const = 0; // "olvara.<word>", the registry key
    virtual QString description() const = 0;
    virtual JSONValue inputSchema() const = 0; // advertised only, never enforced
    virtual bool isSensitive() const = 0;      // silence setting and permissions apply

    // `arguments` is the "arguments" member of the call, JSON null when absent.
    virtual void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) = 0;
};

// One entry of the "tools/list" result.
struct OlvaraToolDescriptor
{
    QString name;
    QString description;
    JSONValue inputSchema;

    bool operator==(const OlvaraToolDescriptor &other) const = default;
};
