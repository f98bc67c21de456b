#pragma once

// The two requests agents send most, "tools/list" and "tools/call", read straight from their bytes
// when the text keeps to plain JSON: printable ASCII and no escapes. The whole text is checked as
// JSON; anything outside that plain form, or any doubt (a repeated member, a number id that is not a
// plain integer, a number the parser would refuse or a long one), is left to the full parser, so that
// the two readings never disagree.

#include "net/JSONRPC.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

struct MCPScannedRequest
{
    std::optional<JSONRPCId> id; // absent or null: none
    bool isToolsCall = false;    // else "tools/list"
    QString toolName;            // "tools/call": params.name
    QByteArrayView
        arguments; // "tools/call": params.arguments' JSON text, within the body; empty when absent or null
};

std::optional<MCPScannedRequest> scanMCPRequest(QByteArrayView body);
