// The JSON-RPC and MCP dispatcher: its error table as a table of cases, "initialize", "tools/list",
// the permission flow through the prompt, and the stand-by dispatcher.
#include "inbound/AgentPermissionStore.h"
#include "inbound/MCPRequestScanner.h"
#include "inbound/MCPToolRegistry.h"
#include "inbound/OlvaraMCPDispatcher.h"
#include "inbound/PermissionPrompter.h"
#include "inbound/QuietLog.h"
#include "inbound/StubDispatcher.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A tool whose answer the test chooses; it records what it was called with.
class FakeTool : public OlvaraMCPTool
{
public:
    // Each value picks what call() hands to its completion: Succeed gives a two-piece result with
    // isError false, ReportError gives an ok result flagged as an error, Fail gives a failed
    // Result, and AnswerTwice invokes the completion twice so the dispatcher's single-reply rule
    // can be checked.
    enum Behaviour { Succeed, ReportError, Fail, AnswerTwice };
    FakeTool(QString name, bool sensitive, Behaviour behaviour = Succeed)
        : m_name(std::move(name)), m_sensitive(sensitive), m_behaviour(behaviour)
    {
    }
    QString name() const override { return m_name; }
    QString description() const override { return QStringLiteral("About ") + m_name; }
    // toolsListIsSortedByName compares the first listed tool against exactly this one-member
    // schema, so changing it means changing that expectation too.
    JSONValue inputSchema() const override
    {
        return JSONValue::object({{QStringLiteral("type"), JSONValue::string(QStringLiteral("object"))}});
    }
    // Only m_sensitive is built with true in init(), so it is the only fake tool whose calls
    // depend on stored decisions, the silence setting and the prompter.
    bool isSensitive() const override { return m_sensitive; }
    // The arguments and agent are recorded before answering, so tests can see what reached the
    // tool even when the answer is a failure. The completion runs synchronously inside call(), so
    // a non-sensitive call is answered before send() returns.
    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override
    {
        calls.append({arguments, agent});
        switch (m_behaviour) {
        case Succeed:
            // This two-piece result ("one", "two", isError false) is what the `ok` byte string in
            // errorTable_data expects, so editing one means editing the other.
            done(
                Result<MCPToolCallResponse>::ok({{{QStringLiteral("one")}, {QStringLiteral("two")}}, false}));
            break;
        case ReportError:
            done(Result<MCPToolCallResponse>::ok(
                MCPToolCallResponse::text(QStringLiteral("missing text"), true)));
            break;
        case Fail:
            done(Result<MCPToolCallResponse>::failure(
                Error{QStringLiteral("Test"), 1, QStringLiteral("boom")}));
            break;
        case AnswerTwice:
            done(Result<MCPToolCallResponse>::ok(MCPToolCallResponse::text(QStringLiteral("first"))));
            done(Result<MCPToolCallResponse>::ok(MCPToolCallResponse::text(QStringLiteral("second"))));
            break;
        }
    }

    // Holds one pair per invocation, in call order. Tests count it to prove a tool ran or, after a
    // refusal, never ran.
    QList<std::pair<JSONValue, AgentIdentity>> calls;

private:
    QString m_name;
    bool m_sensitive;
    Behaviour m_behaviour;
};

// Answers with the texts it is given, as pieces of one result.
class TextTool : public OlvaraMCPTool
{
public:
    // Each string becomes one content piece, in order. An empty list gives an empty content array.
    QStringList texts;
    bool isError = false;
    QString name() const override { return QStringLiteral("olvara.text"); }
    QString description() const override { return {}; }
    JSONValue inputSchema() const override { return JSONValue::object({}); }
    bool isSensitive() const override { return false; }
    // Builds and delivers the response synchronously and records nothing, unlike FakeTool.
    void call(const JSONValue &, const AgentIdentity &, Completion done) override
    {
        MCPToolCallResponse response;
        for (const QString &text : std::as_const(texts))
            response.content.append({text});
        response.isError = isError;
        done(Result<MCPToolCallResponse>::ok(response));
    }
};

// Keeps every question open until the test answers it.
class TestPrompter : public PermissionPrompter
{
public:
    // Keeps the answer callback so the test can resume the waiting dispatcher later, out of order,
    // or more than once.
    struct Question
    {
        AgentIdentity agent;
        QString tool;
        std::function<void(Answer)> answer;
    };
    QList<Question> questions;
    // Never answers by itself: the dispatcher's pending call stays open until the test invokes the
    // stored callback. The cancellation handle is ignored.
    void ask(const AgentIdentity &agent, const QString &tool, std::function<void(Answer)> answer,
             std::shared_ptr<CallCancellation>) override
    {
        questions.append({agent, tool, std::move(answer)});
    }
};

// Filled by the reply callback in send(). replies counts invocations so tests can demand exactly
// one. body stays empty until a reply arrives, and also after an ok reply without text, as for a
// notification. failed is set only when the Result is not ok.
struct Outcome
{
    int replies = 0;
    std::optional<QByteArray> body;
    bool failed = false;
};

// Text that is not a JSON object yields an empty QJsonObject, so callers check that a body exists
// before comparing through this helper.
QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

