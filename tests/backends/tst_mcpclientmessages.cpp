/*
 * Checks the MCP client message helpers: choosing a chat tool from a tool list, building
 * initialize and tools/call parameters, framing JSON-RPC requests and notifications, and decoding
 * tools/call and tools/list results. Each data-driven slot pairs a _data table with a runner that
 * rebuilds the inputs from the row columns and compares the outcome. An empty expected failure
 * string means the call must succeed.
 */
#include "backends/MCPClientMessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

class TestMCPClientMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void selectChatTool_data();
    void selectChatTool();
    void initializeAndChatParams();
    void toolCallResults_data();
    void toolCallResults();
    void toolsListResults();
};

// Each row gives the offered tool names in server order, the name expected back and, when
// non-empty, the exact error text. Matching ignores case but returns the name as the server wrote
// it, and only whole names match.
void TestMCPClientMessages::selectChatTool_data()
{
    QTest::addColumn<QStringList>("tools");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("failure");
    // The result is chat even though respond is listed first.
    QTest::newRow("list order decides") << QStringList{"respond", "chat"} << "chat"
                                        << "";
    QTest::newRow("case kept as the server wrote it") << QStringList{"Generate", "respond"} << "Generate"
                                                      << "";
    QTest::newRow("whole names only")
        << QStringList{"chat_v2", "x"} << ""
        << "Invalid response: No chat-capable tool found. Available: chat_v2, x";
    QTest::newRow("capitalised Chat matches") << QStringList{"ask", "Chat"} << "Chat"
                                              << "";
    // A single tool is returned whatever its name, while two unrecognised names fail in the next
    // row.
    QTest::newRow("lone tool") << QStringList{"ask"} << "ask"
                               << "";
    QTest::newRow("two unknown tools")
        << QStringList{"ask", "query"} << ""
        << "Invalid response: No chat-capable tool found. Available: ask, query";
    // With no tools the message keeps its trailing "Available: " with nothing after it, since the
    // names are joined by ", ".
    QTest::newRow("no tools") << QStringList{} << ""
                              << "Invalid response: No chat-capable tool found. Available: ";
    // complete comes first in the list, yet chat_completions is chosen.
    QTest::newRow("chat_completions before complete")
        << QStringList{"complete", "chat_completions"} << "chat_completions"
        << "";
}

void TestMCPClientMessages::selectChatTool()
{
    QFETCH(QStringList, tools);
    QFETCH(QString, chosen);
    QFETCH(QString, failure);
    QList<MCPTool> list;
    for (const QString &name : tools)
        list.append(MCPTool{name, std::nullopt, std::nullopt});
    const auto result = MCPClientMessages::selectChatTool(list);
    if (failure.isEmpty()) {
        QVERIFY(result.isOk());
        QCOMPARE(result.value(), chosen);
    } else {
        QVERIFY(!result.isOk());
        QCOMPARE(result.error().description(), failure);
    }
}

void TestMCPClientMessages::initializeAndChatParams()
{
    // Both sides are compared as decoded JSON values, so the line break inside the expected
    // literal does not matter.
    const JSONValue init = MCPClientMessages::toJSONValue(MCPClientMessages::initializeParams().toJson());
    QVERIFY(init == JSONValue::decode(R"({"protocolVersion":"2025-03-26","capabilities":{},
        "clientInfo":{"name":"olvara-bridge","version":"1.0"}})")
                        .value());
    // The produced object must also decode back through MCPInitializeParams::fromJson.
    QVERIFY(MCPInitializeParams::fromJson(init.toJson()).isOk());

    ChatRequest request;
    request.messages = {{"system", "Be brief."}, {"user", "Hi"}};
    request.temperature = 0.1;
    request.maxTokens = 5;
    const JSONValue call =
        MCPClientMessages::toJSONValue(MCPClientMessages::chatCallParams("chat", request).toJson());
    // The expected arguments hold only the messages. The temperature 0.1 and maxTokens 5 set above
    // do not reach the tools/call parameters.
    QVERIFY(call == JSONValue::decode(R"({"name":"chat","arguments":{"messages":[
        {"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}]}})")
                        .value());

    // A std::nullopt params argument leaves the params key out entirely, because the expected
    // object has no such key.
    const JSONRPCRequest list = MCPClientMessages::request(2, "tools/list", std::nullopt);
    QCOMPARE(QJsonDocument::fromJson(list.encode()).object(),
             (QJsonObject{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}));
    // The notification carries no id member.
    QCOMPARE(MCPClientMessages::initializedNotification().toJson(),
             (QJsonObject{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
}

// Rows give a raw tools/call result, whether decoding must succeed, and the joined text expected
// when it does.
void TestMCPClientMessages::toolCallResults_data()
{
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("text");
    // Text fields of the content items are joined with no separator, and the image item adds
    // nothing, giving "Hel" + "lo" = "Hello".
    QTest::newRow("texts joined, other items skipped")
        << QByteArray(
               R"({"content":[{"type":"text","text":"Hel"},{"type":"image","data":"x"},{"type":"text","text":"lo"}]})")
        << true << "Hello";
    // isError true still decodes as an ordinary result with its text.
    QTest::newRow("isError still answers")
        << QByteArray(R"({"content":[{"type":"text","text":"oops"}],"isError":true})") << true << "oops";
    QTest::newRow("empty content") << QByteArray(R"({"content":[]})") << true << "";
    // A single content item without type fails the whole decode.
    QTest::newRow("item without type") << QByteArray(R"({"content":[{"text":"x"}]})") << false << "";
    QTest::newRow("no content") << QByteArray(R"({"isError":false})") << false << "";
    // Any item that carries a text field adds it, whatever its type.
    QTest::newRow("text of another type still counts")
        << QByteArray(R"({"content":[{"type":"resource","text":"r"}]})") << true << "r";
}

void TestMCPClientMessages::toolCallResults()
{
    QFETCH(QByteArray, result);
    QFETCH(bool, ok);
    QFETCH(QString, text);
    // parseText must succeed for every row, so only fromJson may fail.
    const auto decoded = MCPToolCallResult::fromJson(JSONValue::parseText(result).value());
    QCOMPARE(decoded.isOk(), ok);
    if (ok)
        QCOMPARE(decoded.value().joinedText(), text);
}

// A null description decodes as absent and unknown members such as extra are ignored. A tool
// without a name fails, and so does an object without a tools array.
void TestMCPClientMessages::toolsListResults()
{
    const auto good = MCPToolsListResult::fromJson(
        JSONValue::parseText(
            R"({"tools":[{"name":"a","description":null,"inputSchema":{"type":"object"}},{"name":"b","extra":1}]})")
            .value());
    QVERIFY(good.isOk());
    QCOMPARE(good.value().tools.size(), 2);
    QVERIFY(!good.value().tools.at(0).description.has_value());
    QVERIFY(good.value().tools.at(0).inputSchema.has_value());
    QVERIFY(!MCPToolsListResult::fromJson(JSONValue::parseText(R"({"tools":[{"description":"x"}]})").value())
                 .isOk());
    QVERIFY(!MCPToolsListResult::fromJson(JSONValue::parseText(R"({})").value()).isOk());
}

QTEST_GUILESS_MAIN(TestMCPClientMessages)
#include "tst_mcpclientmessages.moc"
