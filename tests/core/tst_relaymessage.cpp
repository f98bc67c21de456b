// Decoding of relay messages, the reply record, the bridge errors and the relay host setting.

#include "core/BridgeError.h"
#include "core/RelayHost.h"
#include "core/RelayMessage.h"
#include "support/SharedStores.h"

#include <QJsonDocument>
#include <QtTest>

using Entries = QList<QMap<QString, QString>>;
// Lets the decode table carry std::optional<RelayMessage> as a column, where an empty optional
// marks a row whose decoding must fail.
Q_DECLARE_METATYPE(std::optional<RelayMessage>)

class TestRelayMessage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data();
    void decode();
    void encodeRoundTrip();
    void responseEncodesAllFourKeys();
    void bridgeErrorDescriptions();
    void relayHost_data();
    void relayHost();
    void relayHostSettingAndDefault();
};

// Builds a message with only its type set and every optional field empty, so each table row spells
// out only the fields it expects decoding to fill.
static RelayMessage withType(const QString &type)
{
    RelayMessage m;
    m.type = type;
    return m;
}

// Each row pairs raw JSON bytes with the expected message. A failing row instead names a fragment
// the error description must contain, and an empty fragment only demands a non-empty description.
void TestRelayMessage::decode_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<std::optional<RelayMessage>>("expected"); // none: decoding fails
    QTest::addColumn<QString>("errorMentions");

    // The JSON key appUserId matches the field name directly, and each messages entry decodes into
    // a map of string keys to string values.
    RelayMessage chat = withType("chat_message");
    chat.id = "m1";
    chat.appUserId = "u1";
    chat.messages = Entries{{{"role", "user"}, {"content", "hi"}}};
    QTest::newRow("chat message") << QByteArray(R"({"type":"chat_message","id":"m1","appUserId":"u1",
        "messages":[{"role":"user","content":"hi"}]})")
                                  << std::optional(chat) << QString();

    // The snake_case keys backend_id, target_agent and kiosk_session_id land in camelCase fields.
    // The extra "other" member inside context is dropped rather than failing the decode, so the
    // expected context holds only the kiosk id.
    RelayMessage full = withType("chat_message");
    full.id = "m2";
    full.content = "hello";
    full.messages = Entries{{{"role", "system"}, {"content", "be kind"}, {"name", "x"}},
                            {{"role", "user"}, {"content", "hey"}}};
    full.appUserId = "u2";
    full.context = RelayMessageContext{QString("kiosk-7")};
    full.backendId = "openclaw";
    full.targetAgent = "agent-9";
    QTest::newRow("every field") << QByteArray(R"({"type":"chat_message","id":"m2","content":"hello",
        "messages":[{"role":"system","content":"be kind","name":"x"},{"role":"user","content":"hey"}],
        "appUserId":"u2","context":{"kiosk_session_id":"kiosk-7","other":1},"backend_id":"openclaw",
        "target_agent":"agent-9"})")
                                 << std::optional(full) << QString();

    // A null id decodes as absent, and unknown top-level members, even nested ones, are ignored,
    // so the expected message has only its type.
    QTest::newRow("null id and unknown object member")
        << QByteArray(R"({"type":"agent_notification_response","id":null,"extra":{"a":[1,2]}})")
        << std::optional(withType("agent_notification_response")) << QString();

    // An empty context object still yields a present context with nothing set. A null context, in
    // the next row, decodes to no context at all.
    RelayMessage emptyContext = withType("x");
    emptyContext.context = RelayMessageContext{};
    QTest::newRow("empty context") << QByteArray(R"({"type":"x","context":{}})")
                                   << std::optional(emptyContext) << QString();
    QTest::newRow("null context") << QByteArray(R"({"type":"x","context":null})")
                                  << std::optional(withType("x")) << QString();
    // Spacing inside the JSON is accepted, and the decoder treats a pong like any other type.
    QTest::newRow("pong with a space")
        << QByteArray(R"({"type": "pong"})") << std::optional(withType("pong")) << QString();

    // Every row from here must fail. The third column is the path the error must mention, so a
    // number inside the first entry is reported as messages[0].n, not just as messages.
    const std::optional<RelayMessage> fails;
    QTest::newRow("no type") << QByteArray(R"({"id":"m1"})") << fails << "type";
    QTest::newRow("null type") << QByteArray(R"({"type":null})") << fails << "type";
    QTest::newRow("number type") << QByteArray(R"({"type":3})") << fails << "type";
    // Fields are type-checked strictly: a number where a string is expected fails instead of being
    // converted.
    QTest::newRow("number id") << QByteArray(R"({"type":"chat_message","id":42})") << fails << "id";
    QTest::newRow("number inside an entry")
        << QByteArray(R"({"type":"chat_message","messages":[{"role":"user","content":"hi","n":1}]})") << fails
        << "messages[0].n";
    // Inside a messages entry null is refused, while a top-level null id was accepted above.
    QTest::newRow("null inside an entry")
        << QByteArray(R"({"type":"chat_message","messages":[{"role":null}]})") << fails << "messages[0].role";
    QTest::newRow("messages a number")
        << QByteArray(R"({"type":"chat_message","messages":5})") << fails << "messages";
    QTest::newRow("entry not an object")
        << QByteArray(R"({"type":"chat_message","messages":["hi"]})") << fails << "messages[0]";
    QTest::newRow("context a string") << QByteArray(R"({"type":"x","context":"k"})") << fails << "context";
    QTest::newRow("kiosk id a number")
        << QByteArray(R"({"type":"x","context":{"kiosk_session_id":7}})") << fails << "kiosk_session_id";
    QTest::newRow("backend id a bool")
        << QByteArray(R"({"type":"x","backend_id":true})") << fails << "backend_id";
    // Input that is not JSON, or JSON whose top level is an array, fails with no particular
    // fragment required.
    QTest::newRow("not json") << QByteArray("type=chat") << fails << QString();
    QTest::newRow("an array") << QByteArray(R"([{"type":"x"}])") << fails << QString();
}