// Before every test slot, init() rebuilds the registry, the permission store and the dispatcher.
// The settings object and its file in m_dir last for the whole run, which is why init() clears the
// keys the tests write.
class TestMCPDispatcher : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void errorTable_data();
    void errorTable();
    void idsAreEchoedExactly();
    void initialize_data();
    void initialize();
    void initializeLinesAreCountedNotLoggedEach();
    void toolsListIsSortedByName();
    void toolTextsReachTheClientExactly_data();
    void toolTextsReachTheClientExactly();
    void argumentsReachTheTool();
    void toolAnsweringTwiceRepliesOnce();
    void promptDecidesWhenNothingIsStored();
    void severalPromptsAtOnceEachResumeOnce();
    void noPromptMeansRefused();
    void stub_data();
    void stub();
    void scannedRequestsReadAsTheParserReadsThem_data();
    void scannedRequestsReadAsTheParserReadsThem();
    void numbersTheParserRefusesNeverRunAsNull_data();
    void numbersTheParserRefusesNeverRunAsNull();

private:
    // The session defaults to a fresh, uninitialised one.
    std::shared_ptr<Outcome> send(const QByteArray &body, std::shared_ptr<MCPSession> session = nullptr);
    // Returns a session that has already gone through "initialize" as client Tester version 2.
    std::shared_ptr<MCPSession> initialisedSession();
    // Builds a tools/call body with a numeric id and no arguments member.
    QByteArray callBody(const QString &tool, int id = 1) const;

    // The temporary directory lives as long as the test object, so the settings file inside it
    // survives from test to test.
    QTemporaryDir m_dir;
    // Created once in initTestCase; the other three owners are replaced in every init().
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<MCPToolRegistry> m_registry;
    std::unique_ptr<AgentPermissionStore> m_permissions;
    std::unique_ptr<OlvaraMCPDispatcher> m_dispatcher;
    // A member that is never recreated: init() clears its open questions and hands its address to
    // each new permission store.
    TestPrompter m_prompter;
    // Shared with the registry, so a test can read the calls a tool received through the
    // dispatcher.
    std::shared_ptr<FakeTool> m_open, m_sensitive, m_reporting, m_failing, m_twice;
};

// Settings are created once, with their file inside the temporary directory.
void TestMCPDispatcher::initTestCase()
{
    m_settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.json")));
}

// Order matters. The keys are removed first so that a previous test's silence flag or stored
// decisions do not leak into this one. Questions are cleared before the prompter is attached. The
// dispatcher comes last because it takes the registry and store by reference. Rebuilding the
// registry also drops any tool a test registered, such as TextTool.
void TestMCPDispatcher::init()
{
    m_settings->remove(SettingsKey::agentPermissions);
    m_settings->remove(SettingsKey::inboundMCPSilenceAll);
    m_registry = std::make_unique<MCPToolRegistry>();
    m_open = std::make_shared<FakeTool>(QStringLiteral("olvara.open"), false);
    m_sensitive = std::make_shared<FakeTool>(QStringLiteral("olvara.sensitive"), true);
    m_reporting =
        std::make_shared<FakeTool>(QStringLiteral("olvara.reporting"), false, FakeTool::ReportError);
    m_failing = std::make_shared<FakeTool>(QStringLiteral("olvara.failing"), false, FakeTool::Fail);
    m_twice = std::make_shared<FakeTool>(QStringLiteral("olvara.twice"), false, FakeTool::AnswerTwice);
    // Registration order (open, sensitive, reporting, failing, twice) differs from alphabetical
    // order, which toolsListIsSortedByName relies on to show that sorting happens.
    for (const auto &tool : {m_open, m_sensitive, m_reporting, m_failing, m_twice})
        m_registry->registerTool(tool);
    m_permissions = std::make_unique<AgentPermissionStore>(m_settings.get());
    m_prompter.questions.clear();
    m_permissions->setPrompter(&m_prompter);
    m_dispatcher = std::make_unique<OlvaraMCPDispatcher>(*m_registry, *m_permissions, m_settings.get());
}

// Without a session argument, each call gets a new uninitialised session. The function returns at
// once, so replies can still be 0 when the dispatcher waits on a prompt.
std::shared_ptr<Outcome> TestMCPDispatcher::send(const QByteArray &body, std::shared_ptr<MCPSession> session)
{
    auto outcome = std::make_shared<Outcome>();
    if (!session)
        session = std::make_shared<MCPSession>(MCPSession::create());
    // The lambda holds its own copy of the shared pointer, so the Outcome stays alive for a reply
    // delivered after send() has returned, as happens after a prompt.
    m_dispatcher->handle(body, session, [outcome](Result<std::optional<QByteArray>> r) {
        ++outcome->replies;
        if (r.isOk())
            outcome->body = r.value();
        else
            outcome->failed = true;
    });
    return outcome;
}

// The reply is discarded; what matters is that afterwards authenticatedAgent holds {sessionId,
// "Tester", "2"}. Every call makes a new session, so each one is a distinct agent to the
// permission store.
std::shared_ptr<MCPSession> TestMCPDispatcher::initialisedSession()
{
    auto session = std::make_shared<MCPSession>(MCPSession::create());
    send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"Tester","version":"2"}}})",
        session);
    return session;
}

// The tool name is inserted without escaping, so only names free of quotes and backslashes give
// valid JSON.
QByteArray TestMCPDispatcher::callBody(const QString &tool, int id) const
{
    return QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"tools/call","params":{"name":"%2"}})")
        .arg(id)
        .arg(tool)
        .toUtf8();
}

