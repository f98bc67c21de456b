#pragma once

// The agent backend for any OpenAI-style chat-completions server: one POST per chat turn, the
// server-sent events of the reply turned into chat chunks as they arrive.

#include "core/AgentBackend.h"

#include <QJsonObject>
#include <QObject>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;

class OpenAICompatibleBackend : public QObject, public AgentBackend
{
    Q_OBJECT
public:
    struct Config
    {
        QUrl baseURL;
        std::optional<QString> apiKey;
        QString model;
        QString displayName;

        bool operator==(const Config &other) const = default;
        // Stored form: "baseURL", "apiKey" (only when present and wanted), "model", "displayName".
        QJsonObject toJson(bool includeAPIKey = true) const;
        static Result<Config> fromJson(const QJsonValue &json);
    };

    explicit OpenAICompatibleBackend(const Config &config, QObject *parent = nullptr);
    ~OpenAICompatibleBackend() override;

    // "openai-compat:" + host of baseURL ("unknown" without one) + ":" + model.
    static QString makeBackendId(const Config &config);
    // baseURL with the path component "chat/completions" appended (exactly one "/" between).
    static QUrl chatCompletionsURL(const QUrl &baseURL);

    QString backendId() const override { return m_backendId; }
    QString displayName() const override { return m_config.displayName; }
    AgentCard agentCard() const override { return m_agentCard; }
    BackendStatePublisher *statePublisher() override { return m_state; }
    void connect(std::function<void(Result<void>)> done) override;
    void disconnect(std::function<void()> done) override;
    ChatStream *streamChat(const ChatRequest &request) override;

    const Config &config() const { return m_config; }

    // Longest wait for more data, and for the whole request; tests shorten them.
    std::chrono::milliseconds requestTimeout{60 * 1000};
    std::chrono::milliseconds resourceTimeout{300 * 1000};

private:
    void streamCompletion(const ChatRequest &request, ChatStream *stream);

    Config m_config;
    QString m_backendId;
    AgentCard m_agentCard;
    QNetworkAccessManager *m_network;
    BackendStatePublisher *m_state;
};
