// The relay account and pairing calls against the relay stand-in on loopback.

#include "RelayStandin.h"
#include "core/BridgeError.h"
#include "core/RelayAuthService.h"
#include "platform/Settings.h"
#include "support/SharedStores.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;
using Service = RelayAuthService;

namespace {
// Runs one call and waits for its completion, which must come exactly once and not before the
// call returns.
template <class T, class Call> std::optional<Result<T>> await(Call call)
{
    std::optional<Result<T>> result;
    int completions = 0;
    bool returned = false;
    bool early = false;
    // A completion that runs before `call` has returned counts as early.
    call([&](Result<T> r) {
        early = early || !returned;
        ++completions;
        result = std::move(r);
    });
    returned = true;
    // Gives up after 20 s and returns nothing, so a test's QVERIFY(result) fails instead of
    // hanging.
    if (!QTest::qWaitFor([&] { return completions > 0; }, 20000))
        return std::nullopt;
    // The 20 ms wait gives a second, wrong completion the chance to arrive before the count is
    // checked.
    QTest::qWait(20);
    // Returns a result only for exactly one completion after the call returned, so QVERIFY on
    // await() checks this as well, whatever the result holds.
    if (completions != 1 || early)
        return std::nullopt;
    return result;
}

// Invalid JSON or a non-object body gives an empty object.
QJsonObject bodyOf(const RelayStandin::RecordedRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}
} // namespace

class TestRelayAuthService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void accountAndPairingRoundTrip();
    void requestShapes();
    void refusals_data();
    void refusals();
    void replyBodies_data();
    void replyBodies();
    void unsetHostFails();
    void transportFailuresPassThrough();
    void redirectNeverCarriesBearerToAnotherHost();

private:
    std::unique_ptr<SharedStores> m_stores;
    Settings *m_settings = nullptr;
    std::unique_ptr<RelayStandin> m_relay;
    std::unique_ptr<Service> m_service;
};

void TestRelayAuthService::initTestCase()
{
    // The Settings pointer comes from these stores and stays valid until cleanupTestCase resets
    // them.
    m_stores = std::make_unique<SharedStores>(SharedStores::Secrets::untouched);
    m_settings = &m_stores->settings();
}

void TestRelayAuthService::cleanupTestCase()
{
    // The service is destroyed before the stores that own the settings.
    m_service.reset();
    m_stores.reset();
}

void TestRelayAuthService::init()
{
    m_relay = std::make_unique<RelayStandin>();
    QVERIFY(m_relay->listen());
    // relayHost is set before the service is built; unsetHostFails shows the service reads it
    // again on each call.
    m_settings->setValue("relayHost", m_relay->host());
    m_service = std::make_unique<Service>();
}

void TestRelayAuthService::accountAndPairingRoundTrip()
{
    auto registered = await<Service::AuthResponse>(
        [&](auto done) { m_service->registerAccount("ann@example.com", "first-pw", done); });
    QVERIFY(registered && registered->isOk());
    QCOMPARE(registered->value().token, m_relay->accountToken("ann@example.com"));
    QVERIFY(registered->value().userId.has_value());

    QString resetCode;
    connect(m_relay.get(), &RelayStandin::resetCodeIssued, this,
            [&](const QString &, const QString &code) { resetCode = code; });
    auto forgot = await<Service::MessageResponse>(
        [&](auto done) { m_service->forgotPassword("ann@example.com", done); });
    QVERIFY(forgot && forgot->isOk());
    QVERIFY(!forgot->value().message.isEmpty());
    QCOMPARE(resetCode.size(), 6);

    auto reset = await<Service::MessageResponse>(
        [&](auto done) { m_service->resetPassword("ann@example.com", resetCode, "second-pw", done); });
    QVERIFY(reset && reset->isOk());

    auto login = await<Service::AuthResponse>(
        [&](auto done) { m_service->login("ann@example.com", "second-pw", done); });
    QVERIFY(login && login->isOk());
    const QString accountToken = login->value().token;
    // Logging in after the reset returns the same account token as the registration.
    QCOMPARE(accountToken, registered->value().token);

    auto pair =
        await<Service::PairResponse>([&](auto done) { m_service->requestPairingCode(accountToken, done); });
    QVERIFY(pair && pair->isOk());
    QVERIFY(!pair->value().code.isEmpty());
    QVERIFY(pair->value().expiresAt.has_value());

    QString pairedName;
    connect(m_relay.get(), &RelayStandin::bridgePaired, this,
            [&](const QString &, const QString &name) { pairedName = name; });
    auto verified = await<Service::PairVerifyResponse>(
        [&](auto done) { m_service->verifyPairing(pair->value().code, "Ann's laptop", done); });
    QVERIFY(verified && verified->isOk());
    QVERIFY(!verified->value().bridgeToken.isEmpty());
    QVERIFY(!verified->value().bridgeId.isEmpty());
    QCOMPARE(pairedName, QString("Ann's laptop"));

    // A code is used up by its verification.
    auto again = await<Service::PairVerifyResponse>(
        [&](auto done) { m_service->verifyPairing(pair->value().code, "Ann's laptop", done); });
    QVERIFY(again && !again->isOk());
    QCOMPARE(again->error().description(), QString("Invalid or expired pairing code"));
}

