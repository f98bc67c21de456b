#pragma once

// HTTP client of the local OpenClaw gateway's OpenAI-style interface: health probe, one-shot chat
// completion and chat completion streamed as server-sent events.

#include "openclaw/OpenClawGateway.h"
#include "platform/Error.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

class QNetworkAccessManager;
class QNetworkRequest;

class OpenClawClient : public QObject
{
    Q_OBJECT

public:
    // One chat message as the gateway takes it, in practice with "role" and "content".
    using Message = QMap<QString, QString>;

    // The JSON reply of a one-shot chat completion; keys not listed here are ignored.
    struct ChatResponse
    {
        struct Choice
        {
            struct Message
            {
                QString role;
                QString content;
                bool operator==(const Message &) const = default;
            };
            Message message;
            bool operator==(const Choice &) const = default;
        };
        QList<Choice> choices;

        static Result<ChatResponse> fromJson(const QByteArray &body);
        QByteArray toJson() const;
        bool operator==(const ChatResponse &) const = default;
    };

    using HealthCallback = std::function<void(bool healthy)>;
    // What a health probe found: NoAnswer when no HTTP answer came at all (time-out, refused).
    enum class Health { Healthy, InterfaceOff, NotHealthy, NoAnswer };
    using ProbeCallback = std::function<void(Health)>;
    using ChatCallback = std::function<void(Result<QString>)>;
    using DeltaCallback = std::function<void(const QString &delta, const QString &accumulated)>;

    explicit OpenClawClient(const QUrl &endpointURL = OpenClawGateway::defaultEndpoint(),
                            const QString &gatewayToken = QString(), QObject *parent = nullptr);
    ~OpenClawClient() override;

    QUrl endpointURL() const { return m_endpointURL; }
    void setEndpointURL(const QUrl &url) { m_endpointURL = url; }
    // Empty means no bearer token is sent.
    QString gatewayToken() const { return m_gatewayToken; }
    void setGatewayToken(const QString &token) { m_gatewayToken = token; }
    // The gateway agent that answers; "mobile" unless changed.
    QString agentId() const { return m_agentId; }
    void setAgentId(const QString &agentId) { m_agentId = agentId; }

    // The calls read the endpoint, token and agent id once, when they build their request. A call
    // still in flight when the client is destroyed is dropped without completing.

    // True exactly when GET "/v1/models" answers 200 with a JSON object within the health time-out.
    // A 200 that is not JSON (the gateway's web page) means its HTTP interface is switched off.
    // Never fails.
    void checkHealth(HealthCallback done);
    // The same probe, telling apart the kinds of not healthy. "Switched off" changes only when the
    // gateway answered.
    void probeHealth(ProbeCallback done);
    // The last probe found the gateway running with its HTTP interface switched off; chats over
    // HTTP are then not attempted.
    bool httpInterfaceOff() const { return m_httpInterfaceOff; }
    // One complete answer: the first choice's message content.
    void sendChat(const QList<Message> &messages, ChatCallback done);
    // Streamed answer: `onDelta` gets each non-empty piece as soon as its line is complete, then
    // `done` gets the whole text. Both run on the main thread; `done` runs exactly once. A stream
    // that carries no content at all is the gateway's way of reporting a failed run: it ends in
    // apiError(emptyReplyMessage()).
    void sendChatStreaming(const QList<Message> &messages, DeltaCallback onDelta, ChatCallback done);

    static QString emptyReplyMessage();
    // A chat whose connection was refused (nothing listens at `url`) fails with apiError(this).
    static QString notReachableMessage(const QString &url);

    // "openclaw" for the agent "mobile", else "openclaw/<agentId>".
    static QString modelName(const QString &agentId);

    // Time-outs (the longest a transfer may wait for data); tests shorten them.
    std::chrono::milliseconds healthTimeout{5000};
    std::chrono::milliseconds chatTimeout{120000};

private:
    QNetworkRequest baseRequest(const QString &path, std::chrono::milliseconds timeout) const;
    QNetworkRequest chatRequest(const QList<Message> &messages, bool stream, QByteArray *body) const;

    QUrl m_endpointURL;
    QString m_gatewayToken;
    QString m_agentId = QStringLiteral("mobile");
    bool m_httpInterfaceOff = false;
    QNetworkAccessManager *m_network = nullptr;
};
