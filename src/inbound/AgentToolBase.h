#pragma once

// Common ground of the ten agent tools: the fixed name, description, schema and sensitivity that the
// first four tool operations return, and the small helpers their relay messages share.

#include "inbound/OlvaraMCPTool.h"
#include "inbound/RelaySender.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class AgentToolBase : public OlvaraMCPTool
{
public:
    QString name() const override { return m_name; }
    QString description() const override { return m_description; }
    JSONValue inputSchema() const override { return m_inputSchema; }
    bool isSensitive() const override { return m_sensitive; }

    // "chat.olvara.bridge.inbound-mcp.silence-all", false when absent.
    static bool silenceAll();
    // A fresh upper-case UUID with hyphens, for "message_id", "request_id" and "artifact_id".
    static QString newId();
    // ISO 8601, UTC, whole seconds, "Z".
    static QString timestamp(const QDateTime &when);
    // One schema property: {"type": type, "description": description} (no description when empty).
    static QJsonObject property(const char *type, const QString &description = {});
    // {"type": "object", "properties": ..., "required": ...}; no "required" when the list is empty.
    static JSONValue objectSchema(const QJsonObject &properties, const QStringList &required);
    static QString compactJson(const QJsonObject &object);

protected:
    AgentToolBase(QString name, QString description, JSONValue inputSchema, bool sensitive);

    // One text piece, as a successful call (a refusal is still an answer, with isError true).
    static Result<MCPToolCallResponse> answer(const QString &text, bool isError = false)
    {
        return Result<MCPToolCallResponse>::ok(MCPToolCallResponse::text(text, isError));
    }

    // Sends one relay message; when the sender refuses it, answers `done` with `failurePrefix` and the
    // failure (isError true) and returns false.
    static bool sendOrAnswer(const RelaySender &sender, const QJsonObject &message,
                             const QString &failurePrefix, const Completion &done);

private:
    QString m_name;
    QString m_description;
    JSONValue m_inputSchema;
    bool m_sensitive;
};