void TestMCPDispatcher::errorTable_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("initialised");
    QTest::addColumn<bool>("silenced");
    QTest::addColumn<int>("stored");          // -1 nothing, 0 denied, 1 allowed (for olvara.sensitive)
    QTest::addColumn<QByteArray>("expected"); // empty: no reply at all

    // The id is passed as raw JSON text, so "null", "5" and "\"a\"" yield a null, a number and a
    // string id in the expected reply.
    const auto error = [](const char *id, int code, const char *message) {
        return QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"error":{"code":%2,"message":"%3"}})")
            .arg(QLatin1String(id))
            .arg(code)
            .arg(QLatin1String(message))
            .toUtf8();
    };
    // Matches FakeTool's Succeed answer for id 1.
    const QByteArray ok =
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}],"isError":false}})";

    // A body that is not a JSON object, including a batch array, is an invalid request with a null
    // id.
    QTest::newRow("not JSON") << QByteArray("hello") << false << false << -1
                              << error("null", -32600, "Invalid request");
    QTest::newRow("batch") << QByteArray(R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])") << false
                           << false << -1 << error("null", -32600, "Invalid request");
    // With the method missing, the readable id 5 is echoed back.
    QTest::newRow("no method") << QByteArray(R"({"jsonrpc":"2.0","id":5})") << false << false << -1
                               << error("5", -32600, "Invalid request");
    // Unlike the row above, a method of the wrong type gives a null id even though the id 5 itself
    // is readable.
    QTest::newRow("method not a string") << QByteArray(R"({"jsonrpc":"2.0","id":5,"method":7})") << false
                                         << false << -1 << error("null", -32600, "Invalid request");
    // Ids that are fractions, booleans or beyond 64-bit integers are all refused with a null id.
    QTest::newRow("id a fraction") << QByteArray(R"({"jsonrpc":"2.0","id":7.5,"method":"tools/list"})")
                                   << false << false << -1 << error("null", -32600, "Invalid request");
    QTest::newRow("id a boolean") << QByteArray(R"({"jsonrpc":"2.0","id":true,"method":"tools/list"})")
                                  << false << false << -1 << error("null", -32600, "Invalid request");
    QTest::newRow("id beyond 64 bits") << QByteArray(R"({"jsonrpc":"2.0","id":1e30,"method":"tools/list"})")
                                       << false << false << -1 << error("null", -32600, "Invalid request");
    QTest::newRow("jsonrpc not a string") << QByteArray(R"({"jsonrpc":2,"id":1,"method":"tools/list"})")
                                          << false << false << -1 << error("null", -32600, "Invalid request");
    // The unknown method echoes the string id with its quotes and names the method in the message.
    QTest::newRow("unknown method") << QByteArray(R"({"jsonrpc":"2.0","id":"a","method":"ping"})") << false
                                    << false << -1 << error("\"a\"", -32601, "Method not found: ping");
    // Notifications get no reply at all (an empty expected value).
    QTest::newRow("initialized notification")
        << QByteArray(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") << false << false << -1
        << QByteArray();
    // A notifications/ method still gets no reply even when it carries an id.
    QTest::newRow("other notification with id")
        << QByteArray(R"({"jsonrpc":"2.0","id":3,"method":"notifications/x"})") << false << false << -1
        << QByteArray();
    // These rows use an initialised session, so the params check is the one that fails.
    QTest::newRow("call without params") << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})")
                                         << true << false << -1 << error("1", -32602, "Invalid params");
    QTest::newRow("call without name")
        << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})") << true << false << -1
        << error("1", -32602, "Invalid params");
    QTest::newRow("call name not text")
        << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":3}})") << true
        << false << -1 << error("1", -32602, "Invalid params");
    // Tool lookup comes before the session check: an unknown tool on an uninitialised session
    // reports "Tool not found", not "Session not initialized".
    QTest::newRow("unknown tool before session check")
        << callBody(QStringLiteral("olvara.nothing")) << false << false << -1
        << error("1", -32601, "Tool not found: olvara.nothing");
    QTest::newRow("tool names are case-sensitive") << callBody(QStringLiteral("olvara.Open")) << true << false
                                                   << -1 << error("1", -32601, "Tool not found: olvara.Open");
    // A known tool on an uninitialised session is refused before its permissions are considered.
    QTest::newRow("not initialised, open tool") << callBody(QStringLiteral("olvara.open")) << false << false
                                                << -1 << error("1", -32002, "Session not initialized");
    // Silence overrides even a stored permission (stored is 1) for a sensitive tool.
    QTest::newRow("silenced, sensitive tool")
        << callBody(QStringLiteral("olvara.sensitive")) << true << true << 1
        << error("1", -32000, "User has silenced external agents.");
    // Silence does not stop a non-sensitive tool.
    QTest::newRow("silenced, open tool runs")
        << callBody(QStringLiteral("olvara.open")) << true << true << -1 << ok;
    // A stored decision answers without asking; the errorTable body checks that no question was
    // raised.
    QTest::newRow("stored refusal") << callBody(QStringLiteral("olvara.sensitive")) << true << false << 0
                                    << error("1", -32003, "Tool olvara.sensitive denied by user");
    QTest::newRow("stored permission")
        << callBody(QStringLiteral("olvara.sensitive")) << true << false << 1 << ok;
    // A failed Result becomes -32000 with the tool's error message appended, here "boom".
    QTest::newRow("tool fails") << callBody(QStringLiteral("olvara.failing")) << true << false << -1
                                << error("1", -32000, "Tool execution failed: boom");
    // A tool that reports its own error gives a normal result carrying isError true, not a
    // JSON-RPC error.
    QTest::newRow("tool reports its own error")
        << callBody(QStringLiteral("olvara.reporting")) << true << false << -1
        << QByteArray(
               R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"missing text"}],"isError":true}})");
}

