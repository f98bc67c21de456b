/*
 * Checks the stdio MCP backend, which launches a configured command as a child process and
 * exchanges JSON-RPC with it over standard input and output. Most slots run node scripts from
 * MCPPeers and are skipped when those are unavailable; a configured tool name such as crash or
 * hang makes the chat server fail in that way. Other slots run /bin/sh so the child's output or
 * environment can be shaped directly. Connect sends initialize and, without a configured tool,
 * tools/list, so request ids show which steps ran. The published state and the log are checked
 * alongside returned results, since connect may have no listener.
 */
#include "backends/MCPStdioBackend.h"
#include "platform/Logging.h"
#include "support/FileLimit.h"

#include "MCPPeers.h"
#include "StreamCollector.h"

#include <cerrno>
#include <csignal>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

class TestMCPStdioBackend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everythingServerHasNoChatTool();
    void everythingServerWithConfiguredTool();
    void chatServerSessionAndChat();
    void environmentAndWorkingDirectory();
    void childEndingFailsWaitingRequestsAtOnce();
    void disconnectCancelsWaitingChat();
    void timeLimitAndReconnect();
    void protocolQuirks();
    void endlessLineFailsWhatWaits();
    void initializeErrorIsShownAndLogged();
    void launchFailure();
    void serverGetsThePersonsFileLimit();
    void configRoundTrip();

private:
    // Config fields in order: command, arguments, working directory, environment, display name and
    // chat tool. The script runs under node, and leaving the chat tool out makes connect discover
    // one through tools/list.
    static MCPStdioBackend::Config nodeConfig(const QString &script, const QStringList &arguments,
                                              std::optional<QString> chatTool = std::nullopt)
    {
        return {MCPPeers::node(), QStringList{script} + arguments, std::nullopt, {}, QStringLiteral("Test"),
                chatTool};
    }
};

void TestMCPStdioBackend::everythingServerHasNoChatTool()
{
    SKIP_WITHOUT_MCP_PEERS();
    MCPStdioBackend backend(nodeConfig(MCPPeers::everythingServer(), {QStringLiteral("stdio")}));
    QList<BackendConnectionState> states;
    // Every published state is recorded. QList::value returns a default state for a missing index,
    // so a short list fails the comparisons below instead of crashing.
    backend.statePublisher()->subscribe(this, [&](const BackendConnectionState &s) { states.append(s); });

    const auto result = connectAndWait(backend);
    QVERIFY(!result.isOk());
    // The error lists the available tools starting with echo. Only that prefix is checked because
    // the rest depends on the server.
    QVERIFY2(result.error().description().startsWith(
                 QStringLiteral("Invalid response: No chat-capable tool found. Available: echo, ")),
             qPrintable(result.error().description()));
    // The failure stays what the backend shows once its child has stopped.
    QCOMPARE(backend.statePublisher()->state(),
             BackendConnectionState::error(result.error().description().left(200)));
    // The second published state must be connecting and the third an error.
    QCOMPARE(states.value(1), BackendConnectionState::connecting());
    QCOMPARE(states.value(2).kind, BackendConnectionState::Error);
    QCOMPARE(backend.nextRequestId(), qint64(3)); // initialize 1, tools/list 2
    QVERIFY(!backend.discoveredChatTool());
}

