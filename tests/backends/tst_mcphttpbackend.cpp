/*
 * Checks the HTTP MCP backend against two peers: a separate MCP server process for full sessions,
 * skipped when the peers are unavailable, and an in-process OpenAIStandIn that answers from a
 * queue of Reply values and records every request it got. A connect sends initialize and then the
 * notifications/initialized notification, and it also sends tools/list when no chat tool is
 * configured. After that, streamChat sends one tools/call and disconnect sends a DELETE for the
 * held session. Queued replies must follow this order, and the request ids the backend hands out
 * follow it too.
 */
#include "backends/MCPHTTPBackend.h"
#include "openai/OpenAIStandIn.h"
#include "platform/Logging.h"

#include "MCPPeers.h"
#include "StreamCollector.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using Reply = OpenAIStandIn::Reply;

class TestMCPHTTPBackend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sessionChatAndDelete();
    void plainJSONReplies();
    void reconnectEndsTheHeldSession();
    void setupReplies_data();
    void setupReplies();
    void headersAndSessionId();
    void chatReplies_data();
    void chatReplies();
    void withoutConnect();
    void configRoundTrip();

private:
    // Builds a reply whose body is sent as one piece, with the given status and content type. The
    // type defaults to plain JSON.
    static Reply jsonReply(const QByteArray &body, int status = 200,
                           const QByteArray &type = "application/json")
    {
        Reply reply;
        reply.status = status;
        reply.contentType = type;
        reply.pieces = {body};
        return reply;
    }
    // A 202 with no body and no content type. It answers the initialized notification and, where
    // queued, the DELETE.
    static Reply accepted() { return jsonReply({}, 202, {}); }
    // A successful initialize response for the given JSON-RPC id. Id 1 matches the backend's first
    // request.
    static QByteArray initResult(int id)
    {
        return QStringLiteral(
                   R"({"jsonrpc":"2.0","id":%1,"result":{"protocolVersion":"2025-03-26","capabilities":{}}})")
            .arg(id)
            .toUtf8();
    }
};

void TestMCPHTTPBackend::sessionChatAndDelete()
{
    SKIP_WITHOUT_MCP_PEERS();
    MCPHTTPServerProcess server;
    QVERIFY(server.waitUntilListening());
    LogCapture logs;
    MCPHTTPBackend backend(
        {server.endpoint(), QStringLiteral("k1"), {}, QStringLiteral("Remote"), std::nullopt});
    // The backend id is the endpoint URL prefixed with mcp-http:.
    QCOMPARE(backend.backendId(), QStringLiteral("mcp-http:") + server.endpoint().toString());

    // No chat tool is configured, so connect also runs tools/list and picks chat from the server's
    // list.
    QVERIFY(connectAndWait(backend).isOk());
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::connected());
    QVERIFY(backend.sessionId().has_value());
    const QString session = *backend.sessionId();
    QCOMPARE(backend.discoveredChatTool(), std::optional<QString>(QStringLiteral("chat")));
    QVERIFY(logs.containsExactly(QStringLiteral("MCP HTTP session established, chat tool: chat")));

    StreamCollector chat(backend.streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(chat.wait());
    QCOMPARE(chat.summary(), QStringList{"f:You said: Hi"});
    QCOMPARE(backend.nextRequestId(), qint64(4)); // initialize 1, tools/list 2, chat 3

    QVERIFY(disconnectAndWait(backend));
    // Waiting for the server process to report the closed session confirms that the DELETE carried
    // the session id held before disconnect.
    QVERIFY(server.waitForLine(QStringLiteral("SESSION-CLOSED ") + session));
    QVERIFY(!backend.sessionId());
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::disconnected());

    const QStringList lines = server.lines();
    const QString bearer = QStringLiteral(" Bearer k1");
    // The server logs each request with its HTTP method, JSON-RPC method, session id and
    // authorization, using - for an absent field. initialize goes out before any session exists,
    // and DELETE has no JSON-RPC method. Every request carries the key k1 as a Bearer token.
    QVERIFY(lines.contains(QStringLiteral("REQUEST POST initialize - Bearer k1")));
    QVERIFY(lines.contains(QStringLiteral("REQUEST POST notifications/initialized ") + session + bearer));
    QVERIFY(lines.contains(QStringLiteral("REQUEST POST tools/list ") + session + bearer));
    QVERIFY(lines.contains(QStringLiteral("REQUEST POST tools/call ") + session + bearer));
    QVERIFY(lines.contains(QStringLiteral("REQUEST DELETE - ") + session + bearer));
}

