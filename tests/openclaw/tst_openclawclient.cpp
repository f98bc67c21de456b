/*
 * Tests OpenClawClient against GatewayHttpStandIn, a local HTTP server that records every request
 * it gets and answers with replies the test queues or assigns to a path. Each slot gets a fresh
 * server and a client pointed at its URL from init(), and both are destroyed in cleanup(). The
 * helpers in the anonymous namespace start a plain chat, a streamed chat or a health probe, then
 * spin the event loop with waitUntil until the callback has filled a heap-held result, so each
 * test can read outcomes in order. The checks cover the health probe's status rules, the headers
 * and JSON bodies of each call, redirects, error texts and log lines, and how the streamed reply
 * is parsed: pieces, line endings, the "[DONE]" marker, the 16 MiB line limit and time-outs.
 */
#include "GatewayHttpStandIn.h"
#include "WaitUntil.h"
#include "core/BridgeError.h"
#include "openclaw/OpenClawClient.h"
#include "platform/Logging.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(GatewayHttpStandIn::Reply)

using namespace std::chrono_literals;

namespace {

// Everything one streamed call reported; the callbacks capture a shared_ptr to it by value, so it
// stays alive as long as any callback copy does, whenever it fires.
struct ChatOutcome
{
    // Each delta in the order the chunk callback received it.
    QStringList deltas;
    // The running text passed with each delta, parallel to `deltas`; for "Hel", "lo", " there" it
    // is "Hel", "Hello", "Hello there".
    QStringList accumulated;
    // Empty until the completion callback runs; then it holds the last result passed.
    std::optional<Result<QString>> result;
    // Counts completion calls so tests can prove there is exactly one, also when the gateway keeps
    // sending or keeps the connection open afterwards.
    int completions = 0;
};

// Runs a streamed call whose callbacks fill `outcome`.
void stream(OpenClawClient &client, const std::shared_ptr<ChatOutcome> &outcome,
            const QList<OpenClawClient::Message> &messages = {{{"role", "user"}, {"content", "hi"}}})
{
    // Returns without waiting; callers wait on `outcome->result` or `outcome->completions`
    // themselves.
    client.sendChatStreaming(
        messages,
        [outcome](const QString &delta, const QString &accumulated) {
            outcome->deltas.append(delta);
            outcome->accumulated.append(accumulated);
        },
        [outcome](Result<QString> result) {
            outcome->result = result;
            ++outcome->completions;
        });
}

// Sends one plain chat with a single user message "hi" and waits up to 10000 ms; std::nullopt
// means no callback came in that time, which tests tell apart from an error result.
std::optional<Result<QString>> chatOnce(OpenClawClient &client)
{
    // Held on the heap so the lambda still writes into live memory if it fires after a time-out
    // has already returned.
    auto result = std::make_shared<std::optional<Result<QString>>>();
    client.sendChat({{{"role", "user"}, {"content", "hi"}}}, [result](Result<QString> r) { *result = r; });
    if (!waitUntil([&] { return result->has_value(); }, 10000))
        return std::nullopt;
    return *result;
}

// Runs one health probe and waits up to 10000 ms; std::nullopt means the callback never ran.
std::optional<bool> healthOnce(OpenClawClient &client)
{
    auto healthy = std::make_shared<std::optional<bool>>();
    client.checkHealth([healthy](bool h) { *healthy = h; });
    if (!waitUntil([&] { return healthy->has_value(); }, 10000))
        return std::nullopt;
    // The first dereference goes through the shared_ptr, the second unwraps the optional that
    // waitUntil has just seen filled.
    return **healthy;
}

// Listens on port 0 so the system picks a free local port and returns that number; once the server
// is gone, a connection to it is refused.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when `probe` goes
}

} // namespace

class TestOpenClawClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The debug filter is what lets LogCapture see "HTTP interface off" in
    // healthIsTrueForStatus200Only.
    void initTestCase()
    {
        // Some checks read the health probe's debug lines.
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.OpenClaw.debug=true"));
    }

    // Runs before each test slot; a failed QVERIFY here skips that slot. The empty token means
    // calls carry no Authorization header, as headersOfEveryCall checks.
    void init()
    {
        m_gateway = std::make_unique<GatewayHttpStandIn>();
        QVERIFY(m_gateway->listen());
        m_client = std::make_unique<OpenClawClient>(m_gateway->url(), QString());
    }
    // Destroys the client before the server it points at, the reverse of init().
    void cleanup()
    {
        m_client.reset();
        m_gateway.reset();
    }

    // A default-constructed client points at the local gateway port, has no token, uses agent
    // "mobile" and allows 5 s for the probe and 2 minutes for a chat.
    void defaults()
    {
        OpenClawClient client;
        QCOMPARE(client.endpointURL(), QUrl(QStringLiteral("http://127.0.0.1:18789")));
        QCOMPARE(client.gatewayToken(), QString());
        QCOMPARE(client.agentId(), QStringLiteral("mobile"));
        QCOMPARE(client.healthTimeout, 5000ms);
        QCOMPARE(client.chatTimeout, 120000ms);
    }

    // Only a 200 counts as healthy, and even a 200 does not when the server answers with a web
    // page instead of the model list; that case must also set httpInterfaceOff().
    void healthIsTrueForStatus200Only_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("chatCompletionsOff");
        QTest::addColumn<bool>("healthy");
        QTest::newRow("200") << 200 << false << true;
        QTest::newRow("200 web page: HTTP interface off") << 200 << true << false;
        QTest::newRow("204") << 204 << false << false;
        QTest::newRow("401") << 401 << false << false;
        QTest::newRow("404") << 404 << false << false;
        QTest::newRow("500") << 500 << false << false;
    }
    void healthIsTrueForStatus200Only()
    {
        QFETCH(int, status);
        QFETCH(bool, chatCompletionsOff);
        QFETCH(bool, healthy);
        m_gateway->modelsStatus = status;
        m_gateway->chatCompletionsOff = chatCompletionsOff;
        LogCapture log;
        QCOMPARE(healthOnce(*m_client), std::optional<bool>(healthy));
        QCOMPARE(m_client->httpInterfaceOff(), chatCompletionsOff);
        QCOMPARE(log.contains(QStringLiteral("HTTP interface off")), chatCompletionsOff);
        // One probe is one GET of /v1/models with an empty body, whatever the outcome.
        QCOMPARE(m_gateway->requests().size(), 1);
        const GatewayHttpStandIn::Request request = m_gateway->requests().first();
        QCOMPARE(request.method, QStringLiteral("GET"));
        QCOMPARE(request.path, QStringLiteral("/v1/models"));
        QVERIFY(request.body.isEmpty());
    }

    // Two ways to false: a 2000 ms delay against a 100 ms probe time-out, and a port where nothing
    // listens.
    void healthIsFalseWhenSlowOrAbsent()
    {
        m_client->healthTimeout = 100ms;
        m_gateway->modelsDelayMs = 2000;
        QCOMPARE(healthOnce(*m_client), std::optional<bool>(false));

        OpenClawClient refused(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort())));
        QCOMPARE(healthOnce(refused), std::optional<bool>(false));
    }

    // "/gw/" plus the probe path gives "/gw/v1/models": the endpoint's path prefix is kept and no
    // double slash appears.
    void endpointWithPathKeepsIt()
    {
        m_client->setEndpointURL(QUrl(m_gateway->url().toString() + QStringLiteral("/gw/")));
        healthOnce(*m_client);
        QCOMPARE(m_gateway->requests().value(0).path, QStringLiteral("/gw/v1/models"));
    }

    // Every call carries the bearer only with a token, and the chat calls name the agent.
    void headersOfEveryCall_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("agentId");
        QTest::addColumn<QString>("model");
        QTest::newRow("no token, mobile") << QString() << "mobile"
                                          << "openclaw";
        QTest::newRow("token, kiosk agent") << "gw-secret"
                                            << "kiosk-42"
                                            << "openclaw/kiosk-42";
    }
    // The three calls run in order: health probe (index 0), plain chat (1), streamed chat (2);
    // only the chat calls carry the agent header, and only index 2 sets "stream" true.
    void headersOfEveryCall()
    {
        QFETCH(QString, token);
        QFETCH(QString, agentId);
        QFETCH(QString, model);
        m_client->setGatewayToken(token);
        m_client->setAgentId(agentId);

        healthOnce(*m_client);
        QVERIFY(chatOnce(*m_client).has_value());
        auto outcome = std::make_shared<ChatOutcome>();
        stream(*m_client, outcome);
        QVERIFY(waitUntil([&] { return outcome->result.has_value(); }));

        const QList<GatewayHttpStandIn::Request> requests = m_gateway->requests();
        QCOMPARE(requests.size(), 3);
        for (const GatewayHttpStandIn::Request &request : requests) {
            QCOMPARE(request.hasHeader("Authorization"), !token.isEmpty());
            if (!token.isEmpty())
                QCOMPARE(request.header("Authorization"), "Bearer " + token.toUtf8());
        }
        QVERIFY(!requests.at(0).hasHeader("x-openclaw-agent-id"));
        for (int i = 1; i < 3; ++i) {
            const GatewayHttpStandIn::Request &request = requests.at(i);
            QCOMPARE(request.method, QStringLiteral("POST"));
            QCOMPARE(request.path, QStringLiteral("/v1/chat/completions"));
            QCOMPARE(request.header("x-openclaw-agent-id"), agentId.toUtf8());
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
            const QJsonObject body = request.json();
            // QJsonObject keeps its keys sorted, so this proves the body has exactly these three
            // keys and no more.
            QCOMPARE(body.keys(), (QStringList{"messages", "model", "stream"}));
            // The model depends on the agent: "mobile" gives "openclaw", "kiosk-42" gives
            // "openclaw/kiosk-42".
            QCOMPARE(body.value("model").toString(), model);
            QCOMPARE(body.value("stream").toBool(), i == 2);
            QCOMPARE(body.value("messages").toArray(),
                     (QJsonArray{QJsonObject{{"role", "user"}, {"content", "hi"}}}));
        }
    }

    // A redirect to another origin is not followed, so the gateway token stays where it was sent.
    void redirectElsewhereCarriesNoToken()
    {
        // A second server at another origin is the redirect target; the 302 on the probe path
        // points to its /v1/models.
        GatewayHttpStandIn elsewhere;
        QVERIFY(elsewhere.listen());
        GatewayHttpStandIn::Reply redirect = GatewayHttpStandIn::errorReply(302, "moved", false);
        redirect.headers.insert("Location", elsewhere.url().toString().toUtf8() + "/v1/models");
        m_gateway->setRouteReply(QStringLiteral("/v1/models"), redirect);
        m_client->setGatewayToken(QStringLiteral("gw-secret"));

        QCOMPARE(healthOnce(*m_client), std::optional<bool>(false));
        // Leaves time for a followed request to reach the other server before counting that it got
        // none.
        QTest::qWait(50);
        QCOMPARE(elsewhere.requests().size(), 0);
    }

    // A redirect within the gateway's own origin is followed, and the final response counts.
    void streamFollowsRedirectWithinOrigin()
    {
        // A 307 on the /old-prefixed path sends the stream to the unprefixed chat path on the same
        // origin; the reply there is "moved" and " on".
        GatewayHttpStandIn::Reply moved = GatewayHttpStandIn::errorReply(307, "moved", false);
        moved.headers.insert("Location", m_gateway->url().toString().toUtf8() + "/v1/chat/completions");
        m_gateway->setRouteReply(QStringLiteral("/old/v1/chat/completions"), moved);
        m_client->setEndpointURL(QUrl(m_gateway->url().toString() + QStringLiteral("/old")));
        m_client->setGatewayToken(QStringLiteral("gw-secret"));
        m_gateway->enqueueChatReply(GatewayHttpStandIn::streamReply({"moved", " on"}));
        auto outcome = std::make_shared<ChatOutcome>();
        stream(*m_client, outcome);
        QVERIFY(waitUntil([&] { return outcome->result.has_value(); }));
        QVERIFY(outcome->result->isOk());
        QCOMPARE(outcome->result->value(), QStringLiteral("moved on"));
        // The request that reached the final URL still carries the bearer, so the token goes along
        // on same-origin redirects.
        QCOMPARE(m_gateway->requests().last().header("Authorization"), QByteArray("Bearer gw-secret"));
    }

    // Only the first of two choices is returned; an empty content string is a success with an
    // empty value, unlike null content in sendChatFailures.
    void sendChatReturnsFirstChoice()
    {
        m_gateway->enqueueChatReply(GatewayHttpStandIn::completionReply({"first", "second"}));
        const auto result = chatOnce(*m_client);
        QVERIFY(result && result->isOk());
        QCOMPARE(result->value(), QStringLiteral("first"));

        m_gateway->enqueueChatReply(GatewayHttpStandIn::completionReply({""}));
        const auto empty = chatOnce(*m_client);
        QVERIFY(empty && empty->isOk());
        QCOMPARE(empty->value(), QString());
    }

    // A 200 with empty choices and any non-200 fail under BridgeError::domain with fixed texts,
    // the status text quoting the body, or "Unknown error" when it is not UTF-8; null content or a
    // non-JSON 200 fail under another domain whose description is not checked.
    void sendChatFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("description");
        QTest::newRow("empty choices") << 200 << QByteArray(R"({"choices":[]})") << BridgeError::domain
                                       << "Empty response from OpenClaw";
        QTest::newRow("503") << 503 << QByteArray("gateway busy") << BridgeError::domain
                             << "OpenClaw error (503): gateway busy";
        QTest::newRow("500, not UTF-8")
            << 500 << QByteArray("\xff\xfe") << BridgeError::domain << "OpenClaw error (500): Unknown error";
        QTest::newRow("null content")
            << 200 << QByteArray(R"({"choices":[{"message":{"role":"assistant","content":null}}]})")
            << "OpenClawClient.ChatResponse" << QString();
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << "OpenClawClient.ChatResponse"
                                  << QString();
    }
    void sendChatFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, domain);
        QFETCH(QString, description);
        GatewayHttpStandIn::Reply reply = GatewayHttpStandIn::errorReply(status, body, false);
        // Every row is served as JSON, so the outcome rests on status and body alone.
        reply.contentType = "application/json";
        m_gateway->enqueueChatReply(reply);
        LogCapture log;
        const auto result = chatOnce(*m_client);
        QVERIFY(result && !result->isOk());
        QCOMPARE(result->error().domain, domain);
        if (!description.isEmpty())
            QCOMPARE(result->error().description(), description);
        // A "OpenClaw returned <status>: " log line is written only for the non-200 rows.
        QCOMPARE(log.contains(QStringLiteral("OpenClaw returned %1: ").arg(status)), status != 200);
    }

    // Nothing listens at the gateway's address (it is not running): said as the health probe says it.
    void refusedChatSaysNothingAnswers()
    {
        // Nothing listens on this port, so the error text must match both notReachableMessage()
        // and the sentence spelled out here.
        const QString endpoint = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
        OpenClawClient refused{QUrl(endpoint)};
        const auto result = chatOnce(refused);
        QVERIFY(result && !result->isOk());
        QCOMPARE(result->error().description(), OpenClawClient::notReachableMessage(endpoint));
        QCOMPARE(result->error().description(),
                 QStringLiteral("OpenClaw is not reachable at %1: nothing answers there").arg(endpoint));
    }

    // An error body is the gateway's (or whatever listens on its port) text: its log line shows
    // no raw control character, line break, bidirectional override or tag character.
    void errorBodyReachesTheLogEscaped()
    {
        const QByteArray body =
            QStringLiteral("\x1b[2J\x1b]0;owned\x07boom\r\nchat.olvara.bridge.MCPEndpoint: "
                           "FORGED LINE\u202Eevil\U000E0001hidden")
                .toUtf8();
        // The body goes out with status 500 so that it reaches the log as an error body.
        m_gateway->enqueueChatReply(GatewayHttpStandIn::errorReply(500, body, false));
        LogCapture log;
        const auto result = chatOnce(*m_client);
        QVERIFY(result && !result->isOk());
        QVERIFY(log.contains(QStringLiteral("OpenClaw returned 500: ")));
        // Each captured entry is checked for each raw character; the failure message
        // percent-encodes the entry so the test output shows no raw control either.
        for (const LogCapture::Entry &entry : log.entries()) {
            for (const QString &raw : {QStringLiteral("\x1b"), QStringLiteral("\x07"), QStringLiteral("\r"),
                                       QStringLiteral("\n"), QStringLiteral("\u202E")})
                QVERIFY2(!entry.message.contains(raw),
                         qPrintable(entry.message.toUtf8().toPercentEncoding()));
        }
        const QString tag = QStringLiteral("\U000E0001");
        for (const LogCapture::Entry &entry : log.entries()) {
            // Until the escaper itself knows tag characters (the one place that escapes peers' texts).
            if (loggablePeerText(tag) == tag && entry.message.contains(tag))
                QEXPECT_FAIL("", "loggablePeerText() does not escape tag characters yet", Abort);
            QVERIFY2(!entry.message.contains(tag), qPrintable(entry.message.toUtf8().toPercentEncoding()));
        }
    }

    // Deltas reach the caller while the stream is still open, before any end.
    void streamDeliversDeltasAsTheyArrive()
    {
        // The second argument false leaves out the "[DONE]" marker and holdOpen keeps the
        // connection open, so the call cannot complete; the deltas must arrive on their own.
        GatewayHttpStandIn::Reply reply = GatewayHttpStandIn::streamReply({"Hel", "lo", " there"}, false);
        reply.holdOpen = true;
        m_gateway->enqueueChatReply(reply);
        auto outcome = std::make_shared<ChatOutcome>();
        stream(*m_client, outcome);
        QVERIFY(waitUntil([&] { return outcome->deltas.size() == 3; }));
        QCOMPARE(outcome->deltas, (QStringList{"Hel", "lo", " there"}));
        QCOMPARE(outcome->accumulated, (QStringList{"Hel", "Hello", "Hello there"}));
        // Waits a little longer to show no completion comes while the connection stays open.
        QTest::qWait(30);
        QCOMPARE(outcome->completions, 0);
    }

    // "[DONE]" completes at once even though the gateway keeps the connection open; the
    // transfer is cancelled and no second completion follows.
    void doneMarkerCompletesOnce()
    {
        // A delta is appended after the marker; it must never appear in the deltas, and the
        // server's open connections dropping to zero shows the client cancelled the transfer.
        GatewayHttpStandIn::Reply reply = GatewayHttpStandIn::streamReply({"a", "b"});
        reply.pieces.append(GatewayHttpStandIn::sseDelta("after done"));
        reply.holdOpen = true;
        m_gateway->enqueueChatReply(reply);
        auto outcome = std::make_shared<ChatOutcome>();
        stream(*m_client, outcome);
        QVERIFY(waitUntil([&] { return outcome->completions == 1; }));
        QVERIFY(outcome->result->isOk());
        QCOMPARE(outcome->result->value(), QStringLiteral("ab"));
        QCOMPARE(outcome->deltas, (QStringList{"a", "b"}));
        QVERIFY(waitUntil([&] { return m_gateway->openConnections() == 0; }));
        QTest::qWait(30);
        QCOMPARE(outcome->completions, 1);
    }

    // A gateway that streams a line without end (or an error body without end) fails that call
    // with a clear error once 16 MiB have come, instead of filling memory until the transfer ends.
    void endlessLineFailsTheCall_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("stream") << 200;
        QTest::newRow("error body") << 500;
    }
    // One line of "data: " plus 16777217 bytes, with no line break and the connection held open,
    // has to fail both a 200 stream and a 500 body; the 20 s wait allows for the size.
    void endlessLineFailsTheCall()
    {
        QFETCH(int, status);
        GatewayHttpStandIn::Reply reply;
        reply.status = status;
        reply.pieces = {"data: " + QByteArray(16 * 1024 * 1024 + 1, 'x')};
        reply.holdOpen = true;
        m_gateway->enqueueChatReply(reply);
        auto outcome = std::make_shared<ChatOutcome>();
        stream(*m_client, outcome);
        QVERIFY(waitUntil([&] { return outcome->completions == 1; }, 20000));
        QVERIFY(!outcome->result->isOk());
        QCOMPARE(outcome->result->error().description(),
                 QStringLiteral("Network error: reply line longer than 16 MiB"));
        QVERIFY(waitUntil([&] { return m_gateway->openConnections() == 0; }));
    }

    // The same bytes give the same deltas however they are cut, also inside a line or a character.
    void streamSplitAnywhereGivesSameDeltas_data()
    {
        QTest::addColumn<int>("pieceSize");
        QTest::newRow("one piece") << 100000;
        QTest::newRow("7 bytes") << 7;
        QTest::newRow("1 byte") << 1;
    }
    // The reply's bytes are joined and recut into pieces of 100000, 7 or 1 bytes; 1-byte pieces
    // split the two-byte "ü" and the four-byte emoji across reads, yet the deltas must come out
    // whole.
    void streamSplitAnywhereGivesSameDeltas()
    {
        QFETCH(int, pieceSize);
        QByteArray bytes;
        for (const QByteArray &piece : GatewayHttpStandIn::streamReply({"Grüße", " 🌍", "!"}).pieces)
            bytes += piece;
        GatewayHttpStandIn::Reply reply;
        for (qsizetype at = 0; at < bytes.size(); at += pieceSize)
            reply.pieces.append(bytes.mid(at, pieceSize));
        // Only the 7-byte pieces are spaced 2 ms apart, so they arrive as separate reads.
        reply.pieceDelayMs = pieceSize == 7 ? 2 : 0;
        m_gateway->enqueueChatReply(reply);
        auto outcome = std::make_shared<ChatOutcome>();
        stream(*m_client, outcome);
        QVERIFY(waitUntil([&] { return outcome->result.has_value(); }));
        QCOMPARE(outcome->deltas, (QStringList{"Grüße", " 🌍", "!"}));
        QCOMPARE(outcome->result->value(), QStringLiteral("Grüße 🌍!"));
    }

    // Lines that are not content are passed over; an end without "[DONE]" still succeeds, and an
    // unterminated last line is dropped.
    void streamIgnoresOtherLines()
    {
        // Every line but "kept" is passed over: a comment, event and id fields, a role-only chunk,
        // "data:" without a space, bad JSON, a non-object, empty choices, empty, absent or
        // non-string content, a non-object choice and bytes that are not UTF-8. The last line has
        // no line break.
        GatewayHttpStandIn::Reply reply;
        reply.pieces = {": keep-alive comment\n",
                        "event: message\n",
                        "id: 7\n",
                        GatewayHttpStandIn::sseRoleOnly(),
                        "data:" + GatewayHttpStandIn::sseDelta("no space").mid(6),
                        "data: {not json\n",
                        "data: []\n",
                        "data: {\"choices\":[]}\n",
                        "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n",
                        "data: {\"choices\":[{\"delta\":{}}]}\n",
                        "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n",
                        "data: {\"choices\":[\"x\"]}\n",
                        "\xff\xfe\n",
                        GatewayHttpStandIn::sseDelta("kept"),
                        "data: {\"choices\":[{\"delta\":{\"content\":\"unterminated\"}}]}"};
        m_gateway->enqueueChatReply(reply);
        auto outcome = std::make_shared<ChatOutcome>();
        stream(*m_client, outcome);
        QVERIFY(waitUntil([&] { return outcome->result.has_value(); }));
        QVERIFY(outcome->result->isOk());
        QCOMPARE(outcome->deltas, QStringList{"kept"});
        QCOMPARE(outcome->result->value(), QStringLiteral("kept"));
    }

    // Lines may end in LF, CR LF or CR: the deltas are the same and "[DONE]" ends the call in each
    // case, so what follows it is not read.
    void streamLineEndings_data()
    {
        QTest::addColumn<QByteArray>("ending");
        QTest::newRow("LF") << QByteArray("\n");
        QTest::newRow("CR LF") << QByteArray("\r\n");
        QTest::newRow("CR") << QByteArray("\r");
    }
    // Each line is followed by the ending twice, so a blank line separates events; " after"
    // follows "[DONE]" and must not reach the caller, with exactly one completion.
    void streamLineEndings()
    {
        QFETCH(QByteArray, ending);
        GatewayHttpStandIn::Reply reply;
        for (const QByteArray &line :
             {QByteArray(R"(data: {"choices":[{"delta":{"content":"one"}}]})"),
              QByteArray(R"(data: {"choices":[{"delta":{"content":" two"}}]})"), QByteArray("data: [DONE]"),
              QByteArray(R"(data: {"choices":[{"delta":{"content":" after"}}]})")})
            reply.pieces.append(line + ending + ending);
        m_gateway->enqueueChatReply(reply);
        auto outcome = std::make_shared<ChatOutcome>();
        stream(*m_client, outcome);
        QVERIFY(waitUntil([&] { return outcome->result.has_value(); }));
        QCOMPARE(outcome->completions, 1);
        QVERIFY(outcome->result->isOk());
        QCOMPARE(outcome->deltas, (QStringList{"one", " two"}));
        QCOMPARE(outcome->result->value(), QStringLiteral("one two"));
    }

    // The gateway streams a failed agent run as 200 without content: no answer, an error.
    void streamWithoutContentIsAnError_data()
    {
        // Three 200 streams that carry no content: role chunk plus marker, a stop chunk, and a
        // connection that simply ends.
        QTest::addColumn<GatewayHttpStandIn::Reply>("reply");
        QTest::newRow("role chunk and end marker") << GatewayHttpStandIn::streamReply({});
        QTest::newRow("stop chunk, as a failed run") << GatewayHttpStandIn::failedRunReply();
        QTest::newRow("connection ends without marker") << GatewayHttpStandIn::streamReply({}, false);
    }
    void streamWithoutContentIsAnError()
    {
        QFETCH(GatewayHttpStandIn::Reply, reply);
        m_gateway->enqueueChatReply(reply);
        auto outcome = std::make_shared<ChatOutcome>();
        stream(*m_client, outcome);
        QVERIFY(waitUntil([&] { return outcome->result.has_value(); }));
        QVERIFY(!outcome->result->isOk());
        QCOMPARE(outcome->result->error().description(), QStringLiteral("OpenClaw returned an empty reply"));
        QCOMPARE(outcome->completions, 1);
        QVERIFY(outcome->deltas.isEmpty());
    }

    // An error status keeps the whole body (sent in several pieces) as the error text and never
    // hands it on as content.
    void streamErrorStatusKeepsWholeBody()
    {
        // The first piece looks like a stream delta, but under 401 it is only error text; the
        // three pieces arrive 2 ms apart and are joined whole. Unlike sendChatFailures, no
        // "OpenClaw returned" line is logged.
        GatewayHttpStandIn::Reply reply = GatewayHttpStandIn::errorReply(401, {}, true);
        reply.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", "unauthorized ", "token"};
        reply.pieceDelayMs = 2;
        m_gateway->enqueueChatReply(reply);
        LogCapture log;
        auto outcome = std::make_shared<ChatOutcome>();
        stream(*m_client, outcome);
        QVERIFY(waitUntil([&] { return outcome->result.has_value(); }));
        QVERIFY(!outcome->result->isOk());
        QCOMPARE(outcome->result->error().domain, BridgeError::domain);
        QCOMPARE(
            outcome->result->error().description(),
            QStringLiteral("OpenClaw error (401): data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"
                           "unauthorized token"));
        QVERIFY(outcome->deltas.isEmpty());
        QVERIFY(!log.contains(QStringLiteral("OpenClaw returned")));
    }

    // A gateway that goes silent past the time-out, and one that is not there. (A connection cut
    // mid-stream is left out: Qt reports it as an error or as the end of the body, by timing.)
    void streamTransportFailures()
    {
        // A silent reply against a 100 ms time-out must fail with NetworkError and a "Network
        // error: " text.
        m_client->chatTimeout = 100ms;
        GatewayHttpStandIn::Reply silent;
        silent.silent = true;
        m_gateway->enqueueChatReply(silent);
        auto timedOut = std::make_shared<ChatOutcome>();
        stream(*m_client, timedOut);
        QVERIFY(waitUntil([&] { return timedOut->result.has_value(); }));
        QVERIFY(!timedOut->result->isOk());
        QCOMPARE(timedOut->result->error().code, int(BridgeError::NetworkError));
        QVERIFY(timedOut->result->error().description().startsWith(QStringLiteral("Network error: ")));

        // A refused stream fails with the same not-reachable text as a plain chat and completes
        // exactly once.
        OpenClawClient refused(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort())));
        auto refusedOutcome = std::make_shared<ChatOutcome>();
        stream(refused, refusedOutcome);
        QVERIFY(waitUntil([&] { return refusedOutcome->result.has_value(); }));
        QCOMPARE(refusedOutcome->result->error().description(),
                 OpenClawClient::notReachableMessage(refused.endpointURL().toString()));
        QCOMPARE(refusedOutcome->completions, 1);
    }

    // Only the exact id "mobile" maps to "openclaw"; the match is case-sensitive, and an empty id
    // still gets the "openclaw/" prefix.
    void modelName()
    {
        QCOMPARE(OpenClawClient::modelName("mobile"), QStringLiteral("openclaw"));
        QCOMPARE(OpenClawClient::modelName("Mobile"), QStringLiteral("openclaw/Mobile"));
        QCOMPARE(OpenClawClient::modelName(""), QStringLiteral("openclaw/"));
    }

private:
    // Both are recreated for each slot by init() and reset by cleanup().
    std::unique_ptr<GatewayHttpStandIn> m_gateway;
    std::unique_ptr<OpenClawClient> m_client;
};

// Runs the slots on a QCoreApplication; its event loop is what waitUntil and QTest::qWait spin to
// deliver network replies.
QTEST_GUILESS_MAIN(TestOpenClawClient)
#include "tst_openclawclient.moc"