void TestMCPStdioBackend::everythingServerWithConfiguredTool()
{
    SKIP_WITHOUT_MCP_PEERS();
    // echo wants "message", not "messages": the server answers with isError, still a normal answer.
    MCPStdioBackend backend(
        nodeConfig(MCPPeers::everythingServer(), {QStringLiteral("stdio")}, QStringLiteral("echo")));
    // The configured echo tool means no tools/list is sent, so only initialize uses an id.
    QVERIFY(connectAndWait(backend).isOk());
    QCOMPARE(backend.nextRequestId(), qint64(2)); // no tools/list
    StreamCollector chat(backend.streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(chat.wait());
    // The isError answer becomes one Final chunk with no error, and its text mentions the missing
    // message argument.
    QCOMPARE(chat.errorText(), QString());
    QCOMPARE(chat.data->chunks.size(), 1);
    QCOMPARE(chat.data->chunks.first().kind, ChatChunk::Final);
    QVERIFY(chat.data->chunks.first().text.contains(QStringLiteral("message")));
    QVERIFY(disconnectAndWait(backend));
}

void TestMCPStdioBackend::chatServerSessionAndChat()
{
    SKIP_WITHOUT_MCP_PEERS();
    LogCapture logs;
    MCPStdioBackend backend(nodeConfig(MCPPeers::chatServer(), {QStringLiteral("stdio")}));
    // The backend id is the command prefixed with mcp-stdio:.
    QCOMPARE(backend.backendId(), QStringLiteral("mcp-stdio:") + MCPPeers::node());
    // The agent card advertises only chat.
    QCOMPARE(backend.agentCard().capabilities, QStringList{"chat"});
    QVERIFY(connectAndWait(backend).isOk());
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::connected());
    QCOMPARE(backend.discoveredChatTool(), std::optional<QString>(QStringLiteral("chat")));
    // The launch log line includes the pid, so only its beginning is matched.
    QVERIFY(logs.contains(QStringLiteral("Launched ") + MCPPeers::node() + QStringLiteral(" (pid ")));
    QVERIFY(logs.containsExactly(QStringLiteral("MCP session established, chat tool: chat")));

    // two turns side by side, answered by id
    StreamCollector first(backend.streamChat(userSays(QStringLiteral("one"))));
    StreamCollector second(backend.streamChat(userSays(QStringLiteral("two"))));
    QVERIFY(first.wait());
    QVERIFY(second.wait());
    QCOMPARE(first.summary(), QStringList{"f:You said: one"});
    QCOMPARE(second.summary(), QStringList{"f:You said: two"});
    // Ids so far: initialize 1, tools/list 2, and the two chats 3 and 4.
    QCOMPARE(backend.nextRequestId(), qint64(5));
    QVERIFY(disconnectAndWait(backend));
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::disconnected());

    // a chat after disconnect: the tool is still known, but there is no child
    StreamCollector after(backend.streamChat(userSays(QStringLiteral("three"))));
    QVERIFY(after.wait());
    QCOMPARE(after.errorText(), QStringLiteral("Backend has not been started"));
}

void TestMCPStdioBackend::environmentAndWorkingDirectory()
{
    SKIP_WITHOUT_MCP_PEERS();
    QTemporaryDir dir;
    auto config = nodeConfig(MCPPeers::chatServer(), {QStringLiteral("stdio")});
    config.workingDirectory = dir.path();
    // Configured variables are added to the inherited environment or replace entries in it. HOME
    // is replaced while PATH still comes from the running process.
    config.environment = {{QStringLiteral("OLVARA_PROBE"), QStringLiteral("set by config")},
                          {QStringLiteral("HOME"), QStringLiteral("/nonexistent-home")}};
    MCPStdioBackend backend(config);
    QVERIFY(connectAndWait(backend).isOk());
    const QList<QPair<QString, QString>> asks{
        {QStringLiteral("env:OLVARA_PROBE"), QStringLiteral("set by config")},
        {QStringLiteral("env:HOME"), QStringLiteral("/nonexistent-home")},
        {QStringLiteral("env:PATH"), qEnvironmentVariable("PATH")},
        {QStringLiteral("cwd"), QDir(dir.path()).canonicalPath()}};
    // The chat server answers env:NAME and cwd asks with the value it sees. The canonical path is
    // compared because the temporary directory may be reached through a symlink.
    for (const auto &[ask, expected] : asks) {
        StreamCollector answer(backend.streamChat(userSays(ask)));
        QVERIFY(answer.wait());
        QCOMPARE(answer.summary(), QStringList{QStringLiteral("f:") + expected});
    }
    QVERIFY(disconnectAndWait(backend));
}

