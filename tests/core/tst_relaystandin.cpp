// The relay stand-in's own promises that other tests build on: memory calls, replies to the tools'
// requests and the companion side of a chat turn, driven through the real relay link; and what a
// later try-out relies on: a stand-in started again on its data file knows the accounts and bridge
// tokens an earlier one issued.

#include "RelayStandin.h"
#include "core/RelayWebSocket.h"
#include "platform/Settings.h"
#include "support/SharedStores.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

using namespace std::chrono_literals;

// Drives RelayStandin through real HTTP requests and a real RelayWebSocket link.
class TestRelayStandin : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void memoryCalls();
    void toolRequestsAndChatTurn();
    void restartOnItsDataFileKeepsAccountsAndTokens();
    void dataFileNotItsOwnIsLeftAlone_data();
    void dataFileNotItsOwnIsLeftAlone();

private:
    // Sends a request to the shared relay and returns the HTTP status with the reply body parsed
    // as a JSON object.
    QPair<int, QJsonObject> call(const QByteArray &method, const QString &path, const QString &token,
                                 const QByteArray &body = {});
    // Same, against any given relay, so tests that start their own relay can reuse it.
    QPair<int, QJsonObject> call(const RelayStandin &relay, const QByteArray &method, const QString &path,
                                 const QString &token, const QByteArray &body = {});

    // Owns the settings store. The relay link reads the relay host from these settings, so the
    // host is stored there before any link connects.
    std::unique_ptr<SharedStores> m_stores;
    Settings *m_settings = nullptr;
    RelayStandin m_relay;
    QNetworkAccessManager m_network;
};

// Starts one relay shared by all tests and points the relayHost setting at it.
void TestRelayStandin::initTestCase()
{
    m_stores = std::make_unique<SharedStores>(SharedStores::Secrets::untouched);
    m_settings = &m_stores->settings();
    QVERIFY(m_relay.listen());
    m_settings->setValue("relayHost", m_relay.host());
}

// Drops the stores explicitly at the end of the test case, ahead of member destruction.
void TestRelayStandin::cleanupTestCase()
{
    m_stores.reset();
}

QPair<int, QJsonObject> TestRelayStandin::call(const QByteArray &method, const QString &path,
                                               const QString &token, const QByteArray &body)
{
    return call(m_relay, method, path, token, body);
}

QPair<int, QJsonObject> TestRelayStandin::call(const RelayStandin &relay, const QByteArray &method,
                                               const QString &path, const QString &token,
                                               const QByteArray &body)
{
    // host() gives host and port without a scheme, so plain http is put in front, as for loopback
    // hosts.
    QNetworkRequest request(QUrl(QStringLiteral("http://%1%2").arg(relay.host(), path)));
    // A bearer header is only added for a non-empty token, so register, login and pair verify go
    // out without one.
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // sendCustomRequest takes any verb, so PUT with a body goes through the same path as GET.
    QNetworkReply *reply = m_network.sendCustomRequest(request, method, body);
    // Waits up to five seconds for the reply in a nested event loop.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(5000);
    // deleteLater lets the reply still be read below and frees it on a later pass of the event
    // loop.
    reply->deleteLater();
    // A body that is not a JSON object parses to an empty object.
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            QJsonDocument::fromJson(reply->readAll()).object()};
}

// addAccount returns a session token for the new account. A fresh account has no stored memory, so
// found is false.
void TestRelayStandin::memoryCalls()
{
    const QString token = m_relay.addAccount("mia@example.com", "pw");
    auto [status, reply] = call("GET", "/api/memory/global", token);
    QCOMPARE(status, 200);
    QCOMPARE(reply.value("found").toBool(), false);

    // A memory file with nested arrays and objects, sent wrapped in a data member.
    const QJsonObject file{
        {"version", "1.0"},
        {"avatar_id", "global"},
        {"episodes", QJsonArray{}},
        {"relationship", QJsonObject{{"facts", QJsonArray{"likes tea"}}, {"preferences", QJsonArray{}}}},
        {"metadata", QJsonObject{{"total_sessions", 3}}}};
    std::tie(status, reply) = call("PUT", "/api/memory/global", token,
                                   QJsonDocument(QJsonObject{{"data", file}}).toJson(QJsonDocument::Compact));
    QCOMPARE(status, 200);
    // storedMemory reads what the relay kept directly, so the PUT is checked apart from the GET
    // path.
    QCOMPARE(m_relay.storedMemory("mia@example.com").toObject(), file);

    std::tie(status, reply) = call("GET", "/api/memory/global", token);
    QCOMPARE(status, 200);
    QCOMPARE(reply.value("found").toBool(), true);
    QCOMPARE(reply.value("data").toObject(), file);
    // The read returns the same data plus an updated_at string.
    QVERIFY(reply.value("updated_at").isString());

    // An unknown token is refused with 401, and a body that is a JSON array instead of an object
    // gets 400.
    QCOMPARE(call("GET", "/api/memory/global", "wrong").first, 401);
    QCOMPARE(call("PUT", "/api/memory/global", token, "[1]").first, 400);
}

