#pragma once

// The one description of an agent backend the person chose: its kind and that kind's fields. The
// framework detection suggests one, the wizard and the add-backend form hand one on, the store keeps a
// list of them, and each builds its backend. A new kind is a new alternative here and its own class.

#include "backends/MCPHTTPBackend.h"
#include "backends/MCPStdioBackend.h"
#include "backends/OpenAICompatibleBackend.h"

#include <QJsonObject>
#include <QUrl>

#include <optional>
#include <variant>

// The local OpenClaw gateway. Its token is stored in the secret store, never in the stored entry.
struct OpenClawBackendConfig
{
    QUrl endpoint;
    std::optional<QString> token;
    QString displayName;

    bool operator==(const OpenClawBackendConfig &other) const = default;
};

class BackendConfig
{
public:
    // The alternatives of `fields`, in this order (also the order of the stored case names).
    enum Kind { OpenClaw = 0, OpenAICompatible = 1, MCPStdio = 2, MCPHTTP = 3 };
    using Fields = std::variant<OpenClawBackendConfig, OpenAICompatibleBackend::Config,
                                MCPStdioBackend::Config, MCPHTTPBackend::Config>;

    Fields fields;

    static BackendConfig openclaw(const QUrl &endpoint, const QString &displayName);
    static BackendConfig openclaw(const QUrl &endpoint, const std::optional<QString> &token,
                                  const QString &displayName);
    static BackendConfig openAICompatible(const OpenAICompatibleBackend::Config &config);
    static BackendConfig openAICompatible(const QUrl &baseURL, const std::optional<QString> &apiKey,
                                          const QString &model, const QString &displayName);
    static BackendConfig mcpStdio(const MCPStdioBackend::Config &config);
    static BackendConfig mcpStdio(const QString &command, const QStringList &arguments,
                                  const QString &displayName);
    static BackendConfig mcpHTTP(const MCPHTTPBackend::Config &config);
    static BackendConfig mcpHTTP(const QUrl &endpoint, const std::optional<QString> &apiKey,
                                 const QString &displayName);

    bool operator==(const BackendConfig &other) const = default;

    Kind kind() const { return static_cast<Kind>(fields.index()); }
    template <typename T> const T *as() const { return std::get_if<T>(&fields); }

    // The id its backend has ("openclaw", "openai-compat:…", "mcp-stdio:…", "mcp-http:…").
    QString backendId() const;
    QString displayName() const;
    void setDisplayName(const QString &name);
    // The address it is reached at: gateway, base URL or endpoint; empty for a child process.
    QUrl url() const;
    // Only the OpenAI-compatible and MCP HTTP kinds carry an API key.
    bool carriesAPIKey() const { return kind() == OpenAICompatible || kind() == MCPHTTP; }
    std::optional<QString> apiKey() const;
    void setAPIKey(const std::optional<QString> &key);

    // {"<case>": {...}}; the API key only when asked for, the gateway token never.
    QJsonObject toJson(bool includeAPIKey) const;
    // Exactly one known member, else "Invalid number of keys found, expected one.".
    static Result<BackendConfig> fromJson(const QJsonValue &json);
    // A new backend for the entry. An OpenClaw entry gets a client of its own with the entry's token,
    // or the stored one when the entry has none.
    AgentBackendPtr makeBackend() const;
};