void TestMCPStdioBackend::childEndingFailsWaitingRequestsAtOnce()
{
    SKIP_WITHOUT_MCP_PEERS();
    MCPStdioBackend backend(
        nodeConfig(MCPPeers::chatServer(), {QStringLiteral("stdio")}, QStringLiteral("crash")));
    QVERIFY(connectAndWait(backend).isOk());
    // the default time limit is minutes: an answer here comes from the end of the child's output
    StreamCollector waiting(backend.streamChat(userSays(QStringLiteral("bye"))));
    QVERIFY(waiting.wait());
    // The pending request fails with a transport error as soon as the child's output closes, and
    // the state becomes an error.
    QCOMPARE(waiting.errorText(), QStringLiteral("Transport error: The MCP server closed its output"));
    QCOMPARE(backend.statePublisher()->state(),
             BackendConnectionState::error(QStringLiteral("MCP server exited")));

    // Once the child has ended, chat fails just as it does before any connect.
    StreamCollector later(backend.streamChat(userSays(QStringLiteral("again"))));
    QVERIFY(later.wait());
    QCOMPARE(later.errorText(), QStringLiteral("Backend has not been started"));

    // connecting again starts a new child
    QVERIFY(connectAndWait(backend).isOk());
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::connected());
    QVERIFY(disconnectAndWait(backend));
}

void TestMCPStdioBackend::disconnectCancelsWaitingChat()
{
    SKIP_WITHOUT_MCP_PEERS();
    MCPStdioBackend backend(
        nodeConfig(MCPPeers::chatServer(), {QStringLiteral("stdio")}, QStringLiteral("hang")));
    QVERIFY(connectAndWait(backend).isOk());
    // The pid is kept for after disconnect: kill with signal 0 only checks that the process
    // exists, and ESRCH means it is gone.
    const qint64 pid = backend.processId();
    QVERIFY(pid > 0);
    StreamCollector waiting(backend.streamChat(userSays(QStringLiteral("wait"))));
    // Disconnecting while the hang call waits ends it with Request cancelled instead of a timeout.
    QVERIFY(disconnectAndWait(backend));
    QVERIFY(waiting.wait());
    QCOMPARE(waiting.errorText(), QStringLiteral("Request cancelled"));
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::disconnected());
    // the child has ended and been reaped
    QVERIFY(::kill(pid_t(pid), 0) == -1 && errno == ESRCH);
}

void TestMCPStdioBackend::timeLimitAndReconnect()
{
    SKIP_WITHOUT_MCP_PEERS();
    MCPStdioBackend backend(
        nodeConfig(MCPPeers::chatServer(), {QStringLiteral("stdio")}, QStringLiteral("hang")));
    // The chat time limit is cut to 200 ms so the hang call fails quickly.
    backend.chatRequestTimeout = std::chrono::milliseconds(200);
    QVERIFY(connectAndWait(backend).isOk());
    StreamCollector waiting(backend.streamChat(userSays(QStringLiteral("wait"))));
    QVERIFY(waiting.wait());
    QVERIFY2(waiting.errorText().startsWith(
                 QStringLiteral("Transport error: The MCP server did not answer within")),
             qPrintable(waiting.errorText()));

    // a second connect while the child runs replaces it; ids go on from where they were
    const qint64 firstPid = backend.processId();
    const qint64 nextId = backend.nextRequestId();
    QVERIFY(connectAndWait(backend).isOk());
    QVERIFY(backend.processId() != firstPid);
    // The second connect only sends initialize because the chat tool is configured, so the counter
    // moves by exactly one.
    QCOMPARE(backend.nextRequestId(), nextId + 1);
    QVERIFY(disconnectAndWait(backend));
}

void TestMCPStdioBackend::protocolQuirks()
{
    SKIP_WITHOUT_MCP_PEERS();
    // The quirks argument makes the scripted server send the awkward input described below.
    MCPStdioBackend backend(nodeConfig(MCPPeers::scriptedServer(), {QStringLiteral("quirks")}));
    // a string id "1", blank lines, a split answer, a server request (refused with -32601, which the
    // server reports through its tool names) and an answer for nobody are all read as they should be
    QVERIFY(connectAndWait(backend).isOk());
    // The name Generate comes from the quirks server's tool list.
    QCOMPARE(backend.discoveredChatTool(), std::optional<QString>(QStringLiteral("Generate")));

    // The asks both, bad-result and anything each steer the scripted server toward a different
    // kind of answer.
    StreamCollector both(backend.streamChat(userSays(QStringLiteral("both"))));
    QVERIFY(both.wait());
    // An error with code -32001 shows the generic JSON-RPC description instead of the server's own
    // message.
    QCOMPARE(both.errorText(), JSONRPCError::genericDescription());
    QCOMPARE(both.data->error->domain, QStringLiteral("JSONRPCError"));
    QCOMPARE(both.data->error->code, -32001);

    StreamCollector bad(backend.streamChat(userSays(QStringLiteral("bad-result"))));
    QVERIFY(bad.wait());
    // A result that does not decode as a tool result maps to this fixed message. This differs from
    // HTTP, which shows the decoder's path text.
    QCOMPARE(bad.errorText(), QStringLiteral("Invalid response: Tool result not decodable"));

    StreamCollector empty(backend.streamChat(userSays(QStringLiteral("anything"))));
    QVERIFY(empty.wait());
    // An empty answer still produces one Final chunk, with empty text.
    QCOMPARE(empty.summary(), QStringList{"f:"});
    QVERIFY(disconnectAndWait(backend));
}