// Each row runs on its own session. Recording a decision dereferences authenticatedAgent, which
// only initialisedSession sets, so every row with stored >= 0 also has initialised true.
void TestMCPDispatcher::errorTable()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, initialised);
    QFETCH(bool, silenced);
    QFETCH(int, stored);
    QFETCH(QByteArray, expected);

    auto session = initialised ? initialisedSession() : std::make_shared<MCPSession>(MCPSession::create());
    // Silence is set after initialising, so "initialize" itself runs unsilenced.
    if (silenced)
        m_settings->setValue(SettingsKey::inboundMCPSilenceAll, true);
    if (stored >= 0)
        m_permissions->recordDecision(*session->authenticatedAgent, QStringLiteral("olvara.sensitive"),
                                      stored == 1);

    const auto outcome = send(body, session);
    // No row involves a prompt, so every row must be answered exactly once before send() returns.
    QCOMPARE(outcome->replies, 1);
    QVERIFY(!outcome->failed);
    QVERIFY(m_prompter.questions.isEmpty()); // a stored answer or a refusal never asks
    if (expected.isEmpty()) {
        QVERIFY(!outcome->body);
        return;
    }
    QVERIFY(outcome->body);
    // The replies are compared as parsed objects, so member order and spacing do not matter.
    QCOMPARE(json(*outcome->body), json(expected));
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the id must be copied as an
// integer rather than through a double. The raw bytes are searched because parsing the reply would
// round the id.
void TestMCPDispatcher::idsAreEchoedExactly()
{
    // Beyond a double's exact range, and a string that looks like a number.
    auto outcome = send(R"({"jsonrpc":"2.0","id":9007199254740993,"method":"tools/list"})");
    QVERIFY(outcome->body->contains("\"id\":9007199254740993"));
    // This is the smallest 64-bit integer. "ping" is unknown, so even the error reply must echo
    // that exact id.
    outcome = send(R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})");
    QVERIFY(outcome->body->contains("\"id\":-9223372036854775808"));
    outcome = send(R"({"jsonrpc":"2.0","id":"7","method":"tools/list"})");
    QVERIFY(outcome->body->contains("\"id\":\"7\""));
    // A string id with what needs escaping comes back as the same string.
    const QString odd = QStringLiteral("a\"b\\c\n\x01") + QString::fromUtf8("é😀");
    outcome = send(QJsonDocument(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                             {QStringLiteral("id"), odd},
                                             {QStringLiteral("method"), QStringLiteral("tools/list")}})
                       .toJson(QJsonDocument::Compact));
    QCOMPARE(json(*outcome->body).value(QLatin1String("id")), QJsonValue(odd));
    // A result to a request without id has no "id" member.
    outcome = send(R"({"jsonrpc":"2.0","method":"initialize"})");
    QVERIFY(!json(*outcome->body).contains(QLatin1String("id")));
}

// A missing or null params object, a missing clientInfo or a missing name all fall back to
// "Unknown Client" and "0.0.0". A protocolVersion of the wrong type discards the supplied name as
// well.
void TestMCPDispatcher::initialize_data()
{
    QTest::addColumn<QByteArray>("params"); // empty: no params member
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::newRow("no params") << QByteArray() << "Unknown Client"
                               << "0.0.0";
    QTest::newRow("null params") << QByteArray("null") << "Unknown Client"
                                 << "0.0.0";
    QTest::newRow("no clientInfo") << QByteArray(R"({"protocolVersion":"2024-11-05"})") << "Unknown Client"
                                   << "0.0.0";
    QTest::newRow("clientInfo without name")
        << QByteArray(R"({"clientInfo":{"version":"3"}})") << "Unknown Client"
        << "0.0.0";
    QTest::newRow("name only") << QByteArray(R"({"clientInfo":{"name":"Cursor"}})") << "Cursor"
                               << "0.0.0";
    QTest::newRow("name and version")
        << QByteArray(R"({"clientInfo":{"name":"Cursor","version":"1.2"}})") << "Cursor"
        << "1.2";
    QTest::newRow("protocolVersion of a wrong type")
        << QByteArray(R"({"protocolVersion":3,"clientInfo":{"name":"Cursor"}})") << "Unknown Client"
        << "0.0.0";
    // What a session keeps of a client's own words is bounded, whatever the client sends.
    const qsizetype kept = OlvaraMCPDispatcher::maxClientInfoLength;
    QTest::newRow("name and version of 2 MiB")
        << R"({"clientInfo":{"name":")" + QByteArray(2 * 1024 * 1024, 'n') + R"(","version":")" +
               QByteArray(2 * 1024 * 1024, 'v') + R"("}})"
        << QString(kept, QLatin1Char('n')) << QString(kept, QLatin1Char('v'));
    // kept - 1 letters are followed by a character that takes two UTF-16 units. Cutting at `kept`
    // would split the pair, so the whole character is dropped and kept - 1 letters remain.
    QTest::newRow("no pair of surrogates cut in two")
        << R"({"clientInfo":{"name":")" + QByteArray(kept - 1, 'n') + "\xf0\x9f\x98\x80" +
               R"(","version":"1"}})"
        << QString(kept - 1, QLatin1Char('n')) << "1";
    // Here kept - 2 letters plus the two-unit character add up to exactly `kept`, so the character
    // stays.
    QTest::newRow("just within the bound")
        << R"({"clientInfo":{"name":")" + QByteArray(kept - 2, 'n') + "\xf0\x9f\x98\x80" + R"("}})"
        << QString(kept - 2, QLatin1Char('n')) + QString::fromUtf8("\xf0\x9f\x98\x80") << "0.0.0";
    // Kept as sent; only the log line has its control characters escaped.
    QTest::newRow("terminal sequences")
        << QByteArray(R"({"clientInfo":{"name":"A\u001b[2J","version":"1\u0007"}})")
        << QStringLiteral("A\x1b[2J") << QStringLiteral("1\x07");
}

// The session starts with an earlier identity, and "initialize" must replace it with {sessionId,
// name, version}. The reply's protocolVersion and serverInfo are fixed, whatever the client sent.
void TestMCPDispatcher::initialize()
{
    QFETCH(QByteArray, params);
    QFETCH(QString, name);
    QFETCH(QString, version);
    auto session = std::make_shared<MCPSession>(MCPSession::create());
    session->authenticatedAgent =
        AgentIdentity{QStringLiteral("x"), QStringLiteral("Earlier"), QStringLiteral("9")};
    QByteArray body = R"({"jsonrpc":"2.0","id":1,"method":"initialize")";
    if (!params.isEmpty())
        body += ",\"params\":" + params;
    body += "}";
    // The capture is created before send() so the synchronous initialize log line is recorded.
    LogCapture log;
    const auto outcome = send(body, session);
    QCOMPARE(session->authenticatedAgent, (AgentIdentity{session->sessionId, name, version}));
    // These replacements reproduce the escaping that the log line alone applies.
    QVERIFY(log.containsExactly(QStringLiteral("MCP initialize from client: %1 v%2")
                                    .arg(name, version)
                                    .replace(QChar(0x1b), QLatin1String("\\x1b"))
                                    .replace(QChar(0x07), QLatin1String("\\x07"))));
    QCOMPARE(json(*outcome->body), json(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26",
                  "capabilities":{"tools":{"listChanged":false}},
                  "serverInfo":{"name":"olvara-bridge","version":"1.0"}}})"));
}

