#pragma once

// What one inbound tool call answers: text pieces in order, and whether the tool reports a failure
// of its own (a tool's own failure is still a JSON-RPC result, not a JSON-RPC error).

#include <QList>
#include <QString>

struct MCPToolCallResponse
{
    // One piece of the answer; the only kind is text.
    struct Content
    {
        QString text;
        bool operator==(const Content &other) const = default;
    };

    QList<Content> content;
    bool isError = false;

    bool operator==(const MCPToolCallResponse &other) const = default;

    // The common shape: one text piece.
    static MCPToolCallResponse text(const QString &text, bool isError = false)
    {
        return MCPToolCallResponse{{Content{text}}, isError};
    }
};
