// The whole road through real sockets and processes: a companion's chat message goes through the
// relay stand-in to the bridge, on to a configured backend restored from the stored list (an
// OpenAI-compatible server, an MCP server over stdio, one over HTTP), and the answer comes back.

#include "backends/BackendConfigStore.h"
#include "core/BackendRegistry.h"
#include "openai/OpenAIStandIn.h"
#include "support/HostilePeerText.h"
#include "support/bridge/BridgeFixture.h"

#include "MCPPeers.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

using StoredConfig = BackendConfig;

// Each test stores one backend config, runs the bridge fixture, sends one chat message from the
// companion, and checks the replies it gets back.
class TestBackendsEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // BridgeConnectionState is registered as a metatype, so signals carrying it can be spied on or
    // queued.
    void initTestCase() { qRegisterMetaType<BridgeConnectionState>(); }
    // The shared store is emptied after each test, so the next chatThrough registers only its own
    // entry.
    void cleanup() { BackendConfigStore::shared().configs.clear(); }

    void openAICompatibleStreamsBack()
    {
        OpenAIStandIn server;
        QVERIFY(server.listen());
        // Two delta chunks: each reply chunk carries its delta and the text so far, and the end
        // carries the whole text.
        server.enqueue(OpenAIStandIn::stream({QStringLiteral("Hel"), QStringLiteral("lo")}));
        const OpenAICompatibleBackend::Config config{server.baseURL(), QStringLiteral("sk-e2e"),
                                                     QStringLiteral("m"), QStringLiteral("Local")};
        const ChatReplies replies =
            chatThrough(StoredConfig::openAICompatible(config), QStringLiteral("Say hello"));
        QCOMPARE(replies.ends.size(), 1);
        QCOMPARE(text(replies.ends.first(), "content"), QStringLiteral("Hello"));
        QCOMPARE(replies.chunks.size(), 2);
        QCOMPARE(text(replies.chunks.at(0), "delta"), QStringLiteral("Hel"));
        QCOMPARE(text(replies.chunks.at(1), "accumulated"), QStringLiteral("Hello"));
        QCOMPARE(server.received().size(), 1);
        // The configured API key reaches the server as a bearer authorization header.
        QCOMPARE(server.received().first().headers.value("authorization"), QByteArray("Bearer sk-e2e"));
    }

    void openAICompatibleFailureIsOneErrorReply()
    {
        OpenAIStandIn server;
        QVERIFY(server.listen());
        OpenAIStandIn::Reply limited;
        // An HTTP 429 becomes one error response shown to the companion, and no end message is
        // sent.
        limited.status = 429;
        server.enqueue(limited);
        const OpenAICompatibleBackend::Config config{server.baseURL(), std::nullopt, QStringLiteral("m"),
                                                     QStringLiteral("Local")};
        const ChatReplies replies = chatThrough(StoredConfig::openAICompatible(config), QStringLiteral("Hi"));
        QCOMPARE(replies.ends.size(), 0);
        QCOMPARE(replies.responses.size(), 1);
        QCOMPARE(text(replies.responses.first(), "content"),
                 QStringLiteral("⚠️ Bridge error: Invalid response: Rate limited (HTTP 429)"));
    }

    void mcpServerOverStdioAnswersWhole()
    {
        SKIP_WITHOUT_MCP_PEERS();
        const MCPStdioBackend::Config config{MCPPeers::node(),
                                             {MCPPeers::chatServer(), QStringLiteral("stdio")},
                                             std::nullopt,
                                             {},
                                             QStringLiteral("Local MCP"),
                                             std::nullopt};
        const ChatReplies replies = chatThrough(StoredConfig::mcpStdio(config), QStringLiteral("over stdio"));
        QCOMPARE(replies.ends.size(), 1);
        QCOMPARE(text(replies.ends.first(), "content"), QStringLiteral("You said: over stdio"));
        // The stdio MCP server answers in one piece, so no chunks are sent.
        QCOMPARE(replies.chunks.size(), 0);
    }

    void mcpServerOverHTTPAnswersWhole()
    {
        SKIP_WITHOUT_MCP_PEERS();
        // The server process lives for the whole test, and its destructor kills it.
        MCPHTTPServerProcess server;
        QVERIFY(server.waitUntilListening());
        const MCPHTTPBackend::Config config{
            server.endpoint(), std::nullopt, {}, QStringLiteral("Remote MCP"), std::nullopt};
        const ChatReplies replies = chatThrough(StoredConfig::mcpHTTP(config), QStringLiteral("over HTTP"));
        QCOMPARE(replies.ends.size(), 1);
        QCOMPARE(text(replies.ends.first(), "content"), QStringLiteral("You said: over HTTP"));
    }

    // What a backend's server sends reaches the log only escaped: an error status's reason phrase
    // and body, a body broken off, an MCP server's tool names and error messages.
    void peerTextsReachTheLogEscaped_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("tools");     // an MCP server's tool names, comma-separated
        QTest::addColumn<QStringList>("lines"); // the log holds a line holding each
        const QString hostile = OlvaraTest::hostilePeerText();
        const QString tool = loggablePeerText(hostile);
        const QString mcpFailure = QStringLiteral("Chat failed for m-1: The agent server reported an error.");
        QTest::newRow("OpenAI-compatible error status")
            << "openai-status" << QString()
            << QStringList{QStringLiteral("Chat failed for m-1: Invalid response: HTTP 500")};
        QTest::newRow("OpenAI-compatible body broken off") << "openai-broken" << QString() << QStringList{};
        QTest::newRow("MCP server over stdio")
            << "mcp-stdio" << hostile
            << QStringList{QStringLiteral("MCP session established, chat tool: ") + tool, mcpFailure};
        // Two tool names and no chat-capable tool, so the start fails. The log line lists the
        // available tools, and the first 40 characters of the escaped name are checked.
        QTest::newRow("MCP server over stdio without a chat tool")
            << "mcp-stdio" << hostile + QStringLiteral(",") + hostile + QStringLiteral("2")
            << QStringList{
                   QStringLiteral(
                       " failed to start: Invalid response: No chat-capable tool found. Available: ") +
                   tool.left(40)};
        QTest::newRow("MCP server over HTTP")
            << "mcp-http" << hostile
            << QStringList{QStringLiteral("MCP HTTP session established, chat tool: ") + tool, mcpFailure};
    }

    void peerTextsReachTheLogEscaped()
    {
        QFETCH(QString, road);
        QFETCH(QString, tools);
        QFETCH(QStringList, lines);
        const QString hostile = OlvaraTest::hostilePeerText();
        // --tools sets the tool names the MCP chat server offers. --fail makes it answer chat with
        // the hostile text as its error.
        const QStringList mcpArguments{QStringLiteral("--tools=") + tools,
                                       QStringLiteral("--fail=") + hostile};
        LogCapture log;
        ChatReplies replies;
        if (road.startsWith(QLatin1String("openai"))) {
            OpenAIStandIn server;
            QVERIFY(server.listen());
            OpenAIStandIn::Reply reply;
            // The HTTP reason phrase is the hostile one-line text, so the error path has to escape
            // it too.
            reply.reason = OlvaraTest::hostileOneLineText().toUtf8();
            if (road == QLatin1String("openai-status")) {
                reply.status = 500;
                reply.contentType = "application/json";
                reply.pieces = {
                    QJsonDocument(QJsonObject{{QStringLiteral("error"),
                                               QJsonObject{{QStringLiteral("message"), hostile}}}})
                        .toJson()};
            } else {
                reply.pieces = {OpenAIStandIn::deltaLine(QStringLiteral("par")),
                                OpenAIStandIn::dataLine(QJsonObject{{QStringLiteral("error"), hostile}})};
                // After one delta and a data line carrying the hostile error, the connection is
                // dropped, so the body is broken off.
                reply.dropConnection = true;
            }
            server.enqueue(reply);
            replies =
                chatThrough(StoredConfig::openAICompatible(server.baseURL(), std::nullopt,
                                                           QStringLiteral("m"), QStringLiteral("Local")),
                            QStringLiteral("Hi"));
        } else if (road == QLatin1String("mcp-stdio")) {
            SKIP_WITHOUT_MCP_PEERS();
            replies =
                chatThrough(StoredConfig::mcpStdio(
                                MCPPeers::node(),
                                QStringList{MCPPeers::chatServer(), QStringLiteral("stdio")} + mcpArguments,
                                QStringLiteral("Local MCP")),
                            QStringLiteral("Hi"));
        } else {
            SKIP_WITHOUT_MCP_PEERS();
            MCPHTTPServerProcess server(mcpArguments);
            QVERIFY(server.waitUntilListening());
            replies = chatThrough(
                StoredConfig::mcpHTTP(server.endpoint(), std::nullopt, QStringLiteral("Remote MCP")),
                QStringLiteral("Hi"));
        }
        // Every road ends in exactly one error response.
        QCOMPARE(replies.responses.size(), 1);
        QVERIFY(log.contains(QStringLiteral("Chat failed for m-1: ")));
        // rawPeerTextIn returns any hostile text found unescaped in the log, and it must be empty.
        const QString raw = OlvaraTest::rawPeerTextIn(log);
        QVERIFY2(raw.isEmpty(), qPrintable(raw));
        for (const QString &line : std::as_const(lines))
            QVERIFY2(log.contains(line), qPrintable(line));
    }

