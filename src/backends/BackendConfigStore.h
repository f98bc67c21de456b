#pragma once

// The agent backends the person configured, kept in the settings so that they come back at every
// start; their API keys live in the secret store beside them. Main thread only.

#include "backends/MCPHTTPBackend.h"
#include "backends/MCPStdioBackend.h"
#include "backends/OpenAICompatibleBackend.h"

#include <QJsonArray>
#include <QUrl>

class BackendConfigStore
{
public:
    // One configured backend: four cases, in this order.
    struct StoredConfig
    {
        enum Kind { OpenClaw = 0, OpenAICompatible = 1, MCPStdio = 2, MCPHTTP = 3 };
        Kind kind = OpenClaw;
        QUrl endpoint;       // openclaw: the gateway (its token is not part of the entry)
        QString displayName; // openclaw
        OpenAICompatibleBackend::Config openAICompatibleConfig;
        MCPStdioBackend::Config mcpStdioConfig;
        MCPHTTPBackend::Config mcpHTTPConfig;

        static StoredConfig openclaw(const QUrl &endpoint, const QString &displayName);
        static StoredConfig openAICompatible(const OpenAICompatibleBackend::Config &config);
        static StoredConfig mcpStdio(const MCPStdioBackend::Config &config);
        static StoredConfig mcpHTTP(const MCPHTTPBackend::Config &config);

        bool operator==(const StoredConfig &other) const;
        // The id its backend has ("openclaw", "openai-compat:…", "mcp-stdio:…", "mcp-http:…").
        QString backendId() const;
        // Only the OpenAI-compatible and MCP HTTP cases carry a key.
        bool carriesAPIKey() const { return kind == OpenAICompatible || kind == MCPHTTP; }
        std::optional<QString> apiKey() const;
        void setAPIKey(const std::optional<QString> &key);

        // {"<case>": {...}}; the API key only when asked for.
        QJsonObject toJson(bool includeAPIKey) const;
        // Exactly one known member, else "Invalid number of keys found, expected one.".
        static Result<StoredConfig> fromJson(const QJsonValue &json);
        // A new backend for the entry; an openclaw entry gets an OpenClawClient of its own.
        AgentBackendPtr makeBackend() const;
    };

    static BackendConfigStore &shared();
    // Loads the stored list at once (tests make their own stores).
    BackendConfigStore();

    static QString key() { return QStringLiteral("chat.olvara.bridge.backend-configs.v1"); }
    // Where an unreadable stored list is kept before the first save replaces it.
    static QString unreadableKey() { return key() + QStringLiteral(".unreadable"); }
    static QString apiKeyKeychainKey(const QString &backendId)
    {
        return QStringLiteral("chat.olvara.bridge.backend-api-key.") + backendId;
    }

    // The configured backends in order of addition; callers append, then save().
    QList<StoredConfig> configs;

    void load();
    // Moves each API key into the secret store (a key it cannot take stays in its entry, and the
    // failure is logged), then writes the list without them.
    void save();
    // Builds and registers a backend per entry in order, then connects every registered backend.
    void registerAll(std::function<void()> done = {});

private:
    bool m_storedListUnreadable = false;
};