void TestMCPStdioBackend::endlessLineFailsWhatWaits()
{
    // A server that writes a line without end: the request waiting for it fails with a clear error
    // once 16 MiB have come, long before its time limit. Nobody may be listening for the outcome of
    // connect(): the log and the published state say why the backend is down.
    LogCapture logs;
    // The shell writes 17,000,000 x characters with no newline and then sleeps. 17,000,000 exceeds
    // 16 MiB (16,777,216 bytes), so the line limit trips long before the sleep ends.
    MCPStdioBackend backend(
        {QStringLiteral("/bin/sh"),
         {QStringLiteral("-c"), QStringLiteral("head -c 17000000 /dev/zero | tr '\\0' x; sleep 60")},
         std::nullopt,
         {},
         QStringLiteral("Endless"),
         QStringLiteral("chat")});
    // The setup time limit is raised to 60 s so the failure can only come from the line limit.
    backend.setupRequestTimeout = std::chrono::seconds(60);
    const auto connected = connectAndWait(backend);
    QVERIFY(!connected.isOk());
    const QString reason = QStringLiteral("Invalid response: The MCP server sent a line longer than 16 MiB");
    QCOMPARE(connected.error().description(), reason);
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::error(reason));
    // The log line names the command, then the reason: "MCP server <command> failed to start:
    // <reason>".
    QVERIFY(logs.containsExactly(QStringLiteral("MCP server /bin/sh failed to start: ") + reason));
    // Disconnect after a failed connect still completes and moves the state to disconnected.
    QVERIFY(disconnectAndWait(backend));
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::disconnected());
}

void TestMCPStdioBackend::initializeErrorIsShownAndLogged()
{
    SKIP_WITHOUT_MCP_PEERS();
    LogCapture logs;
    MCPStdioBackend backend(nodeConfig(MCPPeers::scriptedServer(), {QStringLiteral("init-error")}));
    const auto result = connectAndWait(backend);
    QVERIFY(!result.isOk());
    // The initialize failure keeps its JSON-RPC origin and the server's code, -32000.
    QVERIFY(JSONRPCError::isJSONRPCError(result.error()));
    QCOMPARE(result.error().code, -32000);
    // At most 200 characters of the failure, at warning level.
    const QString reason = result.error().description().left(200);
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::error(reason));
    const QList<LogCapture::Entry> entries = logs.entries();
    // Any warning entry that ends with the truncated reason is enough, since the start of the line
    // depends on the command.
    QVERIFY(std::any_of(entries.begin(), entries.end(), [&](const LogCapture::Entry &e) {
        return e.type == QtWarningMsg && e.message.endsWith(QStringLiteral(" failed to start: ") + reason);
    }));
}

