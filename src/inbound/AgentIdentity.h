#pragma once

// The calling agent of one MCP session. Its key is the session id given at "initialize", so every
// per-agent store treats a new session as a new agent.

#include <QString>

struct AgentIdentity
{
    QString apiKey;  // the MCP session id
    QString name;    // clientInfo.name, or "Unknown Client"
    QString version; // clientInfo.version, or "0.0.0"

    bool operator==(const AgentIdentity &other) const = default;
};