// On the bridge side, the link sends tool requests and the relay answers each. On the companion
// side, the relay sends a chat message and turns the bridge's streamed replies into signals.
void TestRelayStandin::toolRequestsAndChatTurn()
{
    // The link only opens with a token the relay knows, so it is registered first. The
    // notification result fixes the content of the notification reply.
    m_relay.addBridgeToken("bridge-token");
    m_relay.setNotificationResult("seen");
    RelayWebSocket link;
    // Shortens the wait before the link reports itself connected.
    link.connectedCheckDelay = 10ms;
    QList<RelayMessage> received;
    connect(&link, &RelayWebSocket::messageReceived, this,
            [&](const RelayMessage &m) { received.append(m); });
    QSignalSpy connected(&link, &RelayWebSocket::linkConnected);
    link.connect("bridge-token");
    QTRY_COMPARE(connected.count(), 1);

    // Each request carries its id under message_id or request_id, and the reply puts it back in
    // id. The read reply's content is the fact written just before, so the write must reach the
    // relay before the read.
    link.sendJSON(
        {{"type", "agent_notification"}, {"message_id", "N-1"}, {"agent_id", "a"}, {"urgency", "high"}});
    link.sendJSON(
        {{"type", "agent_memory_write"}, {"request_id", "W-1"}, {"agent_id", "a"}, {"fact", "likes tea"}});
    link.sendJSON(
        {{"type", "agent_memory_read"}, {"request_id", "R-1"}, {"agent_id", "a"}, {"query", "tea"}});
    // Replies are checked by position, which relies on the relay answering in the order the
    // requests arrive.
    QTRY_COMPARE(received.size(), 3);
    QCOMPARE(received.at(0).type, QString("agent_notification_response"));
    QCOMPARE(received.at(0).id, std::optional<QString>("N-1"));
    QCOMPARE(received.at(0).content, std::optional<QString>("seen"));
    QCOMPARE(received.at(1).type, QString("agent_memory_write_response"));
    QCOMPARE(received.at(1).id, std::optional<QString>("W-1"));
    QCOMPARE(received.at(2).type, QString("agent_memory_read_response"));
    QCOMPARE(received.at(2).id, std::optional<QString>("R-1"));
    QCOMPARE(received.at(2).content, std::optional<QString>("likes tea"));

    // Companion side: the streamed reply comes back as signals.
    QSignalSpy chunks(&m_relay, &RelayStandin::chatStreamChunk);
    QSignalSpy ends(&m_relay, &RelayStandin::chatStreamEnd);
    QSignalSpy failures(&m_relay, &RelayStandin::chatResponse);
    // sendChatMessage returns the id of the chat message it sends to the bridge; every reply frame
    // quotes that id in reply_to.
    const QString id = m_relay.sendChatMessage("hi", "openclaw", "kiosk-1");
    // The chat message is the fourth frame the link receives, after the three tool replies.
    QTRY_COMPARE(received.size(), 4);
    const RelayMessage &chat = received.at(3);
    QCOMPARE(chat.backendId, std::optional<QString>("openclaw"));
    QCOMPARE(chat.context->kioskSessionId, std::optional<QString>("kiosk-1"));
    // The appUserId from the chat message is echoed in every reply frame.
    link.sendJSON({{"type", "chat_stream_chunk"},
                   {"reply_to", id},
                   {"delta", "Hel"},
                   {"accumulated", "Hel"},
                   {"appUserId", *chat.appUserId}});
    link.sendJSON({{"type", "chat_stream_chunk"},
                   {"reply_to", id},
                   {"delta", "lo"},
                   {"accumulated", "Hello"},
                   {"appUserId", *chat.appUserId}});
    link.sendJSON({{"type", "chat_stream_end"},
                   {"reply_to", id},
                   {"content", "Hello"},
                   {"appUserId", *chat.appUserId}});
    // A chat_response whose reply_to does not match the chat id still surfaces as a chatResponse
    // signal. It is sent last on the same link, so once it arrives the earlier frames have been
    // handled.
    link.send(RelayResponse{"chat_response", "other", "⚠️ Bridge error: x", *chat.appUserId});
    QTRY_COMPARE(failures.count(), 1);
    QCOMPARE(chunks.count(), 2);
    // The chunk signal's third argument is the accumulated text, so the second chunk carries the
    // whole reply.
    QCOMPARE(chunks.at(1).at(2).toString(), QString("Hello"));
    QCOMPARE(ends.count(), 1);
    // The end signal's first argument is the id of the chat message being answered.
    QCOMPARE(ends.at(0).at(0).toString(), id);
    QCOMPARE(failures.at(0).at(1).toString(), QString("⚠️ Bridge error: x"));
}