void TestRelayAuthService::requestShapes()
{
    const QString token = m_relay->addAccount("bob@example.com", "pw");
    m_relay->addPairingCode("123456");
    // Each await only checks that one completion arrived, so a refused call, such as the reset
    // with code "1", also passes here.
    QVERIFY(
        await<Service::AuthResponse>([&](auto done) { m_service->login("bob@example.com", "pw", done); }));
    QVERIFY(await<Service::AuthResponse>(
        [&](auto done) { m_service->registerAccount("c@example.com", "pw", done); }));
    QVERIFY(await<Service::MessageResponse>(
        [&](auto done) { m_service->forgotPassword("bob@example.com", done); }));
    QVERIFY(await<Service::MessageResponse>(
        [&](auto done) { m_service->resetPassword("bob@example.com", "1", "n", done); }));
    QVERIFY(await<Service::PairResponse>([&](auto done) { m_service->requestPairingCode(token, done); }));
    QVERIFY(await<Service::PairVerifyResponse>(
        [&](auto done) { m_service->verifyPairing("123456", "Bob's Mac", done); }));

    const auto requests = m_relay->requests();
    // The six calls above run in this order, so requests.at(i) lines up with expected.at(i).
    QCOMPARE(requests.size(), 6);
    const QList<QPair<QString, QStringList>> expected{
        {"/api/login", {"email", "password"}},
        {"/api/register", {"email", "password"}},
        {"/api/forgot-password", {"email"}},
        {"/api/reset-password", {"code", "email", "newPassword"}},
        {"/api/pair", {}},
        {"/api/pair/verify", {"bridgeName", "code"}},
    };
    for (int i = 0; i < requests.size(); ++i) {
        const auto &request = requests.at(i);
        QCOMPARE(request.method, QString("POST"));
        QCOMPARE(request.path, expected.at(i).first);
        QCOMPARE(request.headers.value("content-type"), QString("application/json"));
        // QJsonObject::keys() returns keys sorted, which is why each expected list is
        // alphabetical.
        QCOMPARE(bodyOf(request).keys(), expected.at(i).second);
        for (const QJsonValue &value : bodyOf(request))
            QVERIFY(value.isString());
        // Only the pairing request carries the account token as a Bearer header, with the literal
        // body "{}".
        if (request.path == "/api/pair") {
            QCOMPARE(request.body, QByteArray("{}"));
            QCOMPARE(request.headers.value("authorization"), "Bearer " + token);
        } else {
            QVERIFY2(!request.headers.contains("authorization"), qPrintable(request.path));
        }
    }
    QCOMPARE(bodyOf(requests.at(3)).value("newPassword").toString(), QString("n"));
    QCOMPARE(bodyOf(requests.at(5)).value("bridgeName").toString(), QString("Bob's Mac"));
}

void TestRelayAuthService::refusals_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("description");
    QTest::newRow("wrong password") << "login"
                                    << "Invalid email or password";
    QTest::newRow("taken email") << "register"
                                 << "An account with this email already exists";
    QTest::newRow("pairing without a valid token") << "pair"
                                                   << "Unauthorized";
    QTest::newRow("wrong reset code") << "reset"
                                      << "Invalid or expired reset code";
}