// The interval is shortened to 300 ms so the test only has to wait 400 ms. With burst + 7
// requests, only `burst` info lines appear; after the interval, the next request logs one line
// that reports the 7 requests left unlogged.
void TestMCPDispatcher::initializeLinesAreCountedNotLoggedEach()
{
    // A client that initialises on every call must not grow the log without bound: a burst of
    // lines, then the rest counted and left to debug.
    m_dispatcher->initializeLogInterval = std::chrono::milliseconds(300);
    LogCapture log;
    const QByteArray body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Loop","version":"1"}}})";
    // Taken from QuietLog so the test follows its value.
    const int burst = QuietLog::infoBurst;
    for (int i = 0; i < burst + 7; ++i)
        send(body);
    // Only info-level initialize lines count; lines for the counted requests may appear at debug
    // level.
    const auto infoLines = [&] {
        QStringList lines;
        for (const LogCapture::Entry &entry : log.entries()) {
            if (entry.type == QtInfoMsg &&
                entry.message.startsWith(QLatin1String("MCP initialize from client: ")))
                lines << entry.message;
        }
        return lines;
    };
    QCOMPARE(infoLines().size(), burst);
    // 400 ms is longer than the 300 ms interval, so the next line is allowed again.
    QTest::qWait(400);
    send(body);
    QCOMPARE(infoLines().size(), burst + 1);
    QCOMPARE(infoLines().last(),
             QStringLiteral("MCP initialize from client: Loop v1 (7 more since the last line)"));
}

// No session is initialised and a cursor is given, yet all five tools are listed; the cursor does
// not cut the list.
void TestMCPDispatcher::toolsListIsSortedByName()
{
    const auto outcome = send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
    const QJsonArray tools = json(*outcome->body)
                                 .value(QLatin1String("result"))
                                 .toObject()
                                 .value(QLatin1String("tools"))
                                 .toArray();
    QStringList names;
    for (const QJsonValue &t : tools)
        names << t.toObject().value(QLatin1String("name")).toString();
    QCOMPARE(names, (QStringList{QStringLiteral("olvara.failing"), QStringLiteral("olvara.open"),
                                 QStringLiteral("olvara.reporting"), QStringLiteral("olvara.sensitive"),
                                 QStringLiteral("olvara.twice")}));
    // Each entry carries exactly name, description and inputSchema.
    QCOMPARE(
        tools.first().toObject(),
        json(
            R"({"name":"olvara.failing","description":"About olvara.failing","inputSchema":{"type":"object"}})"));
}

void TestMCPDispatcher::toolTextsReachTheClientExactly_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("isError");
    QTest::newRow("none") << QStringList{} << false;
    // An empty string with isError true checks that neither an empty text nor the flag is lost.
    QTest::newRow("empty text") << QStringList{QString()} << true;
    QTest::newRow("quotes and backslashes") << QStringList{QStringLiteral(R"(say "hi" \ C:\dir\)")} << false;
    // Includes NUL and other control characters that must be escaped in JSON.
    QTest::newRow("control characters")
        << QStringList{QStringLiteral("a\nb\r\tc\bd\fe") + QChar(0x01) + QChar(0x1f) + QChar(0)} << false;
    // Includes U+2028 and a non-breaking space, plus a second piece to check the order of pieces.
    QTest::newRow("beyond ASCII") << QStringList{QString::fromUtf8("été 😀 \u2028 \u00a0 ✓"),
                                                 QStringLiteral("x")}
                                  << false;
    // Text that looks like JSON must arrive as a plain string, not spliced into the reply.
    QTest::newRow("JSON-looking text") << QStringList{QStringLiteral(R"({"jsonrpc":"2.0"}],)")} << false;
}

