#pragma once

// The agent backend that answers chat turns through the OpenClaw gateway's HTTP interface, over an
// OpenClawClient it is given (possibly shared with the bridge core).

#include "core/AgentBackend.h"
#include "openclaw/OpenClawClient.h"

#include <QPointer>

#include <memory>

class OpenClawBackend : public AgentBackend
{
public:
    OpenClawBackend(std::shared_ptr<OpenClawClient> httpClient, const QString &displayName);
    ~OpenClawBackend() override;

    QString backendId() const override;
    QString displayName() const override;
    AgentCard agentCard() const override;
    BackendStatePublisher *statePublisher() override;
    // Probes the gateway's health: connected, or the error state and endpointUnreachable.
    void connect(std::function<void(Result<void>)> done) override;
    void disconnect(std::function<void()> done) override;
    // Runs in any state; the gateway request is the same with or without temperature/maxTokens.
    // While the last probe found the gateway's HTTP interface off, probes again first and fails
    // with what it finds (interface off, or nothing answering) unless the gateway is healthy now.
    ChatStream *streamChat(const ChatRequest &request) override;

    static QString httpInterfaceOffMessage();
    static QString notReachableMessage(const QString &url);

    std::shared_ptr<OpenClawClient> httpClient() const { return m_httpClient; }

private:
    static void startChat(const std::shared_ptr<OpenClawClient> &client,
                          const QList<OpenClawClient::Message> &messages, QPointer<ChatStream> guard);

    QString m_displayName;
    AgentCard m_agentCard;
    std::shared_ptr<OpenClawClient> m_httpClient;
    std::unique_ptr<BackendStatePublisher> m_state;
};