void TestRelayAuthService::refusals()
{
    QFETCH(QString, call);
    QFETCH(QString, description);
    // dan exists, so registering that email collides and logging in with "wrong" is refused.
    m_relay->addAccount("dan@example.com", "right");

    std::optional<Error> error;
    const auto keep = [&](const auto &result) {
        QVERIFY(result && !result->isOk());
        error = result->error();
    };
    if (call == "login")
        keep(await<Service::AuthResponse>(
            [&](auto done) { m_service->login("dan@example.com", "wrong", done); }));
    else if (call == "register")
        keep(await<Service::AuthResponse>(
            [&](auto done) { m_service->registerAccount("dan@example.com", "x", done); }));
    else if (call == "pair")
        keep(await<Service::PairResponse>(
            [&](auto done) { m_service->requestPairingCode("not-a-token", done); }));
    else
        keep(await<Service::MessageResponse>(
            [&](auto done) { m_service->resetPassword("dan@example.com", "000000", "x", done); }));
    QVERIFY(error);
    // Every refusal becomes a BridgeError ApiError whose description is the relay's text.
    QVERIFY(error->is(BridgeError::domain, BridgeError::ApiError));
    QCOMPARE(error->description(), description);
}

void TestRelayAuthService::replyBodies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // A non-empty code column means success is expected; an empty one means failure.
    QTest::addColumn<QString>("code"); // expected on success
    QTest::addColumn<bool>("hasExpiry");
    QTest::addColumn<QString>("errorDomain"); // expected on failure
    // An empty description skips the description check.
    QTest::addColumn<QString>("description");

    // A missing or null expiresAt gives no expiry, and extra keys are ignored.
    QTest::newRow("200 without expiresAt") << 200 << QByteArray(R"({"code":"AB12"})") << "AB12" << false << ""
                                           << "";
    QTest::newRow("200 with null expiresAt, extra keys")
        << 200 << QByteArray(R"({"code":"AB12","expiresAt":null,"x":[1]})") << "AB12" << false << ""
        << "";
    // A missing or non-string code, or a body that is not JSON, fails as a DecodingError even with
    // status 200.
    QTest::newRow("200 without code")
        << 200 << QByteArray(R"({"expiresAt":"2030-01-01T00:00:00Z"})") << "" << false << "DecodingError"
        << "";
    QTest::newRow("200 with a number code")
        << 200 << QByteArray(R"({"code":12})") << "" << false << "DecodingError"
        << "";
    QTest::newRow("200 not json") << 200 << QByteArray("<html>ok</html>") << "" << false << "DecodingError"
                                  << "";
    // A non-2xx reply without an error string fails with "HTTP " and its status.
    QTest::newRow("500 html") << 500 << QByteArray("<html><body>Oops</body></html>") << "" << false
                              << "BridgeError"
                              << "HTTP 500";
    QTest::newRow("500 empty") << 500 << QByteArray() << "" << false << "BridgeError"
                               << "HTTP 500";
    // 201 counts as failure even with a valid body: only 200 is accepted here.
    QTest::newRow("201 with a valid reply")
        << 201 << QByteArray(R"({"code":"AB12"})") << "" << false << "BridgeError"
        << "HTTP 201";
    // An error string in the body becomes the description, whatever the status.
    QTest::newRow("201 with an error text")
        << 201 << QByteArray(R"({"error":"Try later"})") << "" << false << "BridgeError"
        << "Try later";
    // An error value that is not a string is ignored and the status text used instead.
    QTest::newRow("404 error not a string")
        << 404 << QByteArray(R"({"error":{"m":"x"}})") << "" << false << "BridgeError"
        << "HTTP 404";
    QTest::newRow("429 error text") << 429 << QByteArray(R"({"error":"Too many pairing codes"})") << ""
                                    << false << "BridgeError"
                                    << "Too many pairing codes";
}

void TestRelayAuthService::replyBodies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, code);
    QFETCH(bool, hasExpiry);
    QFETCH(QString, errorDomain);
    QFETCH(QString, description);

    // The scripted reply answers POST /api/pair with this status and body and no extra headers.
    m_relay->setScriptedReply("POST", "/api/pair", {status, body, {}});
    const auto result =
        await<Service::PairResponse>([&](auto done) { m_service->requestPairingCode("t", done); });
    QVERIFY(result);
    if (!code.isEmpty()) {
        QVERIFY(result->isOk());
        QCOMPARE(result->value().code, code);
        QCOMPARE(result->value().expiresAt.has_value(), hasExpiry);
        return;
    }
    QVERIFY(!result->isOk());
    QCOMPARE(result->error().domain, errorDomain);
    if (!description.isEmpty())
        QCOMPARE(result->error().description(), description);
    // Failures in the BridgeError domain carry the ApiError code.
    if (errorDomain == "BridgeError")
        QCOMPARE(result->error().code, int(BridgeError::ApiError));
}