// On success rows, an unexpected error's description becomes the failure text. On failure rows,
// the error must come from the DecodingError domain and carry a description.
void TestRelayMessage::decode()
{
    QFETCH(QByteArray, json);
    QFETCH(std::optional<RelayMessage>, expected);
    QFETCH(QString, errorMentions);

    // decode takes raw bytes and returns a result holding either a message or an error; value()
    // and error() are only read after isOk() is checked.
    const auto result = RelayMessage::decode(json);
    if (expected) {
        // The ternary keeps error() from being called on a successful result just to build the
        // failure text.
        QVERIFY2(result.isOk(), qPrintable(result.isOk() ? QString() : result.error().description()));
        QCOMPARE(result.value(), *expected);
    } else {
        QVERIFY(!result.isOk());
        QCOMPARE(result.error().domain, QStringLiteral("DecodingError"));
        QVERIFY(!result.error().description().isEmpty());
        if (!errorMentions.isEmpty())
            QVERIFY2(result.error().description().contains(errorMentions),
                     qPrintable(result.error().description()));
    }
}

// Encodes a partly filled message and decodes the object again, so toJson and fromJson must agree
// on every key.
void TestRelayMessage::encodeRoundTrip()
{
    RelayMessage m = withType("chat_message");
    m.id = "a";
    m.context = RelayMessageContext{QString("k")};
    m.messages = Entries{{{"role", "user"}, {"content", "x"}}};
    const QJsonObject json = m.toJson();
    // Absent fields are left out, not written as null.
    QVERIFY(!json.contains("content"));
    QVERIFY(!json.contains("backend_id"));
    // The context is written as a nested object under kiosk_session_id, the same key decode reads.
    QCOMPARE(json.value("context").toObject().value("kiosk_session_id").toString(), QString("k"));
    // fromJson works on an already parsed object rather than bytes. Equality needs every set
    // field, and every empty one, to survive the trip.
    const auto back = RelayMessage::fromJson(json);
    QVERIFY(back.isOk());
    QCOMPARE(back.value(), m);
}

// The reply record, unlike RelayMessage, writes all four keys even when one is empty.
void TestRelayMessage::responseEncodesAllFourKeys()
{
    // Aggregate order is type, reply_to, content, appUserId, as the checks below read them;
    // content is the empty string here.
    const RelayResponse response{"chat_response", "m1", "", "u1"};
    const QJsonObject json = QJsonDocument::fromJson(response.encode()).object();
    // Exactly four keys: an empty content is written as "" rather than left out, so a reader
    // always finds a string there.
    QCOMPARE(json.size(), 4);
    QCOMPARE(json.value("type").toString(), QString("chat_response"));
    QCOMPARE(json.value("reply_to").toString(), QString("m1"));
    QVERIFY(json.value("content").isString());
    QCOMPARE(json.value("content").toString(), QString());
    QCOMPARE(json.value("appUserId").toString(), QString("u1"));
    // The encoded object decodes back to an equal record. An object with only a type is refused,
    // so the other keys are required.
    QCOMPARE(RelayResponse::fromJson(json).value(), response);
    QVERIFY(!RelayResponse::fromJson(QJsonObject{{"type", "x"}}).isOk());
}

// Each factory yields fixed description text: a network error is prefixed "Network error: ", while
// an API error's text passes through unchanged.
void TestRelayMessage::bridgeErrorDescriptions()
{
    QCOMPARE(BridgeError::networkError("Invalid response").description(),
             QString("Network error: Invalid response"));
    QCOMPARE(BridgeError::apiError("Email already taken").description(), QString("Email already taken"));
    QCOMPARE(BridgeError::openClawUnreachable().description(), QString("OpenClaw is not reachable"));
    QCOMPARE(BridgeError::openClawWebSocketNotConnected().description(),
             QString("OpenClaw WebSocket not connected"));
    QCOMPARE(BridgeError::notConfigured().description(), QString("Bridge is not configured"));
    // is() checks the domain string and the error code together.
    QVERIFY(BridgeError::apiError("x").is("BridgeError", BridgeError::ApiError));
}