// The reply is parsed with an error check, so any escaping fault shows up as a parse error before
// the pieces are compared one by one.
void TestMCPDispatcher::toolTextsReachTheClientExactly()
{
    QFETCH(QStringList, texts);
    QFETCH(bool, isError);
    auto tool = std::make_shared<TextTool>();
    tool->texts = texts;
    tool->isError = isError;
    // init() rebuilt the registry, so each row registers its own TextTool, which is gone in the
    // next test.
    m_registry->registerTool(tool);
    const auto outcome =
        send(R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"olvara.text"}})",
             initialisedSession());
    QVERIFY(outcome->body);
    QJsonParseError error;
    const QJsonObject reply = QJsonDocument::fromJson(*outcome->body, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(reply.value(QLatin1String("id")).toString(), QStringLiteral("t"));
    const QJsonObject result = reply.value(QLatin1String("result")).toObject();
    QCOMPARE(result.value(QLatin1String("isError")), QJsonValue(isError));
    QStringList received;
    for (const QJsonValue &piece : result.value(QLatin1String("content")).toArray()) {
        QCOMPARE(piece.toObject().value(QLatin1String("type")).toString(), QStringLiteral("text"));
        received << piece.toObject().value(QLatin1String("text")).toString();
    }
    QCOMPARE(received, texts);
}

// A missing arguments member and an explicit null both reach the tool as a null JSONValue; an
// object arrives as sent. The agent is the identity that initialisedSession set up.
void TestMCPDispatcher::argumentsReachTheTool()
{
    auto session = initialisedSession();
    send(callBody(QStringLiteral("olvara.open")), session);
    send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"olvara.open","arguments":null}})",
         session);
    send(
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"olvara.open","arguments":{"text":"hi","n":2}}})",
        session);
    // The open tool is not sensitive, so all three calls ran synchronously inside send().
    QCOMPARE(m_open->calls.size(), 3);
    QVERIFY(m_open->calls[0].first.isNull());
    QVERIFY(m_open->calls[1].first.isNull());
    QCOMPARE(m_open->calls[2].first,
             JSONValue::object({{QStringLiteral("text"), JSONValue::string(QStringLiteral("hi"))},
                                {QStringLiteral("n"), JSONValue::number(2)}}));
    QCOMPARE(m_open->calls[2].second,
             (AgentIdentity{session->sessionId, QStringLiteral("Tester"), QStringLiteral("2")}));
}

// Only the first completion becomes the reply; the second is dropped.
void TestMCPDispatcher::toolAnsweringTwiceRepliesOnce()
{
    const auto outcome = send(callBody(QStringLiteral("olvara.twice")), initialisedSession());
    QCOMPARE(outcome->replies, 1);
    QVERIFY(outcome->body->contains("first"));
}

void TestMCPDispatcher::promptDecidesWhenNothingIsStored()
{
    auto session = initialisedSession();
    const AgentIdentity agent = *session->authenticatedAgent;

    // "Allow Once": this call runs, nothing is stored, the next call asks again.
    auto outcome = send(callBody(QStringLiteral("olvara.sensitive")), session);
    // The dispatcher raises the question later, not inside send(); QTRY_COMPARE spins the event
    // loop until it arrives.
    QCOMPARE(outcome->replies, 0); // the question is asked after the caller waits
    QTRY_COMPARE(m_prompter.questions.size(), 1);
    QCOMPARE(m_prompter.questions[0].agent, agent);
    QCOMPARE(m_prompter.questions[0].tool, QStringLiteral("olvara.sensitive"));
    // Answering resumes the call synchronously, so the reply is already there on the next line.
    m_prompter.questions[0].answer(PermissionPrompter::Answer::AllowOnce);
    QCOMPARE(outcome->replies, 1);
    QCOMPARE(m_sensitive->calls.size(), 1);
    // AllowOnce lets this call run but stores nothing.
    QVERIFY(m_permissions->records().isEmpty());

    outcome = send(callBody(QStringLiteral("olvara.sensitive")), session);
    QTRY_COMPARE(m_prompter.questions.size(), 2);
    // Deny both refuses this call and stores false for the agent.
    m_prompter.questions[1].answer(PermissionPrompter::Answer::Deny);
    QCOMPARE(
        json(*outcome->body).value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(),
        -32003);
    QCOMPARE(m_permissions->decision(agent.apiKey, QStringLiteral("olvara.sensitive")),
             std::optional<bool>(false));

    // Dismissed without an answer: refused, nothing stored.
    auto other = initialisedSession();
    outcome = send(callBody(QStringLiteral("olvara.sensitive")), other);
    QTRY_COMPARE(m_prompter.questions.size(), 3);
    // Dismissed refuses like Deny but stores nothing.
    m_prompter.questions[2].answer(PermissionPrompter::Answer::Dismissed);
    QCOMPARE(
        json(*outcome->body).value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(),
        -32003);
    QCOMPARE(m_permissions->decision(other->sessionId, QStringLiteral("olvara.sensitive")), std::nullopt);
    // Only the AllowOnce call actually ran the tool.
    QCOMPARE(m_sensitive->calls.size(), 1);
}

// Three sessions send ids 10, 11 and 12 and all wait at once. Question 2 is answered Allow and
// then Deny; only the first answer counts, so it gets a result and a stored true. Question 0 is
// refused, question 1 runs, and the tool runs twice in all.
void TestMCPDispatcher::severalPromptsAtOnceEachResumeOnce()
{
    QList<std::shared_ptr<MCPSession>> sessions;
    QList<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 3; ++i) {
        sessions << initialisedSession();
        outcomes << send(callBody(QStringLiteral("olvara.sensitive"), 10 + i), sessions.last());
    }
    QTRY_COMPARE(m_prompter.questions.size(), 3);
    // Answered out of order; a prompt that answers twice still resumes its call once.
    m_prompter.questions[2].answer(PermissionPrompter::Answer::Allow);
    m_prompter.questions[2].answer(PermissionPrompter::Answer::Deny);
    m_prompter.questions[0].answer(PermissionPrompter::Answer::Deny);
    m_prompter.questions[1].answer(PermissionPrompter::Answer::AllowOnce);
    for (const auto &o : outcomes)
        QCOMPARE(o->replies, 1);
    QVERIFY(json(*outcomes[0]->body).contains(QLatin1String("error")));
    QVERIFY(json(*outcomes[1]->body).contains(QLatin1String("result")));
    QVERIFY(json(*outcomes[2]->body).contains(QLatin1String("result")));
    // Id 12 shows that each reply keeps its own request's id even when answered out of order.
    QCOMPARE(json(*outcomes[2]->body).value(QLatin1String("id")).toInt(), 12);
    QCOMPARE(m_permissions->decision(sessions[2]->sessionId, QStringLiteral("olvara.sensitive")),
             std::optional<bool>(true));
    QCOMPARE(m_sensitive->calls.size(), 2);
}

