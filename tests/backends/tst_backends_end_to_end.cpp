// The whole road through real sockets and processes: a companion's chat message goes through the
// relay stand-in to the bridge, on to a configured backend restored from the stored list (an
// OpenAI-compatible server, an MCP server over stdio, one over HTTP), and the answer comes back.

#include "backends/BackendConfigStore.h"
#include "core/BackendRegistry.h"
#include "openai/OpenAIStandIn.h"
#include "support/bridge/BridgeFixture.h"

#include "MCPPeers.h"

#include <QSignalSpy>
#include <QtTest>

using StoredConfig = BackendConfig;

class TestBackendsEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<BridgeConnectionState>(); }
    void cleanup() { BackendConfigStore::shared().configs.clear(); }

    void openAICompatibleStreamsBack()
    {
        OpenAIStandIn server;
        QVERIFY(server.listen());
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
        QCOMPARE(server.received().first().headers.value("authorization"), QByteArray("Bearer sk-e2e"));
    }

    void openAICompatibleFailureIsOneErrorReply()
    {
        OpenAIStandIn server;
        QVERIFY(server.listen());
        OpenAIStandIn::Reply limited;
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
        QCOMPARE(replies.chunks.size(), 0);
    }

    void mcpServerOverHTTPAnswersWhole()
    {
        SKIP_WITHOUT_MCP_PEERS();
        MCPHTTPServerProcess server;
        QVERIFY(server.waitUntilListening());
        const MCPHTTPBackend::Config config{
            server.endpoint(), std::nullopt, {}, QStringLiteral("Remote MCP"), std::nullopt};
        const ChatReplies replies = chatThrough(StoredConfig::mcpHTTP(config), QStringLiteral("over HTTP"));
        QCOMPARE(replies.ends.size(), 1);
        QCOMPARE(text(replies.ends.first(), "content"), QStringLiteral("You said: over HTTP"));
    }

private:
    // Stores one configured backend, starts the bridge (which restores it as the only, and so the
    // primary, backend), and sends one chat message from the companion.
    ChatReplies chatThrough(const StoredConfig &entry, const QString &userText)
    {
        BridgeFixture f;
        BackendConfigStore::shared().configs = {entry};
        f.start();
        if (QTest::currentTestFailed())
            return {};
        const QString backendId = entry.backendId();
        [&] { QTRY_VERIFY(BackendRegistry::shared().primaryBackendId() == backendId); }();
        [&] {
            QTRY_VERIFY(BackendRegistry::shared().backend(backendId)->statePublisher()->state().kind !=
                        BackendConnectionState::Connecting);
        }();
        return f.chat(
            BridgeFixture::chatMessage(QStringLiteral("m-1"), {{QStringLiteral("user"), userText}}));
    }
};

QTEST_GUILESS_MAIN(TestBackendsEndToEnd)
#include "tst_backends_end_to_end.moc"
