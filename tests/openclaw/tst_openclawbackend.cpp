#include "GatewayHttpStandIn.h"
#include "WaitUntil.h"
#include "core/BridgeError.h"
#include "openclaw/OpenClawBackend.h"
#include "openclaw/OpenClawClient.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QtTest>

namespace {

// Records what one ChatStream emitted, for the test to read after the stream has ended.
struct StreamOutcome
{
    QList<ChatChunk> chunks;
    // The outer optional stays empty until finished fires. An empty inner optional means the
    // stream ended normally, and an Error in it means it failed, so end->has_value() is true only
    // on failure.
    std::optional<std::optional<Error>> end;
};

// The lambdas capture the shared outcome by value, so it outlives this call and the stream's later
// signals still have somewhere to land. No signal has arrived yet when this returns, so callers
// must wait on end.
std::shared_ptr<StreamOutcome> collect(ChatStream *stream)
{
    auto outcome = std::make_shared<StreamOutcome>();
    QObject::connect(stream, &ChatStream::chunk,
                     [outcome](const ChatChunk &c) { outcome->chunks.append(c); });
    QObject::connect(stream, &ChatStream::finished,
                     [outcome](const std::optional<Error> &error) { outcome->end = error; });
    return outcome;
}

// Builds a system turn followed by a user turn and leaves the other fields at their defaults; the
// options test varies those fields against this base.
ChatRequest userTurn(const QString &text)
{
    ChatRequest request;
    request.messages = {LLMMessage{"system", "Be brief."}, LLMMessage{"user", text}};
    return request;
}

} // namespace

