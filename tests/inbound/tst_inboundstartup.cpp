// The inbound start-up routine, and the whole road of a tool call: an MCP client over HTTP on loopback,
// the endpoint, the tool, the relay link to the relay stand-in, its reply routed back by the bridge
// manager, and the JSON-RPC result.

#include "EndpointTestClient.h"
#include "RelayStandin.h"

#include "bridge/BridgeManager.h"
#include "bridge/InboundStartup.h"
#include "core/RelayWebSocket.h"
#include "inbound/AgentMemoryAccessStore.h"
#include "inbound/AgentPermissionStore.h"
#include "inbound/AgentPersonalityStore.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "inbound/MCPToolRegistry.h"
#include "inbound/OlvaraMCPDispatcher.h"
#include "inbound/PermissionPrompter.h"
#include "inbound/ReadUserMemoryTool.h"
#include "inbound/StubDispatcher.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"
#include "support/SharedStores.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

namespace {

// Stored by initTestCase and sent as the bearer token by every request, so the endpoint accepts
// the calls.
const QString apiKey =
    QStringLiteral("olv_mcp_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Kept in ascending order so that it compares directly with the sorted registry keys and with the
// tools/list order.
const QStringList toolNames = {
    "olvara.get_connected_surfaces",
    "olvara.get_user_presence",
    "olvara.notify_user",
    "olvara.read_user_memory",
    "olvara.send_message",
    "olvara.set_personality_hint",
    "olvara.show_artifact",
    "olvara.speak",
    "olvara.stream_speak",
    "olvara.write_user_memory",
};

// Answers every permission question the same way, after ask() has returned.
class AnsweringPrompter : public PermissionPrompter
{
public:
    // Read when ask runs, so each call gets the value set before it.
    Answer answer = Answer::AllowOnce;
    // Counts questions, so a test can tell that a call asked exactly once.
    int asked = 0;
    std::function<void()> whileAsking; // what the person does while the question is open

    // whileAsking runs inside ask while the question is open, and the reply is deferred by a
    // zero-delay timer to a later event-loop turn, after ask has returned.
    void ask(const AgentIdentity &, const QString &, std::function<void(Answer)> reply,
             std::shared_ptr<CallCancellation>) override
    {
        ++asked;
        if (whileAsking)
            whileAsking();
        // The answer is copied when asked, so changing answer later does not alter a question
        // still pending.
        QTimer::singleShot(0, [reply = std::move(reply), answer = answer] { reply(answer); });
    }
};

HttpReply postRpc(quint16 port, const QJsonObject &message, const QString &session = {})
{
    QList<std::pair<QString, QString>> headers = {
        {"Host", "127.0.0.1"},
        {"Authorization", "Bearer " + apiKey},
        {"Content-Type", "application/json"},
    };
    // The session header is left out when none is given, which is how initialize requests go out.
    if (!session.isEmpty())
        headers.append({"Mcp-Session-Id", session});
    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    return EndpointTestClient::exchange(port, {EndpointTestClient::request("POST", "/mcp", headers, body)});
}

QJsonObject callMessage(int id, const QString &tool, const QJsonObject &arguments)
{
    return QJsonObject{{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", "tools/call"},
                       {"params", QJsonObject{{"name", tool}, {"arguments", arguments}}}};
}

// The text of a tools/call result, "<error>" when the reply is not one.
QString resultText(const HttpReply &reply, bool *isError = nullptr)
{
    // A missing isError field counts as an error (toBool(true)); when content does not hold
    // exactly one entry, the raw body is returned after "<error> " so a failed comparison shows
    // it.
    const QJsonObject result = QJsonDocument::fromJson(reply.body).object().value("result").toObject();
    if (isError)
        *isError = result.value("isError").toBool(true);
    const QJsonArray content = result.value("content").toArray();
    if (content.size() != 1)
        return QStringLiteral("<error> ") + QString::fromUtf8(reply.body);
    return content.first().toObject().value("text").toString();
}

} // namespace

class TestInboundStartup : public QObject
{
    Q_OBJECT

private:
    // Set as HOME in initTestCase before the stores are created.
    QTemporaryDir m_home;
    std::unique_ptr<SharedStores> m_stores;
    AnsweringPrompter m_prompter;

    // A listener on a free port first, so that the routine keeps it instead of binding 18790.
    quint16 listenOnFreePort()
    {
        MCPEndpoint &endpoint = MCPEndpoint::shared();
        // Every test shares the one endpoint; once it listens, later calls reuse its port instead
        // of rebinding.
        if (endpoint.isListening())
            return endpoint.listeningPort();
        endpoint.stop();
        // Keeps whatever dispatcher is installed and falls back to a stub only when none is; port
        // 0 lets the system pick.
        auto dispatcher = endpoint.dispatcher() ? endpoint.dispatcher() : std::make_shared<StubDispatcher>();
        endpoint.configure(0, dispatcher);
        // Returns 0 on failure, which every caller checks with QVERIFY.
        if (!endpoint.start().isOk())
            return 0;
        return endpoint.listeningPort();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8()); // no real OpenClaw configuration is read
        m_stores = std::make_unique<SharedStores>();
        // The key is stored before any request, so the first request's Authorization header is
        // accepted.
        QVERIFY(MCPAPIKeyManager::shared().storeKey(apiKey).isOk());
        // Every permission question from the shared store goes to m_prompter.
        AgentPermissionStore::shared().setPrompter(&m_prompter);
    }

    void cleanupTestCase()
    {
        MCPEndpoint::shared().stop();
        // Removes the pointer so the shared store no longer refers to the member prompter.
        AgentPermissionStore::shared().setPrompter(nullptr);
        m_stores.reset();
    }

    void runningTwiceKeepsOneListenerAndTenTools()
    {
        const quint16 port = listenOnFreePort();
        QVERIFY(port != 0);
        BridgeManager bridge;
        MCPEndpoint &endpoint = MCPEndpoint::shared();

        // The first run's dispatcher and speak tool are kept, so that the second run can be shown
        // to replace both.
        startInboundMCP(&bridge);
        const auto firstDispatcher = endpoint.dispatcher();
        const auto firstSpeak = MCPToolRegistry::shared().tool("olvara.speak");
        startInboundMCP(&bridge);

        QStringList names = MCPToolRegistry::shared().tools().keys();
        names.sort();
        QCOMPARE(names, toolNames);
        QVERIFY(MCPToolRegistry::shared().tool("olvara.speak") != firstSpeak);
        QVERIFY(endpoint.dispatcher() != firstDispatcher);
        QVERIFY(endpoint.isListening());
        QCOMPARE(endpoint.listeningPort(), port);
        // port() reports the configured default, while listeningPort() is still the free port
        // bound earlier.
        QCOMPARE(endpoint.port(), MCPEndpoint::defaultPort);

        // The new dispatcher serves the next request: tools/list sorted by name.
        const QString session = postRpc(port, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}})
                                    .header("Mcp-Session-Id")
                                    .value_or(QString());
        QVERIFY(!session.isEmpty());
        const HttpReply list =
            postRpc(port, {{"jsonrpc", "2.0"}, {"id", "l"}, {"method", "tools/list"}}, session);
        QStringList listed;
        const QJsonArray tools =
            QJsonDocument::fromJson(list.body).object().value("result").toObject().value("tools").toArray();
        for (const QJsonValue &tool : tools)
            listed.append(tool.toObject().value("name").toString());
        QCOMPARE(listed, toolNames);
    }

    void takenPortStillRegistersTheTools()
    {
        MCPEndpoint &endpoint = MCPEndpoint::shared();
        // Stopped first, so that the start-up routine tries to bind the default port itself.
        endpoint.stop();
        QTcpServer blocker;
        // The bind may fail if something else already holds the port, so the listener check below
        // applies only when the blocker succeeded.
        const bool blocked = blocker.listen(QHostAddress::LocalHost, MCPEndpoint::defaultPort);
        BridgeManager bridge;
        const auto before = MCPToolRegistry::shared().tool("olvara.notify_user");

        startInboundMCP(&bridge); // returns normally whatever the listener did

        QCOMPARE(MCPToolRegistry::shared().tools().size(), 10);
        QVERIFY(MCPToolRegistry::shared().tool("olvara.notify_user") != before);
        if (blocked)
            QVERIFY(!endpoint.isListening());
        // Stopped so that the next test's listenOnFreePort binds a free port again.
        endpoint.stop();
    }

    void toolsWorkWhileTheRelayIsDown()
    {
        QVERIFY(listenOnFreePort() != 0);
        BridgeManager bridge; // its relay link was never opened
        startInboundMCP(&bridge);
        const AgentIdentity agent{"offline-session", "Offline Agent", "1"};
        std::optional<Result<MCPToolCallResponse>> spoken, notified;
        MCPToolRegistry::shared()
            .tool("olvara.speak")
            ->call(JSONValue::object({{"text", JSONValue::string("hi")}}), agent,
                   [&](auto r) { spoken = r; });
        QVERIFY(spoken && spoken->isOk());
        QCOMPARE(spoken->value().content.value(0).text, QStringLiteral("Spoken to auto."));
        QVERIFY(!spoken->value().isError);

        MCPToolRegistry::shared()
            .tool("olvara.notify_user")
            ->call(JSONValue::object(
                       {{"urgency", JSONValue::string("high")}, {"summary", JSONValue::string("s")}}),
                   agent, [&](auto r) { notified = r; });
        QVERIFY(notified && notified->isOk());
        // notify_user still succeeds, but reports "unavailable" with a note instead of failing the
        // call.
        QCOMPARE(notified->value().content.value(0).text,
                 QStringLiteral(R"({"note":"relay not connected","result":"unavailable"})"));
    }

    void hintGoesWithItsSession()
    {
        const quint16 port = listenOnFreePort();
        QVERIFY(port != 0);
        BridgeManager bridge;
        startInboundMCP(&bridge);
        startInboundMCP(&bridge); // wired once however often it runs
        const auto open = [&] {
            return postRpc(port, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}})
                .header("Mcp-Session-Id")
                .value_or(QString());
        };
        // Two sessions get the same hint; only the first is ended by DELETE, so the hint of the
        // other must survive.
        const QString ending = open();
        const QString staying = open();
        for (const QString &session : {ending, staying})
            QCOMPARE(resultText(postRpc(
                         port, callMessage(2, "olvara.set_personality_hint", {{"personality_id", "Calm"}}),
                         session)),
                     QStringLiteral("Hint recorded (Calm). Applied only if the user has opted in."));
        QCOMPARE(AgentPersonalityStore::shared().hints().value(ending), QStringLiteral("Calm"));

        const HttpReply ended = EndpointTestClient::exchange(
            port,
            {EndpointTestClient::request(
                "DELETE", "/mcp",
                {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + apiKey}, {"Mcp-Session-Id", ending}})});
        QCOMPARE(ended.status, 200);
        QVERIFY(!AgentPersonalityStore::shared().hints().contains(ending));
        // The ended session's hint is gone from the persisted settings as well as from memory.
        QVERIFY(!Settings::shared().value(SettingsKey::agentPersonalityHints).toObject().contains(ending));
        QCOMPARE(AgentPersonalityStore::shared().hints().value(staying), QStringLiteral("Calm"));
        MCPEndpoint::shared().stop(); // every session ends
        QVERIFY(AgentPersonalityStore::shared().hints().isEmpty());
    }

    void wholeRoadOfToolCalls()
    {
        RelayStandin relay;
        QVERIFY(relay.listen());
        relay.addBridgeToken("bridge-token");
        relay.setNotificationResult("delivered");
        Settings::shared().setValue("relayHost", relay.host());

        BridgeManager bridge;
        // The connected check is shortened to 10 ms so that QTRY_VERIFY sees the link come up
        // quickly.
        bridge.relayWebSocket()->connectedCheckDelay = 10ms;
        bridge.relayWebSocket()->connect("bridge-token");
        QTRY_VERIFY(bridge.relayWebSocket()->isConnected());

        const quint16 port = listenOnFreePort();
        QVERIFY(port != 0);
        startInboundMCP(&bridge);

        // The clientInfo name "Road Agent" is what later appears as agent_id in the relay message.
        const HttpReply init = postRpc(
            port, {{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "initialize"},
                   {"params",
                    QJsonObject{{"clientInfo", QJsonObject{{"name", "Road Agent"}, {"version", "3.1"}}}}}});
        QCOMPARE(init.status, 200);
        const QString session = init.header("Mcp-Session-Id").value_or(QString());
        QVERIFY(!session.isEmpty());
        // A notification has no id, so it is accepted with 202 rather than answered with a result.
        QCOMPARE(postRpc(port, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session).status,
                 202);

        // notify_user: permission asked (Allow Once), relay message out, the stand-in's reply back.
        QSignalSpy toRelay(&relay, &RelayStandin::bridgeMessage);
        m_prompter.answer = PermissionPrompter::Answer::AllowOnce;
        const int askedBefore = m_prompter.asked;
        const HttpReply notified = postRpc(
            port, callMessage(2, "olvara.notify_user", {{"urgency", "high"}, {"summary", "Deploy finished"}}),
            session);
        QCOMPARE(notified.status, 200);
        QCOMPARE(notified.header("Mcp-Session-Id").value_or(QString()), session);
        const QJsonObject rpc = QJsonDocument::fromJson(notified.body).object();
        QCOMPARE(rpc.value("id").toInt(), 2);
        bool isError = true;
        QCOMPARE(resultText(notified, &isError), QStringLiteral(R"({"result":"delivered"})"));
        QVERIFY(!isError);
        QCOMPARE(m_prompter.asked, askedBefore + 1);
        QJsonObject sent;
        // Scans every message sent to the relay since the spy was created and keeps the last
        // agent_notification.
        for (const QList<QVariant> &args : toRelay)
            if (args.first().toJsonObject().value("type") == QLatin1String("agent_notification"))
                sent = args.first().toJsonObject();
        QCOMPARE(sent.value("agent_id").toString(), QStringLiteral("Road Agent"));
        QCOMPARE(sent.value("summary").toString(), QStringLiteral("Deploy finished"));

        // The person silences agents while the question is open: once allowed, the tool itself refuses.
        m_prompter.whileAsking = [] { Settings::shared().setValue(SettingsKey::inboundMCPSilenceAll, true); };
        const HttpReply silenced = postRpc(
            port, callMessage(7, "olvara.notify_user", {{"urgency", "high"}, {"summary", "Again"}}), session);
        // Reset at once, so later calls are neither silenced nor run the hook.
        m_prompter.whileAsking = nullptr;
        Settings::shared().remove(SettingsKey::inboundMCPSilenceAll);
        QCOMPARE(resultText(silenced), QStringLiteral(R"({"note":"silenced","result":"unavailable"})"));

        // Memory: granted to this session; a fact written, then read back through the relay.
        Settings::shared().setValue(SettingsKey::agentMemoryAccess, QJsonArray{session});
        AgentMemoryAccessStore::shared().load();
        // Allow instead of AllowOnce for the memory calls.
        m_prompter.answer = PermissionPrompter::Answer::Allow;
        QCOMPARE(resultText(postRpc(
                     port, callMessage(3, "olvara.write_user_memory", {{"fact", "Prefers tea."}}), session)),
                 QStringLiteral("Fact stored."));
        QCOMPARE(resultText(postRpc(port, callMessage(4, "olvara.read_user_memory", {{"query", "drinks"}}),
                                    session)),
                 QStringLiteral("Prefers tea."));
        relay.setMemoryReadResult(R"([{"fact":"Prefers tea."}])");
        QCOMPARE(resultText(postRpc(port, callMessage(5, "olvara.read_user_memory", {{"query", "drinks"}}),
                                    session)),
                 QStringLiteral(R"([{"fact":"Prefers tea."}])"));

        // A relay that does not answer: the memory call gives up (time limit shortened) and says so.
        relay.setAnswerToolRequests(false);
        // The cast relies on the registered read_user_memory tool being a ReadUserMemoryTool; the
        // 50 ms limit applies to that instance only.
        std::static_pointer_cast<ReadUserMemoryTool>(
            MCPToolRegistry::shared().tool("olvara.read_user_memory"))
            ->requestTimeout = 50ms;
        QCOMPARE(resultText(
                     postRpc(port, callMessage(6, "olvara.read_user_memory", {{"query", "drinks"}}), session),
                     &isError),
                 QStringLiteral("Memory read failed: Request cancelled"));
        // The time limit gives an error result inside a normal JSON-RPC reply, not a failed
        // request.
        QVERIFY(isError);

        // Access is removed and reloaded and the relay link closed, so that later tests start
        // without them.
        Settings::shared().remove(SettingsKey::agentMemoryAccess);
        AgentMemoryAccessStore::shared().load();
        bridge.relayWebSocket()->disconnect();
    }
};

// A full application object with an event loop, which the sockets, timers and QTRY waits need.
QTEST_MAIN(TestInboundStartup)
#include "tst_inboundstartup.moc"