private:
    // Stores one configured backend, starts the bridge (which restores it as the only, and so the
    // primary, backend), and sends one chat message from the companion.
    ChatReplies chatThrough(const StoredConfig &entry, const QString &userText)
    {
        BridgeFixture f;
        // The entry is set before start, so the bridge restores it as its only backend.
        BackendConfigStore::shared().configs = {entry};
        f.start();
        // start() reports problems as test failures. Stopping here avoids chatting through a
        // bridge that did not start.
        if (QTest::currentTestFailed())
            return {};
        const QString backendId = entry.backendId();
        // An MCP server run by node may take many seconds to answer on a busy machine.
        const bool settled = OlvaraTest::waitFor([&] {
            return BackendRegistry::shared().primaryBackendId() == backendId &&
                   BackendRegistry::shared().backend(backendId)->statePublisher()->state().kind !=
                       BackendConnectionState::Connecting;
        });
        if (!settled) {
            // QVERIFY cannot be used in a function that returns a value, so the failure is
            // recorded with qFail and an empty result is returned.
            QTest::qFail(
                qPrintable(QStringLiteral("the backend %1 was never restored and tried").arg(backendId)),
                __FILE__, __LINE__);
            return {};
        }
        return f.chat(
            BridgeFixture::chatMessage(QStringLiteral("m-1"), {{QStringLiteral("user"), userText}}));
    }
};

QTEST_GUILESS_MAIN(TestBackendsEndToEnd)
#include "tst_backends_end_to_end.moc"