// With no prompter, a sensitive call with no stored decision is refused with -32003 and the tool
// never runs. init() attaches the prompter again for the next test.
void TestMCPDispatcher::noPromptMeansRefused()
{
    m_permissions->setPrompter(nullptr);
    const auto outcome = send(callBody(QStringLiteral("olvara.sensitive")), initialisedSession());
    // QTRY is used because the refusal may be delivered after send() returns.
    QTRY_COMPARE(outcome->replies, 1);
    QCOMPARE(
        json(*outcome->body).value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(),
        -32003);
    QVERIFY(m_sensitive->calls.isEmpty());
}

// The stand-by dispatcher answers everything with -32601, even notifications. It echoes a numeric
// id from a request with a method, gives a null id when the method is missing, and names
// "<unknown>" when it cannot read a method.
void TestMCPDispatcher::stub_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("initialize")
        << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")
        << QByteArray(
               R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: initialize"}})");
    QTest::newRow("notification too")
        << QByteArray(R"({"method":"notifications/initialized"})")
        << QByteArray(
               R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: notifications/initialized"}})");
    QTest::newRow("no method")
        << QByteArray(R"({"id":"a"})")
        << QByteArray(
               R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: <unknown>"}})");
    QTest::newRow("not JSON")
        << QByteArray("x")
        << QByteArray(
               R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: <unknown>"}})");
}

// The reply goes into a local through a by-reference lambda, so the stub must answer before
// handle() returns. r.value() assumes an ok Result.
void TestMCPDispatcher::stub()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    StubDispatcher stub;
    std::optional<QByteArray> reply;
    stub.handle(body, std::make_shared<MCPSession>(MCPSession::create()),
                [&](Result<std::optional<QByteArray>> r) { reply = r.value(); });
    QVERIFY(reply);
    QCOMPARE(json(*reply), json(expected));
}

// scanned is true exactly when scanMCPRequest returns a value. Only plain tools/list and
// tools/call requests are scanned; escapes, non-ASCII text, repeated keys, non-integer or 16-digit
// ids, other methods, invalid JSON, deep nesting and out-of-range numbers are all left to the
// parser.
void TestMCPDispatcher::scannedRequestsReadAsTheParserReadsThem_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("scanned"); // read by the scanner, not left to the parser

    const auto row = [](const char *name, const char *body, bool scanned) {
        QTest::newRow(name) << QByteArray(body) << scanned;
    };
    row("list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true);
    row("list, string id, spaces", " {\n \"id\" : \"a-1\" , \"method\":\"tools/list\",\"params\":{}}\r\n",
        true);
    // A null id is still scanned; the test expects the scan to hold no id, as if it were absent.
    row("list, null id", R"({"id":null,"method":"tools/list"})", true);
    row("call without arguments", R"({"id":-7,"method":"tools/call","params":{"name":"t"}})", true);
    row("call, empty arguments", R"({"id":2,"method":"tools/call","params":{"name":"t","arguments":{}}})",
        true);
    row("call, nested arguments",
        R"({"id":3,"method":"tools/call","params":{"arguments":{"a":[1,2.5e3,-0.1,true,false,null,{"b":"c"}]},"name":"t","x":1}})",
        true);
    row("call, null arguments", R"({"method":"tools/call","params":{"name":"t","arguments":null}})", true);
    // Unknown members, even nested ones, do not stop the scan.
    row("unknown members", R"({"method":"tools/list","extra":[{"deep":[[]]}],"id":4})", true);
    // Left to the parser: forms the scanner does not read, and texts that are not JSON.
    row("escape in a string", R"({"method":"tools/call","params":{"name":"t","arguments":{"s":"a\"b"}}})",
        false);
    row("non-ASCII",
        "{\"method\":\"tools/call\",\"params\":{\"name\":\"t\",\"arguments\":{\"s\":\"\xc3\xa9\"}}}", false);
    row("repeated id", R"({"id":1,"id":2,"method":"tools/list"})", false);
    row("repeated name", R"({"method":"tools/call","params":{"name":"a","name":"b"}})", false);
    row("fraction id", R"({"id":1.5,"method":"tools/list"})", false);
    row("exponent id", R"({"id":1e2,"method":"tools/list"})", false);
    row("minus zero id", R"({"id":-0,"method":"tools/list"})", false);
    row("long id", R"({"id":1234567890123456,"method":"tools/list"})", false);
    row("other method", R"({"id":1,"method":"initialize"})", false);
    row("no name", R"({"method":"tools/call","params":{"arguments":{}}})", false);
    row("number name", R"({"method":"tools/call","params":{"name":5}})", false);
    row("params not an object", R"({"method":"tools/call","params":[1]})", false);
    row("number jsonrpc", R"({"jsonrpc":2,"method":"tools/list"})", false);
    row("trailing garbage", R"({"method":"tools/list"}x)", false);
    row("trailing comma", R"({"method":"tools/list",})", false);
    row("leading zero", R"({"method":"tools/list","x":01})", false);
    row("bare minus", R"({"method":"tools/list","x":-})", false);
    row("unterminated", R"({"method":"tools/list","x":"abc)", false);
    row("raw tab in a string", "{\"method\":\"tools/list\",\"x\":\"a\tb\"}", false);
    row("array", R"([{"method":"tools/list"}])", false);
    // Tests the scanner's nesting limit: this deeply nested array is left to the parser.
    row("too deep",
        "{\"method\":\"tools/"
        "list\",\"x\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
        false);
    row("empty", "", false);
    // Numbers: only what Qt's parser takes, read as it reads them; long ones are left to it.
    row("numbers in range",
        R"({"id":5,"method":"tools/call","params":{"name":"t","arguments":{"a":1.7e308,"b":3e-324,"c":0e400,"d":-1E+2,"e":0.0000001}}})",
        true);
    row("over the double range", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","x":1e400})", false);
    row("negative underflow", R"({"method":"tools/list","x":-1e-400})", false);
    // 2e-324 is below half of the smallest subnormal, so it rounds to zero and is left to the
    // parser.
    row("underflow to zero", R"({"method":"tools/list","x":2e-324})", false);
    row("just over the largest double", R"({"method":"tools/list","x":1.8e308})", false);
    row("out of range in arguments",
        R"({"id":1,"method":"tools/call","params":{"name":"t","arguments":{"pad":1e400}}})", false);
    // The bodies built here are QByteArrays, so they use QTest::newRow directly instead of the
    // C-string row helper.
    const QByteArray digits400 = QByteArray("1") + QByteArray(399, '0');
    QTest::newRow("400-digit integer") << (R"({"method":"tools/list","x":)" + digits400 + "}") << false;
    QTest::newRow("long fraction") << (R"({"method":"tools/list","x":0.)" + QByteArray(70, '0') + "1}")
                                   << false;
}

