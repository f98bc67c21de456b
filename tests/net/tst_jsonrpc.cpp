/*
 * Checks the JSON value type and the JSON-RPC records built on it. Values are decoded from text
 * and re-encoded: kinds, number formatting, escapes, order-free object equality, and conversions
 * to QVariant and Qt JSON with null members kept. Ids accept only strings and integers that fit in
 * 64 bits, kept and written back exactly, with Unicode-normalised string comparison. Requests,
 * notifications, responses and errors are checked for required keys, which keys are left out on
 * encode, and how null members are read.
 */
#include "net/JSONRPC.h"
#include "net/JSONValue.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTest>

class TestJSONRPC : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void valueDecodeCases_data();
    void valueDecodeCases();
    void valueRoundTrip_data();
    void valueRoundTrip();
    void valueEquality();
    void anyValueKeepsNullMembers();
    void idDecoding_data();
    void idDecoding();
    void idHashing();
    void responseDecoding_data();
    void responseDecoding();
    void optionalKeysOnEncode();
    void errorRecord();
    void requestAndNotificationRequiredKeys();
};

void TestJSONRPC::valueDecodeCases_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("kind");
    // The kind is compared as an int because the data table stores it that way.
    QTest::newRow("integer is a number") << QByteArray("1") << int(JSONValue::Number);
    QTest::newRow("true is a bool") << QByteArray("true") << int(JSONValue::Bool);
    QTest::newRow("\"true\" is a string") << QByteArray("\"true\"") << int(JSONValue::String);
    // Numbers never turn into bools, even 0.
    QTest::newRow("0 is never a bool") << QByteArray("0") << int(JSONValue::Number);
    QTest::newRow("null") << QByteArray("null") << int(JSONValue::Null);
    QTest::newRow("array") << QByteArray("[1,\"a\",null]") << int(JSONValue::Array);
    QTest::newRow("object") << QByteArray("{\"a\":{\"b\":[]}}") << int(JSONValue::Object);
}

void TestJSONRPC::valueDecodeCases()
{
    QFETCH(QByteArray, text);
    QFETCH(int, kind);
    const auto decoded = JSONValue::decode(text);
    QVERIFY(decoded.isOk());
    QCOMPARE(int(decoded.value().kind()), kind);
}

void TestJSONRPC::valueRoundTrip_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("whole number without fraction") << QByteArray("1") << QByteArray("1");
    QTest::newRow("2.0 written as 2") << QByteArray("2.0") << QByteArray("2");
    QTest::newRow("fraction") << QByteArray("0.1") << QByteArray("0.1");
    QTest::newRow("negative") << QByteArray("-3.5") << QByteArray("-3.5");
    QTest::newRow("escapes") << QByteArray("\"a\\\"b\\n\\u00e9\"") << QByteArray("\"a\\\"b\\né\"");
    QTest::newRow("nested") << QByteArray("[{\"k\":[true,null]}]") << QByteArray("[{\"k\":[true,null]}]");
}

void TestJSONRPC::valueRoundTrip()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, encoded);
    const auto decoded = JSONValue::decode(text);
    QVERIFY(decoded.isOk());
    QCOMPARE(decoded.value().encode(), encoded);
    const auto again = JSONValue::decode(decoded.value().encode());
    QVERIFY(again.isOk());
    QVERIFY(again.value() == decoded.value());
}

void TestJSONRPC::valueEquality()
{
    const auto a = JSONValue::decode("{\"x\":1,\"y\":[1,2]}").value();
    // Key order is ignored and 1 equals 1.0 within objects.
    const auto b = JSONValue::decode("{\"y\":[1,2],\"x\":1.0}").value();
    QVERIFY(a == b);
    QVERIFY(JSONValue::decode("[1,2]").value() != JSONValue::decode("[2,1]").value());
    // A member set to null is still a member, so the objects differ.
    QVERIFY(JSONValue::decode("{\"x\":1}").value() != JSONValue::decode("{\"x\":1,\"y\":null}").value());
    QVERIFY(JSONValue::null() == JSONValue());
    QVERIFY(JSONValue::number(1) != JSONValue::boolean(true));
    QVERIFY(JSONValue::string(QStringLiteral("1")) != JSONValue::number(1));
    // Trailing content after a complete value and empty input both fail.
    QVERIFY(!JSONValue::decode("[1,2] 3").isOk());
    QVERIFY(!JSONValue::decode("").isOk());
}

