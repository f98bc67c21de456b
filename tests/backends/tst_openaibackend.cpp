#include "backends/OpenAICompatibleBackend.h"
#include "openai/OpenAIStandIn.h"

#include "StreamCollector.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

class TestOpenAIBackend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void streamsDeltasAndSendsTheRequest();
    void replyBodies_data();
    void replyBodies();
    void statusFailures_data();
    void statusFailures();
    void authorizationAndOptions();
    void readsAsItArrives();
    void brokenBodyAndTimeOut();
    void endlessLineFailsTheTurn();
    void unreachableServer();
    void requestURL_data();
    void requestURL();
    void backendIdAndConfig();

private:
    // Every test backend uses model "llama3" and display name "Local". The request body test
    // checks that model name, and without a key no authorization header is sent.
    static std::shared_ptr<OpenAICompatibleBackend> backendFor(const OpenAIStandIn &server,
                                                               std::optional<QString> apiKey = std::nullopt)
    {
        OpenAICompatibleBackend::Config config{server.baseURL(), apiKey, QStringLiteral("llama3"),
                                               QStringLiteral("Local")};
        return std::make_shared<OpenAICompatibleBackend>(config);
    }
    // The system message comes first, so messages.at(1) is always the user turn and the messages
    // array has two entries.
    static ChatRequest userSays(const QString &text)
    {
        ChatRequest request;
        request.messages = {{QStringLiteral("system"), QStringLiteral("Be brief.")},
                            {QStringLiteral("user"), text}};
        return request;
    }
};

void TestOpenAIBackend::streamsDeltasAndSendsTheRequest()
{
    OpenAIStandIn server;
    QVERIFY(server.listen());
    server.enqueue(OpenAIStandIn::stream({QStringLiteral("Hel"), QStringLiteral("lo")}));
    auto backend = backendFor(server);

    StreamCollector result(backend->streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(result.wait());
    // Each delta arrives as its own chunk, and the final carries the deltas joined in order: "Hel"
    // + "lo" gives "f:Hello".
    QCOMPARE(result.summary(), (QStringList{"d:Hel", "d:lo", "f:Hello"}));
    QVERIFY(!result.data->error);

    QCOMPARE(server.received().size(), 1);
    const auto request = server.received().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/v1/chat/completions"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(request.headers.value("accept"), QByteArray("text/event-stream"));
    QVERIFY(!request.headers.contains("authorization"));
    const QJsonObject body = request.json();
    // userSays sets no options, so these five keys (model, temperature, max_tokens, stream,
    // messages) carry the default values 0.7, 1024 and true.
    QCOMPARE(body.keys().size(), 5);
    QCOMPARE(body.value("model").toString(), QStringLiteral("llama3"));
    QCOMPARE(body.value("temperature").toDouble(), 0.7);
    QCOMPARE(body.value("max_tokens").toInt(), 1024);
    QCOMPARE(body.value("stream").toBool(), true);
    const QJsonArray messages = body.value("messages").toArray();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(1).toObject(), (QJsonObject{{"role", "user"}, {"content", "Hi"}}));
}