void TestMCPHTTPBackend::plainJSONReplies()
{
    SKIP_WITHOUT_MCP_PEERS();
    MCPHTTPServerProcess server({QStringLiteral("--json")});
    QVERIFY(server.waitUntilListening());
    // Same session flow with the server process started with --json and no API key. The chat
    // answer must be the same as in the default run.
    MCPHTTPBackend backend({server.endpoint(), std::nullopt, {}, QStringLiteral("Remote"), std::nullopt});
    QVERIFY(connectAndWait(backend).isOk());
    StreamCollector chat(backend.streamChat(userSays(QStringLiteral("plain"))));
    QVERIFY(chat.wait());
    QCOMPARE(chat.summary(), QStringList{"f:You said: plain"});
    QVERIFY(disconnectAndWait(backend));
}

void TestMCPHTTPBackend::reconnectEndsTheHeldSession()
{
    SKIP_WITHOUT_MCP_PEERS();
    MCPHTTPServerProcess server;
    QVERIFY(server.waitUntilListening());
    MCPHTTPBackend backend(
        {server.endpoint(), std::nullopt, {}, QStringLiteral("Remote"), QStringLiteral("chat")});
    QVERIFY(connectAndWait(backend).isOk());
    const QString first = backend.sessionId().value_or(QString());
    QVERIFY(!first.isEmpty());
    // Connecting while a session is held must close that session, which the server reports, and
    // open a new one with a different id.
    QVERIFY(connectAndWait(backend).isOk());
    QVERIFY(server.waitForLine(QStringLiteral("SESSION-CLOSED ") + first));
    QVERIFY(backend.sessionId().has_value() && *backend.sessionId() != first);
    QCOMPARE(backend.nextRequestId(), qint64(3)); // two initializes, no tools/list
    StreamCollector chat(backend.streamChat(userSays(QStringLiteral("again"))));
    QVERIFY(chat.wait());
    QCOMPARE(chat.summary(), QStringList{"f:You said: again"});
    QVERIFY(disconnectAndWait(backend));
}

// Rows give the reply to initialize, the expected connect error text (empty for success), and the
// session id the backend should still hold afterwards.
void TestMCPHTTPBackend::setupReplies_data()
{
    QTest::addColumn<Reply>("initializeReply");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("session");
    // Content type matching ignores parameters such as charset.
    QTest::newRow("json with charset")
        << jsonReply(initResult(1), 200, "application/json; charset=utf-8") << ""
        << "";
    // The match is case sensitive, so Application/JSON is rejected.
    QTest::newRow("capital content type") << jsonReply(initResult(1), 200, "Application/JSON")
                                          << "Invalid response: Unknown content type: Application/JSON"
                                          << "";
    // A missing content type gives the same error with nothing after the colon.
    QTest::newRow("no content type") << jsonReply(initResult(1), 200, {})
                                     << "Invalid response: Unknown content type: "
                                     << "";
    // In an event stream, data lines that are notifications are passed over until the response
    // with the matching id arrives.
    QTest::newRow("event stream, notification first")
        << jsonReply("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\ndata: " +
                         initResult(1) + "\n\n",
                     200, "text/event-stream")
        << ""
        << "";
    // The string id "1" does not match the numeric request id 1, so nothing in the stream counts
    // as the response.
    QTest::newRow("event stream with the id as a string")
        << jsonReply("data: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{}}\n\n", 200, "text/event-stream")
        << "Invalid response: SSE contained no matching response"
        << "";
    // An error member in place of result fails connect with this fixed message instead of the
    // JSON-RPC error.
    QTest::newRow("error member instead of result")
        << jsonReply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"no"}})")
        << "Invalid response: Initialize returned no result"
        << "";
    // Even on HTTP 500 the Mcp-Session-Id header of the reply is stored, so the session column
    // expects from-error.
    Reply failing = jsonReply("{}", 500);
    failing.headers = {{"Mcp-Session-Id", "from-error"}};
    QTest::newRow("error status still gives the session") << failing << "Invalid response: HTTP 500"
                                                          << "from-error";
    // A server that never stops its answer: the request fails once 16 MiB have come.
    Reply endless = jsonReply(QByteArray(16 * 1024 * 1024 + 1, ' '));
    // The body is 16 * 1024 * 1024 + 1 = 16,777,217 bytes, one over the limit, so the size check
    // fails the request before the reply ends.
    endless.holdAfter = 1;
    QTest::newRow("endless body") << endless << "Invalid response: Reply larger than 16 MiB"
                                  << "";
}

void TestMCPHTTPBackend::setupReplies()
{
    QFETCH(Reply, initializeReply);
    QFETCH(QString, failure);
    QFETCH(QString, session);
    OpenAIStandIn server;
    QVERIFY(server.listen());
    server.enqueue(initializeReply);
    // The second reply answers the initialized notification. Because chat is configured, no
    // tools/list follows.
    server.enqueue(accepted());
    MCPHTTPBackend backend({server.baseURL(QStringLiteral("/mcp")),
                            std::nullopt,
                            {},
                            QStringLiteral("S"),
                            QStringLiteral("chat")});
    const auto result = connectAndWait(backend);
    // An ok result maps to an empty string, so success and failure both compare against the
    // failure column.
    QCOMPARE(result.isOk() ? QString() : result.error().description(), failure);
    // On failure the published state carries the same text as the returned error.
    QCOMPARE(backend.statePublisher()->state(), failure.isEmpty() ? BackendConnectionState::connected()
                                                                  : BackendConnectionState::error(failure));
    QCOMPARE(backend.sessionId().value_or(QString()), session);
}