void TestJSONRPC::anyValueKeepsNullMembers()
{
    const auto value = JSONValue::decode("{\"gone\":null,\"n\":2,\"list\":[\"a\",false]}").value();
    // Null members stay in the map as null variants, and the map converts back to an equal value.
    const QVariantMap map = value.anyValue().toMap();
    QVERIFY(map.contains(QStringLiteral("gone")));
    QVERIFY(map.value(QStringLiteral("gone")).isNull());
    QCOMPARE(map.value(QStringLiteral("n")).toDouble(), 2.0);
    QCOMPARE(map.value(QStringLiteral("list")).toList().size(), 2);
    QVERIFY(JSONValue::fromVariant(value.anyValue()) == value);
    const QJsonObject json = value.toJson().toObject();
    QVERIFY(json.contains(QStringLiteral("gone")) && json.value(QStringLiteral("gone")).isNull());
}

void TestJSONRPC::idDecoding_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("intValue");
    QTest::newRow("small int") << QByteArray("7") << true << int(JSONRPCId::Int) << qint64(7);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the id must be kept as an
    // integer.
    QTest::newRow("above 2^53 kept exactly")
        << QByteArray("9007199254740993") << true << int(JSONRPCId::Int) << qint64(9007199254740993LL);
    QTest::newRow("int64 max") << QByteArray("9223372036854775807") << true << int(JSONRPCId::Int)
                               << std::numeric_limits<qint64>::max();
    QTest::newRow("int64 min") << QByteArray("-9223372036854775808") << true << int(JSONRPCId::Int)
                               << std::numeric_limits<qint64>::min();
    QTest::newRow("string") << QByteArray("\"7\"") << true << int(JSONRPCId::String) << qint64(0);
    // One past the int64 maximum is refused rather than rounded, like fractions and the non-scalar
    // kinds.
    QTest::newRow("beyond int64") << QByteArray("9223372036854775808") << false << 0 << qint64(0);
    QTest::newRow("fraction") << QByteArray("7.5") << false << 0 << qint64(0);
    QTest::newRow("bool") << QByteArray("true") << false << 0 << qint64(0);
    QTest::newRow("array") << QByteArray("[1]") << false << 0 << qint64(0);
    QTest::newRow("object") << QByteArray("{}") << false << 0 << qint64(0);
}

void TestJSONRPC::idDecoding()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(int, kind);
    QFETCH(qint64, intValue);
    const auto decoded = JSONRPCId::fromJson(JSONValue::parseText(text).value());
    QCOMPARE(decoded.isOk(), ok);
    if (!ok) {
        // Every refused id gives the same message prefix and the type-mismatch code.
        QVERIFY(decoded.error().message.startsWith(QStringLiteral("Not a string or int")));
        QCOMPARE(decoded.error().code, int(JSONDecodingError::TypeMismatch));
        return;
    }
    QCOMPARE(int(decoded.value().kind()), kind);
    if (kind == JSONRPCId::Int) {
        QCOMPARE(decoded.value().intValue(), intValue);
        // written back exactly, not through a double
        QCOMPARE(JSONValue::writeText(decoded.value().toJson()), text);
    }
}

void TestJSONRPC::idHashing()
{
    // Int 1 and string "1" are different ids and land in different set entries.
    QSet<JSONRPCId> ids{JSONRPCId(qint64(1)), JSONRPCId(QStringLiteral("1"))};
    QCOMPARE(ids.size(), 2);
    QVERIFY(ids.contains(JSONRPCId(qint64(1))));
    QVERIFY(JSONRPCId(qint64(1)) != JSONRPCId(QStringLiteral("1")));
    // composed and decomposed accents name the same id
    const JSONRPCId composed(QStringLiteral("caf\u00e9"));
    const JSONRPCId decomposed(QStringLiteral("cafe\u0301"));
    // Equality and hashing both normalise Unicode, so the two spellings are one id and one set
    // entry.
    QVERIFY(composed == decomposed);
    QVERIFY(QSet<JSONRPCId>{composed}.contains(decomposed));
    QVERIFY(JSONValue::string(composed.stringValue()) == JSONValue::string(decomposed.stringValue()));
}

