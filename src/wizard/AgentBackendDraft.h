#pragma once
// One agent backend chosen in the setup wizard's agent step, before it is built, registered and
// stored: the local OpenClaw gateway, an OpenAI-compatible server, or an MCP server (child process
// or HTTP). Only the fields of `kind` are meaningful.

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

struct AgentBackendDraft
{
    enum class Kind { openclaw, openAICompatible, mcpStdio, mcpHTTP };

    Kind kind = Kind::openclaw;
    QUrl url;                     // openclaw: endpoint; openAICompatible: base URL; mcpHTTP: endpoint
    std::optional<QString> token; // openclaw: gateway token; others: API key
    QString model;                // openAICompatible
    QString command;              // mcpStdio
    QStringList arguments;        // mcpStdio
    QString displayName;

    static AgentBackendDraft openclaw(const QUrl &endpoint, const std::optional<QString> &token,
                                      const QString &displayName);
    static AgentBackendDraft openAICompatible(const QUrl &baseURL, const std::optional<QString> &apiKey,
                                              const QString &model, const QString &displayName);
    static AgentBackendDraft mcpStdio(const QString &command, const QStringList &arguments,
                                      const QString &displayName);
    static AgentBackendDraft mcpHTTP(const QUrl &endpoint, const std::optional<QString> &apiKey,
                                     const QString &displayName);

    std::optional<QString> apiKey() const { return token; }

    bool operator==(const AgentBackendDraft &) const = default;
};