// A first relay issues an account token and a bridge token, stores memory, then goes out of scope.
// A second relay on the same data file must accept all three.
void TestRelayStandin::restartOnItsDataFileKeepsAccountsAndTokens()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("relay.json");
    const auto json = [](const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    const QJsonObject memory{{"version", "1.0"}, {"avatar_id", "global"}};
    QString accountToken;
    QString bridgeToken;
    {
        // Lives only in this block, so it is gone before the file is inspected and a second relay
        // starts.
        RelayStandin first;
        QVERIFY(first.setDataFile(path));
        QVERIFY(first.listen());
        // Pairing takes three calls. Register gives an account token, pair with it gives a code,
        // and verify trades the code for a bridge token without any account token.
        auto [status, reply] = call(first, "POST", "/api/register", {},
                                    json({{"email", "ada@example.com"}, {"password", "s3cret"}}));
        QCOMPARE(status, 200);
        accountToken = reply.value("token").toString();
        std::tie(status, reply) = call(first, "POST", "/api/pair", accountToken, "{}");
        QCOMPARE(status, 200);
        std::tie(status, reply) = call(first, "POST", "/api/pair/verify", {},
                                       json({{"code", reply.value("code")}, {"bridgeName", "Desk"}}));
        QCOMPARE(status, 200);
        bridgeToken = reply.value("bridgeToken").toString();
        QCOMPARE(call(first, "PUT", "/api/memory/global", accountToken, json({{"data", memory}})).first, 200);
    }

    // What was issued is on disk for the owner alone, and the password only as a digest.
    QFile file(path);
    // The current-user bits are masked out. What remains must be exactly owner read and write,
    // with no group or other access.
    QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The password must not appear in the file in plain text.
    QVERIFY(!file.readAll().contains("s3cret"));

    RelayStandin second;
    QVERIFY(second.setDataFile(path));
    QVERIFY(second.listen());
    auto [status, reply] =
        call(second, "POST", "/api/login", {}, json({{"email", "ada@example.com"}, {"password", "s3cret"}}));
    QCOMPARE(status, 200);
    // Logging in on the second relay returns the token the first one issued, not a new one.
    QCOMPARE(reply.value("token").toString(), accountToken);
    QCOMPARE(
        call(second, "POST", "/api/login", {}, json({{"email", "ada@example.com"}, {"password", "wrong"}}))
            .first,
        401);
    // Memory stored through the first relay is still served.
    std::tie(status, reply) = call(second, "GET", "/api/memory/global", accountToken);
    QCOMPARE(reply.value("data").toObject(), memory);

    // The bridge's stored token opens the link again.
    m_settings->setValue("relayHost", second.host());
    RelayWebSocket link;
    link.connectedCheckDelay = 10ms;
    QSignalSpy connected(&link, &RelayWebSocket::linkConnected);
    link.connect(bridgeToken);
    QTRY_COMPARE(connected.count(), 1);
    // The reloaded bridge token is accepted, and exactly one bridge is attached.
    QCOMPARE(second.bridgeCount(), 1);
    link.disconnect();
    // Points the setting back at the shared relay, since the link reads it on every connect in
    // later tests.
    m_settings->setValue("relayHost", m_relay.host());
}

// Each row is a file the relay must not take as its own data: text that is not JSON, an unknown
// version, and an account record without a token.
void TestRelayStandin::dataFileNotItsOwnIsLeftAlone_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not JSON") << QByteArray("accounts: none\n");
    QTest::newRow("another version") << QByteArray(R"({"version":2,"accounts":[]})");
    QTest::newRow("account without token")
        << QByteArray(R"({"version":1,"accounts":[{"email":"a@b","passwordDigest":"eA=="}]})");
}

// Loading such a file fails with an error naming the path, and later account changes do not
// overwrite it.
void TestRelayStandin::dataFileNotItsOwnIsLeftAlone()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath("relay.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    RelayStandin relay;
    QVERIFY(!relay.setDataFile(path));
    QVERIFY(relay.errorString().contains(path));
    // Adding an account would write the data out if the file had been taken over; the bytes must
    // stay as written.
    relay.addAccount("ada@example.com", "pw");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

QTEST_GUILESS_MAIN(TestRelayStandin)
#include "tst_relaystandin.moc"