// Each row sends its pieces in order with the given content type. No row may end with an error,
// and some rows expect no chunks at all.
void TestOpenAIBackend::replyBodies_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QStringList>("expected");
    using OA = OpenAIStandIn;
    // A [DONE] before any content still gives a final, with empty text.
    QTest::newRow("done before any content")
        << QList<QByteArray>{OA::doneLine()} << QByteArray("text/event-stream") << QStringList{"f:"};
    // When the body ends after content but without [DONE], the turn still finishes with the joined
    // text.
    QTest::newRow("body ends without done after content")
        << QList<QByteArray>{OA::deltaLine("a"), OA::deltaLine("b")} << QByteArray("text/event-stream")
        << QStringList{"d:a", "d:b", "f:ab"};
    // A body with neither content nor [DONE] gives no final at all, and still no error.
    QTest::newRow("body ends without done and without content")
        << QList<QByteArray>{": keep-alive\n\n"} << QByteArray("text/event-stream") << QStringList{};
    // A finish_reason of "length" ends the turn after delivering "y" in the same chunk, so "never"
    // is not read.
    QTest::newRow("content and finish reason in one chunk")
        << QList<QByteArray>{OA::deltaLine("x"), OA::deltaLine("y", "length"), OA::deltaLine("never")}
        << QByteArray("text/event-stream") << QStringList{"d:x", "d:y", "f:xy"};
    // A "data:" line with no space after the colon is skipped, which is why "no" never shows up.
    QTest::newRow("no space, comments and event names ignored")
        << QList<QByteArray>{"data:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n", ": comment\n",
                             "event: message\n", OA::deltaLine("yes"), OA::doneLine()}
        << QByteArray("text/event-stream") << QStringList{"d:yes", "f:yes"};
    // Lines that are not JSON, are a JSON array, have an empty or non-object choice, or carry
    // empty content are each skipped.
    QTest::newRow("unparseable and odd data lines skipped")
        << QList<QByteArray>{"data: {not json\n",
                             "data: [1,2]\n",
                             "data: {\"choices\":[]}\n",
                             "data: {\"choices\":[1]}\n",
                             "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n",
                             OA::deltaLine("ok"),
                             OA::doneLine()}
        << QByteArray("text/event-stream") << QStringList{"d:ok", "f:ok"};
    // Only a non-empty finish_reason ends the turn, so the two empty ones here let "b" through.
    QTest::newRow("empty finish reason goes on")
        << QList<QByteArray>{OA::deltaLine("a", ""),
                             "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"\"}]}\n",
                             OA::deltaLine("b", "stop")}
        << QByteArray("text/event-stream") << QStringList{"d:a", "d:b", "f:ab"};
    // A lone CR and a CR LF both end a line, even when the CR and LF fall in different pieces. A
    // line cut in the middle of its JSON is joined before it is parsed.
    QTest::newRow("CR LF and CR line ends, split across pieces")
        << QList<QByteArray>{"data: {\"choices\":[{\"delta\":{\"content\":\"p\"}}]}\r", "\ndata: {\"choi",
                             "ces\":[{\"delta\":{\"content\":\"q\"}}]}\rdata: [DONE]\r\n"}
        << QByteArray("text/event-stream") << QStringList{"d:p", "d:q", "f:pq"};
    // A whole JSON reply without data lines gives nothing: no delta, no final and no error.
    QTest::newRow("plain JSON reply without data lines")
        << QList<QByteArray>{R"({"choices":[{"message":{"role":"assistant","content":"whole"}}]})"}
        << QByteArray("application/json") << QStringList{};
    // A last line without a line end is still handled once the body ends.
    QTest::newRow("last line without line end")
        << QList<QByteArray>{OA::deltaLine("a"), "data: [DONE]"} << QByteArray("text/event-stream")
        << QStringList{"d:a", "f:a"};
}

void TestOpenAIBackend::replyBodies()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QByteArray, contentType);
    QFETCH(QStringList, expected);
    OpenAIStandIn server;
    QVERIFY(server.listen());
    OpenAIStandIn::Reply reply;
    reply.pieces = pieces;
    reply.contentType = contentType;
    server.enqueue(reply);
    auto backend = backendFor(server);
    StreamCollector result(backend->streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(result.wait());
    QCOMPARE(result.summary(), expected);
    QCOMPARE(result.errorText(), QString());
}

// Only 429 gets its own wording; the other statuses report just the number. A 302 with no Location
// is reported as a failure.
void TestOpenAIBackend::statusFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("description");
    QTest::newRow("429") << 429 << "Invalid response: Rate limited (HTTP 429)";
    QTest::newRow("401") << 401 << "Invalid response: HTTP 401";
    QTest::newRow("500") << 500 << "Invalid response: HTTP 500";
    QTest::newRow("302 without location") << 302 << "Invalid response: HTTP 302";
}