void TestMCPStdioBackend::launchFailure()
{
    // A command that cannot be found fails connect with EndpointUnreachable. The state message
    // adds "Failed to launch" and the command.
    MCPStdioBackend::Config config{
        QStringLiteral("srv-not-here"), {}, std::nullopt, {}, QStringLiteral("X"), {}};
    MCPStdioBackend backend(config);
    const auto result = connectAndWait(backend);
    QVERIFY(!result.isOk());
    QCOMPARE(result.error().code, int(BackendError::EndpointUnreachable));
    const BackendConnectionState state = backend.statePublisher()->state();
    QCOMPARE(state.kind, BackendConnectionState::Error);
    QVERIFY2(state.message.startsWith(QStringLiteral("Failed to launch srv-not-here: ")),
             qPrintable(state.message));
    QVERIFY(result.error().description().startsWith(QStringLiteral("Endpoint unreachable: ")));
    // The backend id depends on the command alone, even with every other field empty.
    QCOMPARE(MCPStdioBackend({QStringLiteral("/usr/local/bin/srv"), {}, {}, {}, {}, {}}).backendId(),
             QStringLiteral("mcp-stdio:/usr/local/bin/srv"));

    StreamCollector chat(backend.streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(chat.wait());
    QCOMPARE(chat.errorText(), QStringLiteral("Backend has not been started"));

    // stopped before the child is known to run, launchable or not: both calls still hear back
    for (const QString &command : {QStringLiteral("srv-not-here"), MCPPeers::node()}) {
        MCPStdioBackend early({command, {}, std::nullopt, {}, QStringLiteral("X"), {}});
        std::optional<Result<void>> connected;
        // The connect callback is captured instead of awaited. Disconnect follows at once, and the
        // callback must still arrive with a failure within 5 s.
        early.connect([&](Result<void> r) { connected = r; });
        QVERIFY2(disconnectAndWait(early), qPrintable(command));
        QVERIFY(QTest::qWaitFor([&] { return connected.has_value(); }, 5000));
        QVERIFY(!connected->isOk());
        QCOMPARE(early.statePublisher()->state(), BackendConnectionState::disconnected());
    }
}

// Not the open-files limit the bridge raised for itself: a server may use select.
void TestMCPStdioBackend::serverGetsThePersonsFileLimit()
{
    // An empty value means no soft limit below the hard one could be set, so the check is skipped.
    const QByteArray persons = OlvaraTest::personsFileLimitRaised();
    if (persons.isEmpty())
        QSKIP("the hard open-files limit leaves no room for a lower soft one");
    QTemporaryDir dir;
    const QString seen = dir.filePath(QStringLiteral("limit"));
    // In sh -c the first argument after the script becomes $0, here the file path, so the child
    // writes its soft open-files limit there.
    MCPStdioBackend backend({QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"), QStringLiteral("ulimit -Sn >\"$0\""), seen},
                             std::nullopt,
                             {},
                             QStringLiteral("X"),
                             {}});
    QVERIFY(!connectAndWait(backend).isOk()); // it ends without a word
    QFile file(seen);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The child's soft limit must equal the value the helper returned.
    QCOMPARE(file.readAll().trimmed(), persons);
}

void TestMCPStdioBackend::configRoundTrip()
{
    using Config = MCPStdioBackend::Config;
    const Config full{QStringLiteral("/bin/srv"), {QStringLiteral("-v"), QStringLiteral("x")},
                      QStringLiteral("/tmp"),     {{QStringLiteral("TOKEN"), QStringLiteral("t")}},
                      QStringLiteral("Srv"),      QStringLiteral("ask")};
    // A config with every field set decodes back to an equal value.
    const auto back = Config::fromJson(full.toJson());
    QVERIFY(back.isOk());
    QVERIFY(back.value() == full);
    const Config bare{QStringLiteral("/bin/srv"), {}, std::nullopt, {}, QStringLiteral("Srv"), std::nullopt};
    const QJsonObject bareJson = bare.toJson();
    // Empty arguments and environment are still written, as an empty array and an empty object.
    // The absent working directory and chat tool leave their keys out.
    QCOMPARE(bareJson.value("arguments").toArray(), QJsonArray());
    QCOMPARE(bareJson.value("environment").toObject(), QJsonObject());
    QVERIFY(!bareJson.contains("workingDirectory") && !bareJson.contains("chatToolName"));
    // The bare JSON decodes back to an equal config.
    QVERIFY(Config::fromJson(bareJson).value() == bare);
    QJsonObject missing = bareJson;
    missing.remove("environment");
    // environment must be present for fromJson to succeed, even when empty.
    QVERIFY(!Config::fromJson(missing).isOk());
}

QTEST_GUILESS_MAIN(TestMCPStdioBackend)
#include "tst_mcpstdiobackend.moc"