void TestJSONRPC::responseDecoding_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("id"); // "i:7", "s:7" or "" for absent
    QTest::addColumn<bool>("hasResult");
    QTest::addColumn<bool>("hasError");
    // A null result counts as no result, and a null id as no id.
    QTest::newRow("null result is absent")
        << QByteArray(R"({"jsonrpc":"2.0","id":7,"result":null})") << true << "i:7" << false << false;
    QTest::newRow("string id") << QByteArray(R"({"jsonrpc":"2.0","id":"7","result":{}})") << true << "s:7"
                               << true << false;
    QTest::newRow("null id is absent")
        << QByteArray(R"({"jsonrpc":"2.0","id":null,"result":1})") << true << "" << true << false;
    QTest::newRow("fraction id fails")
        << QByteArray(R"({"jsonrpc":"2.0","id":7.5,"result":1})") << false << "" << false << false;
    QTest::newRow("bool id fails") << QByteArray(R"({"jsonrpc":"2.0","id":true})") << false << "" << false
                                   << false;
    // The jsonrpc key is required, but its value is not checked, as the 1.0 row shows.
    QTest::newRow("no jsonrpc fails")
        << QByteArray(R"({"id":1,"result":1})") << false << "" << false << false;
    QTest::newRow("jsonrpc 1.0 decodes")
        << QByteArray(R"({"jsonrpc":"1.0","id":1})") << true << "i:1" << false << false;
    // Result and error may both be present; neither is dropped.
    QTest::newRow("result and error both kept")
        << QByteArray(R"({"jsonrpc":"2.0","id":2,"result":[],"error":{"code":-32000,"message":"x"}})") << true
        << "i:2" << true << true;
    // An error needs an integer code and a message.
    QTest::newRow("fraction error code fails")
        << QByteArray(R"({"jsonrpc":"2.0","id":2,"error":{"code":1.5,"message":"x"}})") << false << ""
        << false << false;
    QTest::newRow("error without message fails")
        << QByteArray(R"({"jsonrpc":"2.0","id":2,"error":{"code":1}})") << false << "" << false << false;
    QTest::newRow("not an object") << QByteArray("[1]") << false << "" << false << false;
    // Unknown keys are ignored.
    QTest::newRow("unknown keys ignored")
        << QByteArray(R"({"jsonrpc":"2.0","id":3,"extra":{"a":1}})") << true << "i:3" << false << false;
}

void TestJSONRPC::responseDecoding()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(QString, id);
    QFETCH(bool, hasResult);
    QFETCH(bool, hasError);
    const auto decoded = JSONRPCResponse::decode(text);
    QCOMPARE(decoded.isOk(), ok);
    if (!ok)
        return;
    const JSONRPCResponse &response = decoded.value();
    if (id.isEmpty())
        QVERIFY(!response.id.has_value());
    else if (id.startsWith(QLatin1String("i:")))
        QVERIFY(response.id == JSONRPCId(id.mid(2).toLongLong()));
    else
        QVERIFY(response.id == JSONRPCId(id.mid(2)));
    QCOMPARE(response.result.has_value(), hasResult);
    QCOMPARE(response.error.has_value(), hasError);
    // A string id "7" must never equal the int 7.
    if (response.id && response.id->kind() == JSONRPCId::String)
        QVERIFY(*response.id != JSONRPCId(qint64(7)));
}

