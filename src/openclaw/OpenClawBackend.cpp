/*
 * Adapts an OpenClawClient to the AgentBackend interface. The agent card is built once at
 * construction, and connect() publishes connecting, then connected or an error, through the state
 * publisher after a health check. streamChat() turns the request's messages into client messages
 * and returns a ChatStream at once; it starts the gateway's streaming chat directly, or first
 * probes again when the client last found the HTTP interface off. Every asynchronous callback
 * reaches the publisher and stream through QPointer guards and the client through a weak_ptr, so a
 * result that arrives after any of them is gone is dropped instead of touching freed objects.
 */
#include "openclaw/OpenClawBackend.h"

#include "core/BridgeError.h"
#include "openclaw/OpenClawClient.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

AgentCard makeAgentCard(const QString &displayName)
{
    AgentCard card;
    card.agentId = QStringLiteral("openclaw-local");
    card.displayName = displayName;
    const QString version = QCoreApplication::applicationVersion();
    // An empty application version falls back to "1.0", so the card always carries a version.
    card.version = version.isEmpty() ? QStringLiteral("1.0") : version;
    card.source = AgentCard::CardSource::Bridge;
    card.capabilities = {QStringLiteral("chat"), QStringLiteral("streaming")};
    return card;
}

} // namespace

QString OpenClawBackend::httpInterfaceOffMessage()
{
    return QStringLiteral("OpenClaw's HTTP chat interface is switched off "
                          "(gateway.http.endpoints.chatCompletions) and its WebSocket is not signed in");
}

QString OpenClawBackend::notReachableMessage(const QString &url)
{
    return OpenClawClient::notReachableMessage(url);
}

OpenClawBackend::OpenClawBackend(std::shared_ptr<OpenClawClient> httpClient, const QString &displayName)
    : m_displayName(displayName), m_agentCard(makeAgentCard(displayName)),
      m_httpClient(std::move(httpClient)), m_state(std::make_unique<BackendStatePublisher>())
{
}

OpenClawBackend::~OpenClawBackend() = default;

QString OpenClawBackend::backendId() const
{
    return QStringLiteral("openclaw");
}

QString OpenClawBackend::displayName() const
{
    return m_displayName;
}

AgentCard OpenClawBackend::agentCard() const
{
    return m_agentCard;
}

BackendStatePublisher *OpenClawBackend::statePublisher()
{
    return m_state.get();
}

void OpenClawBackend::connect(std::function<void(Result<void>)> done)
{
    m_state->setState(BackendConnectionState::connecting());
    // The guard lets a health answer that arrives after the backend is destroyed skip the state
    // update; `done` is still called on both paths.
    QPointer<BackendStatePublisher> state = m_state.get();
    // A password in the endpoint would otherwise end up in the visible state. The callback holds no
    // reference to the client: the client must not be released from inside its own reply.
    const QString url = m_httpClient->endpointURL().toString(QUrl::RemovePassword);
    std::weak_ptr<OpenClawClient> client = m_httpClient;
    m_httpClient->checkHealth([state, url, client, done = std::move(done)](bool healthy) {
        if (healthy) {
            if (state)
                state->setState(BackendConnectionState::connected());
            done(Result<void>::ok());
            return;
        }
        // A client already released counts as "not off", so the message then says unreachable;
        // both failures return endpointUnreachable with the password-free URL.
        const auto probed = client.lock();
        const bool interfaceOff = probed && probed->httpInterfaceOff();
        if (state)
            state->setState(BackendConnectionState::error(
                (interfaceOff ? QStringLiteral("OpenClaw HTTP interface is off at ")
                              : QStringLiteral("OpenClaw unreachable at ")) +
                url));
        done(Result<void>::failure(BackendError::endpointUnreachable(url)));
    });
}

void OpenClawBackend::disconnect(std::function<void()> done)
{
    m_state->setState(BackendConnectionState::disconnected());
    // `done` is optional here.
    if (done)
        done();
}

ChatStream *OpenClawBackend::streamChat(const ChatRequest &request)
{
    QList<OpenClawClient::Message> messages;
    // Only role and content are carried over from each message.
    for (const LLMMessage &message : request.messages)
        messages.append(
            {{QStringLiteral("role"), message.role}, {QStringLiteral("content"), message.content}});

    auto *stream = new ChatStream;
    // Every later callback checks this guard, so deleting the stream before an answer turns the
    // rest of the run into no-ops.
    QPointer<ChatStream> guard = stream;
    if (!m_httpClient->httpInterfaceOff()) {
        startChat(m_httpClient, messages, guard);
        return stream;
    }
    // The last probe found the interface off, but the gateway may have gone or changed since: ask
    // again, so that the failure names what holds now.
    const QString url = m_httpClient->endpointURL().toString(QUrl::RemovePassword);
    std::weak_ptr<OpenClawClient> client = m_httpClient;
    // The messages are captured by value, so they outlive the request that the caller passed in.
    m_httpClient->probeHealth([guard, client, url, messages](OpenClawClient::Health health) {
        const auto probed = client.lock();
        // With the stream deleted or the client released, the probe result is dropped and nothing
        // is reported.
        if (!guard || !probed)
            return;
        switch (health) {
        case OpenClawClient::Health::Healthy:
            startChat(probed, messages, guard);
            break;
        case OpenClawClient::Health::InterfaceOff:
            // The gateway runs but answers no chat over HTTP: a request would only fail with its 404.
            guard->fail(BridgeError::apiError(httpInterfaceOffMessage()));
            break;
        case OpenClawClient::Health::NotHealthy:
        case OpenClawClient::Health::NoAnswer:
            guard->fail(BridgeError::apiError(notReachableMessage(url)));
            break;
        }
    });
    return stream;
}

void OpenClawBackend::startChat(const std::shared_ptr<OpenClawClient> &client,
                                const QList<OpenClawClient::Message> &messages, QPointer<ChatStream> guard)
{
    client->sendChatStreaming(
        messages,
        [guard](const QString &delta, const QString &) {
            if (guard)
                guard->yieldDelta(delta);
        },
        [guard](Result<QString> result) {
            if (!guard)
                return;
            // On success the client's complete text becomes the stream's final value; otherwise
            // its error is the stream's failure.
            if (result.isOk())
                guard->yieldFinal(result.value());
            else
                guard->fail(result.error());
        });
}