void TestMCPHTTPBackend::headersAndSessionId()
{
    OpenAIStandIn server;
    QVERIFY(server.listen());
    Reply init = jsonReply(initResult(1));
    init.headers = {{"Mcp-Session-Id", "s1"}};
    server.enqueue(init);
    server.enqueue(accepted());
    // The server offers Chat. With no tool configured, the backend picks it and keeps the capital
    // letter.
    Reply tools = jsonReply(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"Chat"}]}})");
    tools.headers = {{"Mcp-Session-Id", "s2"}}; // a later, different id is ignored
    server.enqueue(tools);
    // The chat reply holds a progress notification and then an error for id 77, not for the
    // request's id 3.
    server.enqueue(
        jsonReply("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                  "data: {\"jsonrpc\":\"2.0\",\"id\":77,\"error\":{\"code\":-32000,\"message\":\"x\"}}\n\n",
                  200, "text/event-stream"));
    server.enqueue(accepted());

    // Custom header names are given in mixed case. The accept value replaces the backend's own on
    // initialize, and MCP-SESSION-ID is only sent while no session is held.
    const QMap<QString, QString> custom{{QStringLiteral("accept"), QStringLiteral("application/json")},
                                        {QStringLiteral("MCP-SESSION-ID"), QStringLiteral("custom")},
                                        {QStringLiteral("X-Extra"), QStringLiteral("1")}};
    // An empty but present apiKey still produces an Authorization header.
    MCPHTTPBackend backend(
        {server.baseURL(QStringLiteral("/mcp")), QString(), custom, QStringLiteral("S"), {}});
    QVERIFY(connectAndWait(backend).isOk());
    QCOMPARE(backend.sessionId(), std::optional<QString>(QStringLiteral("s1")));
    QCOMPARE(backend.discoveredChatTool(), std::optional<QString>(QStringLiteral("Chat")));

    // an error member for another id still ends the turn
    StreamCollector chat(backend.streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(chat.wait());
    QCOMPARE(chat.data->error->domain, QStringLiteral("JSONRPCError"));
    QCOMPARE(chat.summary(), QStringList());
    QVERIFY(disconnectAndWait(backend));

    const auto received = server.received();
    QCOMPARE(received.size(), 5);
    // Header names are looked up in lower case. On initialize the custom accept and custom session
    // id go out as configured.
    QCOMPARE(received.at(0).headers.value("accept"), QByteArray("application/json"));
    QCOMPARE(received.at(0).headers.value("authorization"),
             QByteArray("Bearer")); // "Bearer " with an empty key
    QCOMPARE(received.at(0).headers.value("mcp-session-id"), QByteArray("custom"));
    QCOMPARE(received.at(0).headers.value("x-extra"), QByteArray("1"));
    QCOMPARE(received.at(0).json().value("id").toInt(), 1);
    // The initialized notification carries neither id nor params, and tools/list carries no
    // params.
    QVERIFY(!received.at(1).json().contains("id"));
    QVERIFY(!received.at(1).json().contains("params"));
    QVERIFY(!received.at(2).json().contains("params"));
    // Every request after initialize carries s1, the first session id. It wins over both the
    // custom header and the later s2.
    for (int i = 1; i <= 3; ++i)
        QCOMPARE(received.at(i).headers.value("mcp-session-id"), QByteArray("s1"));
    // tools/call gets id 3 after initialize 1 and tools/list 2, since the notification takes no
    // id.
    QCOMPARE(received.at(3).json().value("id").toInt(), 3);
    QCOMPARE(received.at(3).json().value("params").toObject().value("name").toString(),
             QStringLiteral("Chat"));
    // DELETE keeps the session and authorization headers but drops the custom X-Extra header.
    QCOMPARE(received.at(4).method, QByteArray("DELETE"));
    QCOMPARE(received.at(4).headers.value("mcp-session-id"), QByteArray("s1"));
    QCOMPARE(received.at(4).headers.value("authorization"), QByteArray("Bearer"));
    QVERIFY(!received.at(4).headers.contains("x-extra"));
    QVERIFY(!backend.sessionId());
}

void TestMCPHTTPBackend::chatReplies_data()
{
    QTest::addColumn<Reply>("chatReply");
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QString>("failure");
    // Id 2 matches the tools/call request: chat is configured, so ids run initialize 1, then
    // tools/call 2.
    const QByteArray answer =
        R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]}})";
    // CRLF line endings in the event stream are accepted, and both text items join into one final
    // chunk, AB.
    QTest::newRow("event stream") << jsonReply("data: " + answer + "\r\n\r\n", 200, "text/event-stream")
                                  << QStringList{"f:AB"} << "";
    QTest::newRow("plain JSON") << jsonReply(answer) << QStringList{"f:AB"} << "";
    // An event-stream content type whose body has no data: lines ends the turn with no chunks and
    // no error.
    QTest::newRow("event stream without data lines")
        << jsonReply(answer, 200, "text/event-stream") << QStringList{} << "";
    // A response only for id 9 also ends the turn with neither chunks nor error.
    QTest::newRow("other id only") << jsonReply("data: " +
                                                    QByteArray(answer).replace("\"id\":2", "\"id\":9") + "\n",
                                                200, "text/event-stream")
                                   << QStringList{} << "";
    // A 503 fails the chat with the status code in the error text.
    QTest::newRow("error status") << jsonReply("{}", 503) << QStringList{} << "Invalid response: HTTP 503";
    // The 16 MiB limit applies to a single unfinished event-stream line just as it does to a plain
    // JSON body.
    Reply endlessLine = jsonReply("data: " + QByteArray(16 * 1024 * 1024 + 1, 'x'), 200, "text/event-stream");
    endlessLine.holdAfter = 1;
    QTest::newRow("endless event-stream line")
        << endlessLine << QStringList{} << "Invalid response: Reply larger than 16 MiB";
    Reply endlessJSON = jsonReply(QByteArray(16 * 1024 * 1024 + 1, ' '));
    endlessJSON.holdAfter = 1;
    QTest::newRow("endless JSON body")
        << endlessJSON << QStringList{} << "Invalid response: Reply larger than 16 MiB";
    // A result that fails MCPToolCallResult decoding reports the decoder's message, with its
    // content.0 path, and no "Invalid response" prefix.
    QTest::newRow("result not a tool result")
        << jsonReply(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"no type"}]}})") << QStringList{}
        << "No value associated with key \"type\" (at content.0)";
}