// An empty http column marks a host that must be refused; the error column then holds a fragment
// of the expected description.
void TestRelayMessage::relayHost_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("http"); // empty: refused
    QTest::addColumn<QString>("ws");
    QTest::addColumn<QString>("error");

    // Loopback hosts get plain http and ws schemes, while any other host gets https and wss. A
    // port, when given, is kept in both URLs.
    QTest::newRow("loopback with port") << "127.0.0.1:8787"
                                        << "http://127.0.0.1:8787"
                                        << "ws://127.0.0.1:8787"
                                        << "";
    QTest::newRow("localhost") << "localhost:9000"
                               << "http://localhost:9000"
                               << "ws://localhost:9000"
                               << "";
    QTest::newRow("ipv6 loopback") << "[::1]:8787"
                                   << "http://[::1]:8787"
                                   << "ws://[::1]:8787"
                                   << "";
    // Any 127.x address counts as loopback, not only 127.0.0.1.
    QTest::newRow("other loopback address") << "127.0.0.2"
                                            << "http://127.0.0.2"
                                            << "ws://127.0.0.2"
                                            << "";
    QTest::newRow("public host") << "relay.example.com"
                                 << "https://relay.example.com"
                                 << "wss://relay.example.com"
                                 << "";
    // Surrounding spaces are trimmed before the host is checked.
    QTest::newRow("public host with port, spaces around") << "  relay.example.com:8443 "
                                                          << "https://relay.example.com:8443"
                                                          << "wss://relay.example.com:8443"
                                                          << "";
    // localhost counts as loopback only as the whole name; a longer host beginning with it gets
    // the secure schemes.
    QTest::newRow("lookalike of localhost") << "localhost.example.com"
                                            << "https://localhost.example.com"
                                            << "wss://localhost.example.com"
                                            << "";

    // Empty and all-space input both give "Relay host is not set", so trimming happens before the
    // emptiness check.
    QTest::newRow("empty") << ""
                           << ""
                           << ""
                           << "Relay host is not set";
    QTest::newRow("blank") << "   "
                           << ""
                           << ""
                           << "Relay host is not set";
    // The value must be a bare host with an optional port: a scheme, a path or a user part is
    // refused.
    QTest::newRow("with scheme") << "https://relay.example.com"
                                 << ""
                                 << ""
                                 << "without a scheme";
    QTest::newRow("with path") << "relay.example.com/api"
                               << ""
                               << ""
                               << "is not valid";
    QTest::newRow("with user") << "user@relay.example.com"
                               << ""
                               << ""
                               << "is not valid";
    // A port above 65535 and an empty port after the colon give port errors, while a non-numeric
    // port is reported as an invalid host.
    QTest::newRow("port too large") << "relay.example.com:70000"
                                    << ""
                                    << ""
                                    << "port";
    QTest::newRow("port not a number") << "relay.example.com:abc"
                                       << ""
                                       << ""
                                       << "is not valid";
    QTest::newRow("empty port") << "relay.example.com:"
                                << ""
                                << ""
                                << "port";
    QTest::newRow("space inside") << "relay example.com"
                                  << ""
                                  << ""
                                  << "is not valid";
}

// Every refused host must carry the InvalidRelayHost code in the BridgeError domain, whatever the
// description says.
void TestRelayMessage::relayHost()
{
    QFETCH(QString, host);
    QFETCH(QString, http);
    QFETCH(QString, ws);
    QFETCH(QString, error);

    const auto result = RelayHost::resolve(host);
    if (http.isEmpty()) {
        QVERIFY(!result.isOk());
        QVERIFY(result.error().is("BridgeError", BridgeError::InvalidRelayHost));
        QVERIFY2(result.error().description().contains(error), qPrintable(result.error().description()));
    } else {
        QVERIFY2(result.isOk(), qPrintable(result.isOk() ? QString() : result.error().description()));
        QCOMPARE(result.value().http.toString(), http);
        QCOMPARE(result.value().webSocket.toString(), ws);
    }
}

// Reads the relay host through the settings held by the test stores.
void TestRelayMessage::relayHostSettingAndDefault()
{
    SharedStores stores(SharedStores::Secrets::untouched);
    Settings &settings = stores.settings();

    // With nothing stored, the configured host equals the built-in default.
    QCOMPARE(RelayHost::configuredHost(), RelayHost::defaultHost());
    // current() resolves whatever is stored at the time of the call, so the change is seen at
    // once; a loopback address gives a ws URL.
    settings.setValue("relayHost", "127.0.0.1:4321");
    QCOMPARE(RelayHost::current().value().webSocket.toString(), QString("ws://127.0.0.1:4321"));
    // A stored empty value is not replaced by the default: current() reports it as unset.
    settings.setValue("relayHost", "");
    QCOMPARE(RelayHost::current().error().description(), QString("Relay host is not set"));
}

QTEST_GUILESS_MAIN(TestRelayMessage)
#include "tst_relaymessage.moc"