void TestJSONRPC::optionalKeysOnEncode()
{
    JSONRPCRequest request;
    request.id = JSONRPCId(qint64(9007199254740993LL));
    request.method = QStringLiteral("tools/list");
    QJsonObject json = request.toJson();
    // Unset params are left out, and jsonrpc is always written as "2.0".
    QVERIFY(!json.contains(QStringLiteral("params")));
    QCOMPARE(json.value(QStringLiteral("jsonrpc")).toString(), QStringLiteral("2.0"));
    // The large id is written digit for digit, not through a double.
    QVERIFY(request.encode().contains("\"id\":9007199254740993"));

    request.params = JSONValue::null();
    json = request.toJson();
    // Params set to null are written as an explicit null, but decoding reads a null params as
    // absent.
    QVERIFY(json.contains(QStringLiteral("params")) && json.value(QStringLiteral("params")).isNull());
    const auto back = JSONRPCRequest::decode(request.encode());
    QVERIFY(back.isOk());
    QVERIFY(!back.value().params.has_value());
    QVERIFY(back.value().id == request.id);

    JSONRPCNotification notification;
    notification.method = QStringLiteral("notifications/initialized");
    // QJsonObject::keys() is sorted, so these lists are the full key sets in sorted order.
    QCOMPARE(notification.toJson().keys(),
             (QStringList{QStringLiteral("jsonrpc"), QStringLiteral("method")}));

    JSONRPCResponse response;
    // An empty response writes only jsonrpc; id, result and error appear once set.
    QCOMPARE(response.toJson().keys(), QStringList{QStringLiteral("jsonrpc")});
    response.id = JSONRPCId(QStringLiteral("abc"));
    response.result = JSONValue::decode("{\"tools\":[]}").value();
    const auto responseBack = JSONRPCResponse::decode(response.encode());
    QVERIFY(responseBack.isOk());
    QVERIFY(responseBack.value() == response);
}

void TestJSONRPC::errorRecord()
{
    JSONRPCError error;
    error.code = -32601;
    error.message = QStringLiteral("Method not found");
    // data is left out until set, and a set data survives the round trip.
    QCOMPARE(error.toJson().keys(), (QStringList{QStringLiteral("code"), QStringLiteral("message")}));
    error.data = JSONValue::string(QStringLiteral("detail"));
    const auto back = JSONRPCError::decode(error.encode());
    QVERIFY(back.isOk());
    QVERIFY(back.value() == error);

    // what the person sees names neither the code nor the server's text
    const Error shown = error.toError();
    // The converted error is still recognisable as a JSON-RPC error even though its description
    // holds neither code nor server text.
    QVERIFY(JSONRPCError::isJSONRPCError(shown));
    QVERIFY(!shown.description().contains(QStringLiteral("32601")));
    QVERIFY(!shown.description().contains(QStringLiteral("Method not found")));

    JSONRPCError huge;
    huge.code = std::numeric_limits<qint64>::max();
    // Codes up to the int64 maximum survive encode and decode.
    QVERIFY(JSONRPCError::decode(huge.encode()).value().code == huge.code);
}

void TestJSONRPC::requestAndNotificationRequiredKeys()
{
    // A request needs a string method, but its id is optional.
    QVERIFY(!JSONRPCRequest::decode(R"({"jsonrpc":"2.0","id":1})").isOk());
    QVERIFY(!JSONRPCRequest::decode(R"({"jsonrpc":"2.0","method":5})").isOk());
    QVERIFY(JSONRPCRequest::decode(R"({"jsonrpc":"2.0","method":"m"})").isOk());
    const auto missing = JSONRPCNotification::decode(R"({"method":"m"})");
    QVERIFY(!missing.isOk());
    // A notification without jsonrpc fails with the key-not-found code.
    QCOMPARE(missing.error().code, int(JSONDecodingError::KeyNotFound));
    const auto withParams =
        JSONRPCNotification::decode(R"({"jsonrpc":"2.0","method":"m","params":{"a":[1]}})");
    QVERIFY(withParams.isOk());
    QVERIFY(withParams.value().params == JSONValue::decode("{\"a\":[1]}").value());
    const auto badParams = JSONRPCRequest::decode(R"({"jsonrpc":"2.0","method":"m","id":{"x":1}})");
    QVERIFY(!badParams.isOk());
    // A bad member's error message names its path, here "(at id)".
    QVERIFY(badParams.error().message.contains(QStringLiteral("(at id)")));
}

// No GUI is needed, so the test runs without a QApplication.
QTEST_GUILESS_MAIN(TestJSONRPC)
#include "tst_jsonrpc.moc"
