#pragma once

// One MCP session of the inbound endpoint, named by the "Mcp-Session-Id" header. Its id is also the
// key of its agent, so it is a credential: logs carry no more than its first 8 characters.

#include "inbound/AgentIdentity.h"

#include <QDateTime>
#include <QString>

#include <optional>

struct MCPSession
{
    QString sessionId; // 32 lower-case hex characters
    QDateTime createdAt;
    QDateTime lastSeenAt;
    std::optional<AgentIdentity> authenticatedAgent; // set by "initialize"
    qint64 nextEventId = 0;                          // kept for the event channel, which is not offered

    // A fresh session with a random id, made now.
    static MCPSession create();
    // The part of an id that may appear in a log line.
    static QString loggable(const QString &sessionId) { return sessionId.left(8); }
};