void TestRelayAuthService::unsetHostFails()
{
    // An empty relayHost fails with InvalidRelayHost before any request is made.
    m_settings->setValue("relayHost", "");
    const auto result =
        await<Service::AuthResponse>([&](auto done) { m_service->login("a@b.c", "pw", done); });
    QVERIFY(result && !result->isOk());
    QCOMPARE(result->error().description(), QString("Relay host is not set"));
    QVERIFY(result->error().is(BridgeError::domain, BridgeError::InvalidRelayHost));

    // 99999 is above the largest TCP port, 65535, so the host is refused with a message about the
    // port.
    m_settings->setValue("relayHost", "relay.example.com:99999");
    const auto bad = await<Service::AuthResponse>([&](auto done) { m_service->login("a@b.c", "pw", done); });
    QVERIFY(bad && !bad->isOk());
    QVERIFY(bad->error().description().contains("port"));
    QVERIFY(m_relay->requests().isEmpty());
}

void TestRelayAuthService::transportFailuresPassThrough()
{
    // Nothing listening: the platform's own error, not a relay refusal.
    const quint16 port = m_relay->port();
    m_relay.reset();
    m_settings->setValue("relayHost", QStringLiteral("127.0.0.1:%1").arg(port));
    const auto refused =
        await<Service::AuthResponse>([&](auto done) { m_service->login("a@b.c", "pw", done); });
    QVERIFY(refused && !refused->isOk());
    // A connection failure keeps the QNetworkReply error domain instead of becoming a relay
    // refusal.
    QCOMPARE(refused->error().domain, QString("QNetworkReply"));
    QVERIFY(!refused->error().description().isEmpty());

    // A relay that accepts and never answers: the (shortened) time limit ends the call.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    m_settings->setValue("relayHost", QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
    // timeout is a public member read on each call; a fresh Service shows its default of 15000 ms.
    m_service->timeout = 150ms;
    QCOMPARE(Service().timeout, 15000ms);
    const auto timedOut =
        await<Service::AuthResponse>([&](auto done) { m_service->login("a@b.c", "pw", done); });
    QVERIFY(timedOut && !timedOut->isOk());
    // The silent server accepts but never answers, so the 150 ms limit ends the call with this
    // description.
    QCOMPARE(timedOut->error().description(), QString("The request timed out."));
}

void TestRelayAuthService::redirectNeverCarriesBearerToAnotherHost()
{
    RelayStandin other;
    QVERIFY(other.listen());
    // "localhost" is another host than "127.0.0.1", though the same machine.
    m_relay->setScriptedReply(
        "POST", "/api/pair",
        {307, {}, {{"Location", QStringLiteral("http://localhost:%1/api/pair").arg(other.port())}}});
    const auto result =
        await<Service::PairResponse>([&](auto done) { m_service->requestPairingCode("secret", done); });
    // The redirect to another host ends in failure.
    QVERIFY(result && !result->isOk());
    // The 50 ms wait lets any request the redirect sent reach `other` before its recorded headers
    // are checked.
    QTest::qWait(50);
    for (const auto &request : other.requests())
        QVERIFY(!request.headers.contains("authorization"));

    // On the same origin a redirect is followed.
    const QString token = m_relay->addAccount("eve@example.com", "pw");
    m_relay->setScriptedReply(
        "POST", "/api/pair",
        {307, {}, {{"Location", QStringLiteral("http://%1/api/pair-moved").arg(m_relay->host())}}});
    m_relay->setScriptedReply("POST", "/api/pair-moved", {200, R"({"code":"MOVED"})", {}});
    const auto followed =
        await<Service::PairResponse>([&](auto done) { m_service->requestPairingCode(token, done); });
    QVERIFY(followed && followed->isOk());
    QCOMPARE(followed->value().code, QString("MOVED"));
    // The last recorded request is the redirected one, and it still carries the Bearer token.
    QCOMPARE(m_relay->requests().last().headers.value("authorization"), "Bearer " + token);
}

// QTEST_GUILESS_MAIN gives the network calls and timers a QCoreApplication event loop.
QTEST_GUILESS_MAIN(TestRelayAuthService)
#include "tst_relayauthservice.moc"
