#pragma once

// The agent backend for an MCP server reached over HTTP (streamable HTTP transport): every JSON-RPC
// message is one POST to the endpoint, the session id travels in "Mcp-Session-Id", and disconnecting
// ends the server's session with a DELETE.

#include "backends/MCPClientMessages.h"
#include "core/AgentBackend.h"

#include <QJsonObject>
#include <QMap>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;

class MCPHTTPBackend : public QObject, public AgentBackend
{
    Q_OBJECT
public:
    struct Config
    {
        QUrl endpoint;
        std::optional<QString> apiKey;        // sent as "Bearer <key>" whenever present, even empty
        QMap<QString, QString> customHeaders; // on every POST, not on the closing DELETE
        QString displayName;
        std::optional<QString> chatToolName;

        bool operator==(const Config &other) const = default;
        QJsonObject toJson(bool includeAPIKey = true) const;
        static Result<Config> fromJson(const QJsonValue &json);
    };

    explicit MCPHTTPBackend(const Config &config, QObject *parent = nullptr);
    ~MCPHTTPBackend() override;

    // "mcp-http:" + the endpoint's absolute URL text.
    static QString makeBackendId(const Config &config);

    QString backendId() const override { return m_backendId; }
    QString displayName() const override { return m_config.displayName; }
    AgentCard agentCard() const override { return m_agentCard; }
    BackendStatePublisher *statePublisher() override { return m_state; }
    // Ends a session still held (DELETE), then sets up a new one.
    void connect(std::function<void(Result<void>)> done) override;
    void disconnect(std::function<void()> done) override;
    ChatStream *streamChat(const ChatRequest &request) override;

    const Config &config() const { return m_config; }
    std::optional<QString> sessionId() const { return m_sessionId; }
    std::optional<QString> discoveredChatTool() const { return m_discoveredChatTool; }
    qint64 nextRequestId() const { return m_nextRequestId; }

    // Longest wait for more data, and for a whole request; tests shorten them.
    // The largest reply body (or event-stream line) read; beyond it the request fails.
    static constexpr qint64 maxReplySize = 16 * 1024 * 1024;

    std::chrono::milliseconds requestTimeout{60 * 1000};
    std::chrono::milliseconds resourceTimeout{600 * 1000};

private:
    using ResponseHandler = std::function<void(Result<JSONRPCResponse>)>;

    QNetworkRequest makeRequest() const;
    void sendRequest(const QString &method, const std::optional<JSONValue> &params, ResponseHandler done);
    void postNotification(const JSONRPCNotification &notification, std::function<void()> done);
    void setUpSession(std::function<void(Result<void>)> done);
    void discoverChatTool(std::function<void(Result<void>)> done);
    void setupFailed(const Error &error, std::function<void(Result<void>)> done);
    void endSession(std::function<void()> done);
    void callChatTool(const ChatRequest &request, ChatStream *stream);

    Config m_config;
    QString m_backendId;
    AgentCard m_agentCard;
    BackendStatePublisher *m_state;
    QNetworkAccessManager *m_network;
    std::optional<QString> m_sessionId;
    std::optional<QString> m_discoveredChatTool;
    qint64 m_nextRequestId = 1;
};