void TestMCPHTTPBackend::chatReplies()
{
    QFETCH(Reply, chatReply);
    QFETCH(QStringList, chunks);
    QFETCH(QString, failure);
    OpenAIStandIn server;
    QVERIFY(server.listen());
    server.enqueue(jsonReply(initResult(1)));
    server.enqueue(accepted());
    server.enqueue(chatReply);
    MCPHTTPBackend backend({server.baseURL(QStringLiteral("/mcp")),
                            std::nullopt,
                            {},
                            QStringLiteral("S"),
                            QStringLiteral("chat")});
    QVERIFY(connectAndWait(backend).isOk());
    StreamCollector chat(backend.streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(chat.wait());
    QCOMPARE(chat.summary(), chunks);
    QCOMPARE(chat.errorText(), failure);
    // The tools/call request, the third received, offers both content types in accept.
    QCOMPARE(server.received().at(2).headers.value("accept"),
             QByteArray("application/json, text/event-stream"));
}

// streamChat before connect fails at once without any network request. Disconnect on a
// never-connected backend still completes and reports disconnected.
void TestMCPHTTPBackend::withoutConnect()
{
    OpenAIStandIn server;
    QVERIFY(server.listen());
    MCPHTTPBackend backend(
        {server.baseURL(QStringLiteral("/mcp")), std::nullopt, {}, QStringLiteral("S"), {}});
    StreamCollector chat(backend.streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(chat.wait());
    QCOMPARE(chat.errorText(), QStringLiteral("Backend has not been started"));
    QVERIFY(disconnectAndWait(backend));
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::disconnected());
    QCOMPARE(server.received().size(), 0);
}

void TestMCPHTTPBackend::configRoundTrip()
{
    using Config = MCPHTTPBackend::Config;
    const Config config{QUrl(QStringLiteral("https://mcp.example.test/mcp")),
                        QStringLiteral("key"),
                        {{QStringLiteral("X-Team"), QStringLiteral("a")}},
                        QStringLiteral("Remote"),
                        QStringLiteral("ask")};
    // toJson with no argument includes the API key, so decoding gives back an equal config.
    QVERIFY(Config::fromJson(config.toJson()).value() == config);
    // toJson(false) leaves apiKey out.
    const QJsonObject stored = config.toJson(false);
    QVERIFY(!stored.contains("apiKey"));
    QJsonObject noHeaders = stored;
    noHeaders.remove("customHeaders");
    // customHeaders must be present for fromJson to succeed.
    QVERIFY(!Config::fromJson(noHeaders).isOk());
}

QTEST_GUILESS_MAIN(TestMCPHTTPBackend)
#include "tst_mcphttpbackend.moc"