void TestOpenAIBackend::statusFailures()
{
    QFETCH(int, status);
    QFETCH(QString, description);
    OpenAIStandIn server;
    QVERIFY(server.listen());
    // The body would stream a delta, but an empty summary is expected, so a failing status means
    // the body is not turned into chunks.
    OpenAIStandIn::Reply reply = OpenAIStandIn::stream({QStringLiteral("must not be read")});
    reply.status = status;
    server.enqueue(reply);
    auto backend = backendFor(server);
    StreamCollector result(backend->streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(result.wait());
    QCOMPARE(result.summary(), QStringList());
    QCOMPARE(result.errorText(), description);
}

void TestOpenAIBackend::authorizationAndOptions()
{
    OpenAIStandIn server;
    QVERIFY(server.listen());
    auto withKey = backendFor(server, QStringLiteral("sk-test"));
    ChatRequest request = userSays(QStringLiteral("Hi"));
    request.temperature = 0.2;
    request.maxTokens = 77;
    // Even with stream set to false the turn goes through streamChat, and the body then carries
    // stream false.
    request.stream = false;
    QVERIFY(StreamCollector(withKey->streamChat(request)).wait());
    // An empty key, not a missing one, is used here, and no authorization header is expected for
    // it either.
    auto emptyKey = backendFor(server, QString());
    QVERIFY(StreamCollector(emptyKey->streamChat(userSays(QStringLiteral("Hi")))).wait());

    const auto received = server.received();
    QCOMPARE(received.size(), 2);
    QCOMPARE(received.at(0).headers.value("authorization"), QByteArray("Bearer sk-test"));
    QCOMPARE(received.at(0).json().value("temperature").toDouble(), 0.2);
    QCOMPARE(received.at(0).json().value("max_tokens").toInt(), 77);
    QCOMPARE(received.at(0).json().value("stream").toBool(), false);
    QVERIFY(!received.at(1).headers.contains("authorization"));
}

void TestOpenAIBackend::readsAsItArrives()
{
    OpenAIStandIn server;
    QVERIFY(server.listen());
    OpenAIStandIn::Reply reply = OpenAIStandIn::stream({QStringLiteral("first"), QStringLiteral("second")});
    reply.holdAfter = 1; // the first delta goes out, the rest waits
    server.enqueue(reply);
    auto backend = backendFor(server);
    StreamCollector result(backend->streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(result.waitForChunks(1));
    QCOMPARE(result.summary(), QStringList{"d:first"});
    QVERIFY(!result.data->finished);
    server.release();
    QVERIFY(result.wait());
    QCOMPARE(result.summary(), (QStringList{"d:first", "d:second", "f:firstsecond"}));
}

void TestOpenAIBackend::brokenBodyAndTimeOut()
{
    OpenAIStandIn server;
    QVERIFY(server.listen());
    // The delta sent before the drop is still delivered. The failure then comes from the
    // QNetworkReply domain, not from reading the body.
    OpenAIStandIn::Reply broken = OpenAIStandIn::stream({QStringLiteral("part")}, false);
    broken.dropConnection = true;
    server.enqueue(broken);
    auto backend = backendFor(server);
    StreamCollector brokenResult(backend->streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(brokenResult.wait());
    QCOMPARE(brokenResult.summary(), QStringList{"d:part"});
    QVERIFY(brokenResult.data->error.has_value());
    QCOMPARE(brokenResult.data->error->domain, QStringLiteral("QNetworkReply"));

    OpenAIStandIn::Reply silent = OpenAIStandIn::stream({QStringLiteral("late")});
    // With holdAfter 0 nothing is sent. The 200 ms resourceTimeout is set only after the first
    // turn, so it affects only this second turn on the same backend.
    silent.holdAfter = 0;
    server.enqueue(silent);
    backend->resourceTimeout = std::chrono::milliseconds(200);
    StreamCollector timedOut(backend->streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(timedOut.wait());
    QCOMPARE(timedOut.summary(), QStringList());
    QCOMPARE(timedOut.errorText(), QStringLiteral("The request timed out."));
}

void TestOpenAIBackend::endlessLineFailsTheTurn()
{
    // A server that never ends its line: what came before counts, then the turn fails at 16 MiB.
    OpenAIStandIn server;
    QVERIFY(server.listen());
    OpenAIStandIn::Reply reply;
    // The second piece is 16 MiB + 1 bytes of 'x' plus the 6-byte "data: " prefix. holdAfter 2
    // keeps the connection open after both pieces, so the failure must come from the line length
    // and not from the body ending.
    reply.pieces = {OpenAIStandIn::deltaLine("a"), "data: " + QByteArray(16 * 1024 * 1024 + 1, 'x')};
    reply.holdAfter = 2;
    server.enqueue(reply);
    auto backend = backendFor(server);
    StreamCollector result(backend->streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(result.wait());
    QCOMPARE(result.summary(), QStringList{"d:a"});
    QCOMPARE(result.errorText(), QStringLiteral("Invalid response: Reply line longer than 16 MiB"));
}

void TestOpenAIBackend::unreachableServer()
{
    // A probe server on port 0 gets a free port from the system and closes when its scope ends, so
    // the backend aims at a port where nothing listens.
    quint16 freePort;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    OpenAICompatibleBackend backend({QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(freePort)),
                                     std::nullopt, QStringLiteral("m"), QStringLiteral("Off")});
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::disconnected());
    bool connected = false;
    // connect succeeds even though nothing listens, so connecting here does not contact the
    // server.
    backend.connect([&](Result<void> r) { connected = r.isOk(); });
    QTRY_VERIFY(connected);
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::connected());

    StreamCollector result(backend.streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(result.wait());
    QCOMPARE(result.data->error->domain, QStringLiteral("QNetworkReply"));
    QCOMPARE(result.errorText(), QStringLiteral("Connection refused"));
    // A refused request fails only its own turn; the backend state stays connected.
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::connected());

    bool disconnected = false;
    backend.disconnect([&] { disconnected = true; });
    QTRY_VERIFY(disconnected);
    QCOMPARE(backend.statePublisher()->state(), BackendConnectionState::disconnected());

    // A file URL is rejected as a non-HTTP response instead of being read.
    OpenAICompatibleBackend notHttp(
        {QUrl(QStringLiteral("file:///tmp/v1")), std::nullopt, QStringLiteral("m"), QStringLiteral("File")});
    StreamCollector fileResult(notHttp.streamChat(userSays(QStringLiteral("Hi"))));
    QVERIFY(fileResult.wait());
    QCOMPARE(fileResult.errorText(), QStringLiteral("Invalid response: Non-HTTP response"));
}

// The path gets "/chat/completions" without doubling a trailing slash, an empty path gets one
// slash, and any query stays at the end.
void TestOpenAIBackend::requestURL_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no trailing slash") << "http://localhost:11434/v1"
                                       << "http://localhost:11434/v1/chat/completions";
    QTest::newRow("trailing slash") << "http://localhost:11434/v1/"
                                    << "http://localhost:11434/v1/chat/completions";
    QTest::newRow("empty path") << "http://example.test"
                                << "http://example.test/chat/completions";
    QTest::newRow("query kept") << "https://h.test/api?x=1"
                                << "https://h.test/api/chat/completions?x=1";
}

void TestOpenAIBackend::requestURL()
{
    QFETCH(QString, base);
    QFETCH(QString, expected);
    QCOMPARE(OpenAICompatibleBackend::chatCompletionsURL(QUrl(base)).toString(), expected);
}

void TestOpenAIBackend::backendIdAndConfig()
{
    using Config = OpenAICompatibleBackend::Config;
    const Config ollama{QUrl(QStringLiteral("http://localhost:11434/v1")), std::nullopt,
                        QStringLiteral("qwen"), QStringLiteral("A")};
    const Config studio{QUrl(QStringLiteral("http://localhost:1234/v1")), std::nullopt,
                        QStringLiteral("qwen"), QStringLiteral("B")};
    // The id is built from the host and the model only: the port and display name differ between
    // these configs, yet the ids match. A URL with no host gives "unknown".
    QCOMPARE(OpenAICompatibleBackend::makeBackendId(ollama), QStringLiteral("openai-compat:localhost:qwen"));
    QCOMPARE(OpenAICompatibleBackend::makeBackendId(studio), OpenAICompatibleBackend::makeBackendId(ollama));
    QCOMPARE(
        OpenAICompatibleBackend::makeBackendId({QUrl(QStringLiteral("v1")), {}, QStringLiteral("m"), {}}),
        QStringLiteral("openai-compat:unknown:m"));

    OpenAICompatibleBackend backend(ollama);
    QCOMPARE(backend.displayName(), QStringLiteral("A"));
    QCOMPARE(backend.agentCard().agentId, backend.backendId());
    QCOMPARE(backend.agentCard().capabilities, (QStringList{"chat", "streaming"}));
    QCOMPARE(backend.agentCard().version, QStringLiteral("1.0"));

    Config withKey = ollama;
    withKey.apiKey = QStringLiteral("k");
    // The API key takes part in Config equality.
    QVERIFY(!(withKey == ollama));
    // toJson() with its default keeps the key, so the round trip gives an equal config;
    // toJson(false) leaves apiKey out.
    auto back = Config::fromJson(withKey.toJson());
    QVERIFY(back.isOk());
    QVERIFY(back.value() == withKey);
    QVERIFY(!withKey.toJson(false).contains("apiKey"));
    // A base URL that cannot be parsed or a missing model makes fromJson fail, while an unknown
    // key such as "x" is ignored.
    QVERIFY(!Config::fromJson(QJsonObject{{"baseURL", "http://[bad"}, {"model", "m"}, {"displayName", "d"}})
                 .isOk());
    QVERIFY(!Config::fromJson(QJsonObject{{"baseURL", "http://h"}, {"displayName", "d"}}).isOk());
    QVERIFY(
        Config::fromJson(QJsonObject{{"baseURL", "http://h"}, {"model", "m"}, {"displayName", "d"}, {"x", 1}})
            .isOk());
}

QTEST_GUILESS_MAIN(TestOpenAIBackend)
#include "tst_openaibackend.moc"