class TestOpenClawBackend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // listen must succeed before url() is read for the client. The tests expect the subscription
    // to report the current state at once, so every recorded list starts with disconnected.
    void init()
    {
        m_gateway = std::make_unique<GatewayHttpStandIn>();
        QVERIFY(m_gateway->listen());
        m_client = std::make_shared<OpenClawClient>(m_gateway->url(), QString());
        m_backend = std::make_shared<OpenClawBackend>(m_client, QStringLiteral("OpenClaw"));
        m_states.clear();
        m_backend->statePublisher()->subscribe(
            this, [this](const BackendConnectionState &s) { m_states.append(s); });
    }
    void cleanup()
    {
        m_backend.reset();
        m_client.reset();
        m_gateway.reset();
    }

    void identityAndCard()
    {
        QCOMPARE(m_backend->backendId(), QStringLiteral("openclaw"));
        QCOMPARE(m_backend->displayName(), QStringLiteral("OpenClaw"));
        const AgentCard card = m_backend->agentCard();
        QCOMPARE(card.agentId, QStringLiteral("openclaw-local"));
        QCOMPARE(card.displayName, QStringLiteral("OpenClaw"));
        QCOMPARE(card.version, QStringLiteral("1.0")); // no application version set here
        QCOMPARE(card.source, AgentCard::CardSource::Bridge);
        QCOMPARE(card.capabilities, (QStringList{"chat", "streaming"}));
        QVERIFY(!card.actions.has_value());
        // Reading identity and card publishes nothing beyond the initial state.
        QCOMPARE(m_states, QList<BackendConnectionState>{BackendConnectionState::disconnected()});
    }

    void connectToHealthyGateway()
    {
        std::optional<Result<void>> result;
        // connect reports through its callback on the event loop, so waitUntil has to pump the
        // loop until the result is set.
        m_backend->connect([&](Result<void> r) { result = r; });
        QVERIFY(waitUntil([&] { return result.has_value(); }));
        QVERIFY(result->isOk());
        QCOMPARE(m_states, (QList<BackendConnectionState>{BackendConnectionState::disconnected(),
                                                          BackendConnectionState::connecting(),
                                                          BackendConnectionState::connected()}));

        bool disconnected = false;
        // The flag is checked right after the call, so disconnect runs its callback before
        // returning.
        m_backend->disconnect([&] { disconnected = true; });
        QVERIFY(disconnected);
        QCOMPARE(m_states.last(), BackendConnectionState::disconnected());
    }

    void connectToAbsentGateway()
    {
        quint16 port;
        {
            // Binds to port 0 to obtain a free port and releases it when this scope ends. The
            // connect below then most likely finds nothing listening there.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
        m_client->setEndpointURL(QUrl(url));
        std::optional<Result<void>> result;
        m_backend->connect([&](Result<void> r) { result = r; });
        QVERIFY(waitUntil([&] { return result.has_value(); }));
        QVERIFY(!result->isOk());
        QCOMPARE(result->error().domain, BackendError::domain);
        // The error text ("Endpoint unreachable: ") differs from the published state text
        // ("OpenClaw unreachable at ") for the same URL.
        QCOMPARE(result->error().description(), QStringLiteral("Endpoint unreachable: ") + url);
        QCOMPARE(m_states,
                 (QList<BackendConnectionState>{
                     BackendConnectionState::disconnected(), BackendConnectionState::connecting(),
                     BackendConnectionState::error(QStringLiteral("OpenClaw unreachable at ") + url)}));
    }

    void chatStreamsDeltasThenFinal()
    {
        m_gateway->enqueueChatReply(GatewayHttpStandIn::streamReply({"one", " two", " three"}));
        auto outcome = collect(m_backend->streamChat(userTurn("count")));
        QVERIFY(waitUntil([&] { return outcome->end.has_value(); }));
        QVERIFY(!outcome->end->has_value());
        // Three deltas plus one Final chunk. The Final's text is the deltas joined: "one" + " two"
        // + " three" gives "one two three".
        QCOMPARE(outcome->chunks.size(), 4);
        const QStringList deltas{"one", " two", " three"};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(outcome->chunks.at(i).kind, ChatChunk::Delta);
            QCOMPARE(outcome->chunks.at(i).text, deltas.at(i));
        }
        QCOMPARE(outcome->chunks.at(3).kind, ChatChunk::Final);
        QCOMPARE(outcome->chunks.at(3).text, QStringLiteral("one two three"));
        // The state is not touched by a chat, in any state.
        QCOMPARE(m_states, QList<BackendConnectionState>{BackendConnectionState::disconnected()});
    }

    // A failed agent run arrives as 200 without content: the stream ends with an error, not with
    // an empty answer.
    void chatWithoutContentEndsWithError()
    {
        m_gateway->enqueueChatReply(GatewayHttpStandIn::failedRunReply());
        auto outcome = collect(m_backend->streamChat(userTurn("hm")));
        QVERIFY(waitUntil([&] { return outcome->end.has_value(); }));
        QVERIFY(outcome->end->has_value());
        QCOMPARE(outcome->end->value().description(), QStringLiteral("OpenClaw returned an empty reply"));
        QVERIFY(outcome->chunks.isEmpty());
    }

    // With its HTTP interface off the gateway is not asked to chat over it.
    void chatNotAttemptedWhileHttpInterfaceOff()
    {
        // With chat completions off, the connect probe fails and the backend remembers it, so a
        // later chat ends with httpInterfaceOffMessage.
        m_gateway->chatCompletionsOff = true;
        auto connected = std::make_shared<std::optional<Result<void>>>();
        m_backend->connect([connected](Result<void> result) { *connected = result; });
        QVERIFY(waitUntil([&] { return connected->has_value(); }));
        QVERIFY(!(*connected)->isOk());
        QCOMPARE(m_states.last(),
                 BackendConnectionState::error(QStringLiteral("OpenClaw HTTP interface is off at ") +
                                               m_gateway->url().toString()));
        // Clears the probe's requests so the check below counts only what the chat itself sent.
        m_gateway->clearRequests();
        auto outcome = collect(m_backend->streamChat(userTurn("hm")));
        QVERIFY(waitUntil([&] { return outcome->end.has_value(); }));
        QVERIFY(outcome->end->has_value());
        QCOMPARE(outcome->end->value().description(), OpenClawBackend::httpInterfaceOffMessage());
        QVERIFY(m_gateway->requestsTo(QStringLiteral("/v1/chat/completions")).isEmpty());

        // Switched on again: the next probe lets chats through.
        m_gateway->chatCompletionsOff = false;
        // Waits on the published state rather than the callback, because the ignoring callback
        // never records a result.
        m_backend->connect([](Result<void>) {});
        QVERIFY(waitUntil([&] { return m_states.last() == BackendConnectionState::connected(); }));
        auto answered = collect(m_backend->streamChat(userTurn("hm")));
        QVERIFY(waitUntil([&] { return answered->end.has_value(); }));
        QVERIFY(!answered->end->has_value());
    }

    void chatFailureEndsStreamWithError()
    {
        m_gateway->enqueueChatReply(GatewayHttpStandIn::errorReply(500, "boom", true));
        auto outcome = collect(m_backend->streamChat(userTurn("x")));
        QVERIFY(waitUntil([&] { return outcome->end.has_value(); }));
        QVERIFY(outcome->end->has_value());
        QCOMPARE((*outcome->end)->description(), QStringLiteral("OpenClaw error (500): boom"));
        QVERIFY(outcome->chunks.isEmpty());
    }

    // Temperature and token limit do not reach the gateway; messages keep order, role and content.
    void requestOptionsDoNotChangeGatewayRequest()
    {
        ChatRequest plain = userTurn("same");
        ChatRequest tuned = plain;
        tuned.temperature = 0.2;
        tuned.maxTokens = 64;
        tuned.stream = false;
        for (const ChatRequest &request : {plain, tuned}) {
            auto outcome = collect(m_backend->streamChat(request));
            QVERIFY(waitUntil([&] { return outcome->end.has_value(); }));
        }
        const auto requests = m_gateway->requestsTo(QStringLiteral("/v1/chat/completions"));
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).body, requests.at(1).body);
        QCOMPARE(requests.at(0).json().value("messages").toArray(),
                 (QJsonArray{QJsonObject{{"role", "system"}, {"content", "Be brief."}},
                             QJsonObject{{"role", "user"}, {"content", "same"}}}));
    }

    void disconnectLeavesRunningChatAlone()
    {
        GatewayHttpStandIn::Reply reply = GatewayHttpStandIn::streamReply({"still", " here"});
        // A 20 ms gap between pieces keeps the reply arriving after disconnect is called. The
        // stream still ends without error and with the full text.
        reply.pieceDelayMs = 20;
        m_gateway->enqueueChatReply(reply);
        auto outcome = collect(m_backend->streamChat(userTurn("x")));
        m_backend->disconnect({});
        QVERIFY(waitUntil([&] { return outcome->end.has_value(); }));
        QVERIFY(!outcome->end->has_value());
        QCOMPARE(outcome->chunks.last().text, QStringLiteral("still here"));
    }

    // Chats run side by side over one shared client.
    void concurrentChats()
    {
        GatewayHttpStandIn::Reply slow = GatewayHttpStandIn::streamReply({"slow"});
        // The 50 ms header delay makes the first reply finish later than the second.
        slow.headerDelayMs = 50;
        m_gateway->enqueueChatReply(slow);
        m_gateway->enqueueChatReply(GatewayHttpStandIn::streamReply({"fast"}));
        auto first = collect(m_backend->streamChat(userTurn("a")));
        // Waiting for the first request ensures the first chat takes the slow reply from the queue
        // and the second takes "fast".
        QVERIFY(waitUntil([&] { return m_gateway->requests().size() == 1; }));
        auto second = collect(m_backend->streamChat(userTurn("b")));
        QVERIFY(waitUntil([&] { return first->end.has_value() && second->end.has_value(); }));
        QCOMPARE(first->chunks.last().text, QStringLiteral("slow"));
        QCOMPARE(second->chunks.last().text, QStringLiteral("fast"));
    }

private:
    std::unique_ptr<GatewayHttpStandIn> m_gateway;
    std::shared_ptr<OpenClawClient> m_client;
    std::shared_ptr<OpenClawBackend> m_backend;
    // Every connection state published since init, in order.
    QList<BackendConnectionState> m_states;
};

QTEST_GUILESS_MAIN(TestOpenClawBackend)
#include "tst_openclawbackend.moc"