// For each scanned body, the scanner's id, method test, tool name and arguments must match what
// Qt's parser reads from the same bytes.
void TestMCPDispatcher::scannedRequestsReadAsTheParserReadsThem()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, scanned);
    const std::optional<MCPScannedRequest> scan = scanMCPRequest(body);
    QCOMPARE(scan.has_value(), scanned);
    if (!scan)
        return;
    // What the scanner read is what Qt's parser reads.
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(body, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonValue id = o.value(QLatin1String("id"));
    // A null id and a missing id both leave the scan without an id.
    QCOMPARE(scan->id.has_value(), !id.isUndefined() && !id.isNull());
    if (scan->id)
        QCOMPARE(*scan->id, JSONRPCId::fromJson(id).value());
    QCOMPARE(scan->isToolsCall, o.value(QLatin1String("method")).toString() == QLatin1String("tools/call"));
    if (!scan->isToolsCall)
        return;
    const QJsonObject params = o.value(QLatin1String("params")).toObject();
    QCOMPARE(scan->toolName, params.value(QLatin1String("name")).toString());
    const QJsonValue arguments = params.value(QLatin1String("arguments"));
    if (arguments.isUndefined() || arguments.isNull()) {
        QVERIFY(scan->arguments.isEmpty());
    } else {
        // The scanner keeps the arguments as raw text; decoding them and comparing values ignores
        // differences in spacing.
        QCOMPARE(JSONValue::decode(scan->arguments.toByteArray()).value(),
                 JSONValue::fromJson(arguments).value());
    }
}

// Each body holds a number Qt's parser refuses. The reply must be the same as for a body that is
// forced through the parser, and the tool must not run.
void TestMCPDispatcher::numbersTheParserRefusesNeverRunAsNull_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("arguments over range") << QByteArray(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"olvara.open","arguments":{"text":"hi","pad":1e400}}})");
    QTest::newRow("arguments underflow") << QByteArray(
        R"({"id":2,"method":"tools/call","params":{"name":"olvara.open","arguments":{"pad":2e-324}}})");
    QTest::newRow("400-digit integer in arguments")
        << (R"({"id":3,"method":"tools/call","params":{"name":"olvara.open","arguments":{"pad":)" +
            QByteArray("9") + QByteArray(399, '9') + "}}}");
    QTest::newRow("list beside a number over range")
        << QByteArray(R"({"jsonrpc":"2.0","id":4,"method":"tools/list","x":-1e-400})");
}

void TestMCPDispatcher::numbersTheParserRefusesNeverRunAsNull()
{
    QFETCH(QByteArray, body);
    // The same body with one more member that only the full parser reads: both are answered alike.
    QByteArray parsersOwn = body;
    parsersOwn.insert(1, R"("note":"\u00e9",)");
    QVERIFY(!scanMCPRequest(parsersOwn));
    const auto session = initialisedSession();
    const auto plain = send(body, session);
    const auto parsed = send(parsersOwn, session);
    QCOMPARE(plain->replies, 1);
    // The bodies are compared as bytes; both carry the same id.
    QCOMPARE(plain->body, parsed->body);
    QVERIFY(m_open->calls.isEmpty()); // never run, with null arguments or any others
    const QJsonObject error = json(*plain->body).value(QLatin1String("error")).toObject();
    // The whole request is refused as invalid rather than run with the out-of-range number
    // dropped.
    QCOMPARE(error.value(QLatin1String("code")).toInt(), -32600);
    QCOMPARE(error.value(QLatin1String("message")).toString(), QStringLiteral("Invalid request"));
}

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestMCPDispatcher)
#include "tst_mcpdispatcher.moc"
