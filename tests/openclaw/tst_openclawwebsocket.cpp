#include "openclaw/FakeOpenClawTool.h"
#include "openclaw/OpenClawChatRun.h"
#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "support/SharedStores.h"
#include "support/gateway_ws/GatewayWsStandIn.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using Answer = GatewayWsStandIn::ConnectAnswer;
using Step = GatewayWsStandIn::RunStep;
using Script = GatewayWsStandIn::ChatScript;

Q_DECLARE_METATYPE(GatewayWsStandIn::ChatScript)
Q_DECLARE_METATYPE(QList<GatewayWsStandIn::RunStep>)

namespace {

struct ChatOutcome
{
    bool done = false;
    int completions = 0;
    std::optional<QString> answer;
    std::optional<Error> error;
    QList<QPair<QString, QString>> deltas;
};

// A keyring that will not delete anything.
class RefusingRemoval : public MemorySecretStore
{
public:
    bool remove(const QString &, const QString &) override { return false; }
};

int countLines(const LogCapture &log, const QString &prefix)
{
    int count = 0;
    for (const LogCapture::Entry &entry : log.entries())
        count += entry.message.startsWith(prefix);
    return count;
}

} // namespace

class TestOpenClawWebSocket : public QObject
{
    Q_OBJECT

    std::unique_ptr<SharedStores> m_stores;
    std::shared_ptr<OpenClawDeviceIdentity> m_identity;
    std::unique_ptr<GatewayWsStandIn> m_gateway;
    std::unique_ptr<OpenClawWebSocket> m_link;

    void makeLink(std::shared_ptr<OpenClawDeviceIdentity> identity)
    {
        m_link = std::make_unique<OpenClawWebSocket>(std::move(identity));
        m_link->challengeTimeout = std::chrono::milliseconds(5000);
        m_link->initialReconnectDelay = std::chrono::milliseconds(20);
        m_link->maxReconnectDelay = std::chrono::milliseconds(80);
        m_link->approvalReconnectDelay = std::chrono::milliseconds(10);
    }

    bool connectLink(const QString &token = QStringLiteral("gw-token"))
    {
        m_link->connect(m_gateway->httpEndpoint(), token);
        return QTest::qWaitFor([this]() { return m_link->state() == OpenClawWSState::connected(); }, 5000);
    }

    void chat(ChatOutcome &outcome, const QString &message = QStringLiteral("Hi"),
              const QString &agentId = QStringLiteral("mobile"))
    {
        const auto onDelta = [&outcome](const QString &delta, const QString &all) {
            outcome.deltas.append({delta, all});
        };
        m_link->sendChat(message, agentId, onDelta, [&outcome](Result<QString> result) {
            ++outcome.completions;
            outcome.done = true;
            if (result.isOk())
                outcome.answer = result.value();
            else
                outcome.error = result.error();
        });
    }

    static Step withRun(Step step, const QString &runId, const QString &sessionKey = {})
    {
        step.runId = runId;
        step.sessionKey = sessionKey;
        return step;
    }

    static void addChatColumns()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("error"); // empty: success
        QTest::addColumn<QStringList>("deltas");
    }

    // One chat that the session runs at once.
    void watchSession()
    {
        const QList<Script> scripts = m_gateway->chatScripts;
        m_gateway->chatScripts = {Script::growingReply({QStringLiteral("Watched")})};
        ChatOutcome first;
        chat(first, QStringLiteral("MSG#c0"));
        QTRY_VERIFY(first.done);
        QCOMPARE(first.answer.value_or(QString()), QStringLiteral("Watched"));
        m_gateway->chatScripts = scripts;
    }

    // One chat against the row's script: its answer or error, the deltas on the way, exactly one
    // completion, and the link still usable afterwards. `watched`: one chat ran at once before.
    void chatAsScripted(bool watched = false)
    {
        QFETCH(Script, script);
        QFETCH(QString, answer);
        QFETCH(QString, error);
        QFETCH(QStringList, deltas);
        QVERIFY(connectLink());
        if (watched)
            watchSession();
        m_gateway->chatScripts = {script};
        ChatOutcome outcome;
        chat(outcome);
        QTRY_VERIFY(outcome.done);
        if (error.isEmpty()) {
            QVERIFY2(outcome.answer, outcome.error ? qPrintable(outcome.error->description()) : "no answer");
            QCOMPARE(*outcome.answer, answer);
        } else {
            QVERIFY(outcome.error);
            QCOMPARE(outcome.error->description(), error);
        }
        QStringList seen;
        QString accumulated;
        for (const auto &delta : outcome.deltas) {
            seen.append(delta.first);
            // Every piece continues the one before.
            QCOMPARE(delta.second, accumulated + delta.first);
            accumulated = delta.second;
        }
        QCOMPARE(seen, deltas);
        QVERIFY(m_link->isUsable());
        QTest::qWait(50); // what follows the end changes nothing
        QCOMPARE(outcome.completions, 1);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Some checks read the link's debug lines.
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.OC-WS.debug=true"));
    }

    void init()
    {
        m_stores = std::make_unique<SharedStores>();
        m_identity = OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, '\x2a'));
        m_gateway = std::make_unique<GatewayWsStandIn>();
        QVERIFY(m_gateway->listen());
        makeLink(m_identity);
    }

    void cleanup()
    {
        m_link.reset();
        m_gateway.reset();
        m_stores.reset();
    }

    void webSocketAddress_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("address");
        QTest::newRow("default") << "http://127.0.0.1:18789"
                                 << "ws://127.0.0.1:18789";
        QTest::newRow("path dropped") << "http://gw.local:8080/api/v1?x=1"
                                      << "ws://gw.local:8080";
        QTest::newRow("tls with port") << "https://gw.example:8443/base"
                                       << "wss://gw.example:8443";
        QTest::newRow("tls without port keeps path") << "https://gw.example/base"
                                                     << "wss://gw.example/base";
        QTest::newRow("ipv6") << "http://[::1]:18789"
                              << "ws://[::1]:18789";
    }
    void webSocketAddress()
    {
        QFETCH(QString, endpoint);
        QFETCH(QString, address);
        QCOMPARE(OpenClawWebSocket::webSocketAddress(QUrl(endpoint)), address);
    }

    void signedConnectAndHelloOk()
    {
        m_gateway->defaultConnectAnswer = Answer::helloOk(QStringLiteral("device-token-1"));
        QSignalSpy states(m_link.get(), &OpenClawWebSocket::stateChanged);
        LogCapture log;
        QVERIFY(connectLink());
        QVERIFY(m_link->isUsable());
        QCOMPARE(states.first().first().value<OpenClawWSState>(), OpenClawWSState::connecting());
        QCOMPARE(states.at(1).first().value<OpenClawWSState>(), OpenClawWSState::authenticating());

        QCOMPARE(m_gateway->connects().size(), 1);
        const GatewayWsStandIn::ConnectRecord record = m_gateway->connects().first();
        QVERIFY(record.signatureValid);
        const QJsonObject frame = record.frame;
        QVERIFY(QRegularExpression(
                    QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(frame.value(QLatin1String("id")).toString())
                    .hasMatch());
        const QJsonObject params = record.params;
        QCOMPARE(params.value("minProtocol").toInt(), 3);
        QCOMPARE(params.value("maxProtocol").toInt(), 3);
        QCOMPARE(params.value("client").toObject(),
                 QJsonObject(
                     {{"id", "openclaw-ios"}, {"version", "1.0.0"}, {"platform", "macos"}, {"mode", "ui"}}));
        QCOMPARE(params.value("role").toString(), QStringLiteral("operator"));
        QCOMPARE(params.value("scopes").toArray(),
                 QJsonArray({"operator.admin", "operator.approvals", "operator.pairing"}));
        QCOMPARE(params.value("caps").toArray(), QJsonArray({"voice"}));
        QCOMPARE(params.value("commands").toArray(), QJsonArray());
        QCOMPARE(params.value("permissions").toObject(), QJsonObject());
        QCOMPARE(params.value("auth").toObject(), QJsonObject({{"token", "gw-token"}}));
        const QJsonObject device = params.value("device").toObject();
        QCOMPARE(device.value("id").toString(), m_identity->deviceId());
        QCOMPARE(device.value("nonce").toString(), record.nonce);
        QCOMPARE(device.value("publicKey").toString().size(), 43);
        QCOMPARE(device.value("signature").toString().size(), 86);
        const QList<QByteArray> fields = record.signedText.split('|');
        QCOMPARE(fields.size(), 9);
        QCOMPARE(fields.at(6).toLongLong(), qint64(device.value("signedAt").toDouble()));
        QCOMPARE(fields.at(7), QByteArray("gw-token"));

        QCOMPARE(OpenClawDeviceIdentity::loadDeviceToken().value_or(QString()),
                 QStringLiteral("device-token-1"));
        QVERIFY(log.containsExactly(QStringLiteral("OpenClaw WS authenticated and connected")));
        for (const LogCapture::Entry &entry : log.entries()) {
            QVERIFY2(!entry.message.contains(QLatin1String("gw-token")), qPrintable(entry.message));
            QVERIFY2(!entry.message.contains(QLatin1String("device-token-1")), qPrintable(entry.message));
        }

        // The next sign-in carries the device token, signed as well.
        m_link->disconnect();
        QVERIFY(connectLink());
        const GatewayWsStandIn::ConnectRecord second = m_gateway->connects().last();
        QVERIFY(second.signatureValid);
        QCOMPARE(second.params.value("auth").toObject(), QJsonObject({{"deviceToken", "device-token-1"}}));
        QCOMPARE(second.signedText.split('|').at(7), QByteArray("device-token-1"));
    }

    void helloOkWithoutTokenKeepsStoredToken()
    {
        OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, '\x2a'))
            ->saveDeviceToken(QStringLiteral("kept"));
        QVERIFY(connectLink());
        QCOMPARE(OpenClawDeviceIdentity::loadDeviceToken().value_or(QString()), QStringLiteral("kept"));
    }

    void emptyTokensSignAnEmptyField()
    {
        m_identity->saveDeviceToken(QString()); // empty counts as none
        QVERIFY(connectLink(QString()));
        const GatewayWsStandIn::ConnectRecord record = m_gateway->connects().first();
        QVERIFY(record.signatureValid);
        QCOMPARE(record.params.value("auth").toObject(), QJsonObject({{"token", ""}}));
        QVERIFY(record.signedText.endsWith("||" + record.nonce.toUtf8()));
    }

    void refusalReopensOnce_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("state");
        QTest::newRow("with message") << "token mismatch"
                                      << "token mismatch";
        QTest::newRow("without message") << ""
                                         << "Unknown error";
    }
    void refusalReopensOnce()
    {
        QFETCH(QString, message);
        QFETCH(QString, state);
        m_gateway->connectAnswers = {Answer::refuse(QStringLiteral("AUTH_FAILED"), message)};
        m_link->initialReconnectDelay = std::chrono::milliseconds(100);
        QSignalSpy states(m_link.get(), &OpenClawWebSocket::stateChanged);
        LogCapture log;
        QVERIFY(connectLink());
        QVERIFY(states.contains(QVariantList{QVariant::fromValue(OpenClawWSState::error(state))}));
        QVERIFY(log.containsExactly(QStringLiteral("Connect failed: [AUTH_FAILED] ") + state));
        // The gateway's close after its refusal is no second failure.
        QCOMPARE(m_gateway->clientCloseCodes(), QList<int>{1008});
        QTest::qWait(250);
        QCOMPARE(m_gateway->connectionCount(), 2);
        QCOMPARE(countLines(log, QStringLiteral("OC-WS reconnecting in")), 1);
        QVERIFY(log.contains(QStringLiteral("(attempt 1/20)")));
    }

    void refusedDeviceTokenFallsBackToGatewayToken()
    {
        m_identity->saveDeviceToken(QStringLiteral("stale-device-token"));
        m_gateway->connectAnswers = {
            Answer::refuse(QStringLiteral("AUTH_FAILED"), QStringLiteral("unknown device token")),
            Answer::helloOk(QStringLiteral("fresh-device-token"))};
        QVERIFY(connectLink());
        const auto connects = m_gateway->connects();
        QCOMPARE(connects.size(), 2);
        QCOMPARE(connects.at(0).params.value("auth").toObject(),
                 QJsonObject({{"deviceToken", "stale-device-token"}}));
        QCOMPARE(connects.at(1).params.value("auth").toObject(), QJsonObject({{"token", "gw-token"}}));
        QCOMPARE(OpenClawDeviceIdentity::loadDeviceToken().value_or(QString()),
                 QStringLiteral("fresh-device-token"));
    }

    // The keyring keeps the refused token: this process does not offer it again.
    void refusedDeviceTokenTheKeyringKeepsIsNotUsedAgain()
    {
        RefusingRemoval keyring;
        SecretStore::setSharedForTesting(&keyring);
        m_identity->saveDeviceToken(QStringLiteral("stale-device-token"));
        m_gateway->connectAnswers = {
            Answer::refuse(QStringLiteral("AUTH_FAILED"), QStringLiteral("unknown device token")),
            Answer::helloOk()};
        LogCapture log;
        const bool connected = connectLink();
        SecretStore::setSharedForTesting(&m_stores->secrets());
        QVERIFY(connected);
        QCOMPARE(m_gateway->connects().size(), 2);
        QCOMPARE(m_gateway->connects().at(1).params.value("auth").toObject(),
                 QJsonObject({{"token", "gw-token"}}));
        QVERIFY(log.contains(
            QStringLiteral("The keyring did not remove the refused device token — this process no "
                           "longer uses it; next connect uses the gateway token")));
        QVERIFY(!log.contains(QStringLiteral("Removed the refused device token")));
    }

    void notPairedWithoutToolStops()
    {
        m_gateway->connectAnswers = {Answer::notPaired(QStringLiteral("req-1"))};
        LogCapture log;
        m_link->connect(m_gateway->httpEndpoint(), QStringLiteral("gw-token"));
        QTRY_COMPARE(m_link->state(), OpenClawWSState::error(QStringLiteral("Device not paired")));
        QVERIFY(log.containsExactly(QStringLiteral("Cannot auto-approve — openclaw binary path not set")));
        QTest::qWait(150);
        QCOMPARE(m_gateway->connectionCount(), 1);
        QCOMPARE(m_link->state(), OpenClawWSState::error(QStringLiteral("Device not paired")));
    }

    // A refusal that leaves the socket open ends with a further challenge; that sign-in counts,
    // and a later drop of the link reopens it.
    void challengeAfterRefusalSignsInAnew()
    {
        Answer refusal = Answer::notPaired();
        refusal.closeAfterRefusal = false;
        m_gateway->connectAnswers = {refusal, Answer::helloOk()};
        m_link->connect(m_gateway->httpEndpoint(), QStringLiteral("gw-token"));
        QTRY_COMPARE(m_link->state(), OpenClawWSState::error(QStringLiteral("Device not paired")));
        m_gateway->broadcastEvent(QStringLiteral("connect.challenge"),
                                  {{"nonce", m_gateway->connects().first().nonce}});
        QTRY_COMPARE(m_link->state(), OpenClawWSState::connected());
        QVERIFY(m_link->isUsable());
        QCOMPARE(m_gateway->connectionCount(), 1);

        m_gateway->closeAll(1011);
        QTRY_COMPARE(m_gateway->connectionCount(), 2);
        QTRY_VERIFY(m_link->isUsable());
    }

    // One approval per pairing: a second refusal stops, a hello-ok allows the next approval.
    void notPairedIsApprovedOncePerPairing()
    {
        FakeOpenClawTool tool;
        m_link->setOpenClawBinaryPath(tool.path);
        m_gateway->connectAnswers = {Answer::notPaired(QStringLiteral("req-1")), Answer::helloOk(),
                                     Answer::notPaired(QStringLiteral("req-2")),
                                     Answer::notPaired(QStringLiteral("req-2"))};
        LogCapture log;
        QVERIFY(connectLink());
        QCOMPARE(tool.calls(), QList<QStringList>({{"devices", "approve", "req-1"}}));
        QVERIFY(log.containsExactly(QStringLiteral("Device NOT_PAIRED — attempting auto-approval...")));

        m_gateway->closeAll(1011);
        QTRY_COMPARE(m_link->state(),
                     OpenClawWSState::error(QStringLiteral("Device not paired — approve in OpenClaw")));
        QCOMPARE(tool.calls().last(), QStringList({"devices", "approve", "req-2"}));
        QVERIFY(log.containsExactly(QStringLiteral(
            "Device NOT_PAIRED — auto-approval already attempted. Run: openclaw devices approve")));
        QTest::qWait(150);
        QCOMPARE(m_gateway->connectionCount(), 4);
    }

    void notPairedWithNothingToApprove()
    {
        FakeOpenClawTool tool;
        tool.setListOutput(QByteArray(R"({"pending":[{"requestId":"x","deviceId":"another-device"}]})"));
        m_link->setOpenClawBinaryPath(tool.path);
        m_gateway->connectAnswers = {Answer::notPaired()};
        m_link->connect(m_gateway->httpEndpoint(), QStringLiteral("gw-token"));
        QTRY_COMPARE(m_link->state(),
                     OpenClawWSState::error(QStringLiteral("Device not paired — approve manually")));
        QCOMPARE(tool.calls(), QList<QStringList>({{"devices", "list", "--json"}}));
        QCOMPARE(m_gateway->connectionCount(), 1);
    }

    void challengeWithoutNonceKeepsSocket()
    {
        m_gateway->challengeWithNonce = false;
        m_link->connect(m_gateway->httpEndpoint(), QStringLiteral("gw-token"));
        QTRY_COMPARE(m_link->state(), OpenClawWSState::error(QStringLiteral("Invalid challenge")));
        QTest::qWait(100);
        QCOMPARE(m_gateway->openConnections(), 1);
        QCOMPARE(m_gateway->connectionCount(), 1);
        QVERIFY(m_gateway->connects().isEmpty());
    }

    void challengeDeadlineClosesWithGoingAway()
    {
        m_gateway->sendChallenge = false;
        m_link->challengeTimeout = std::chrono::milliseconds(50);
        LogCapture log;
        m_link->connect(m_gateway->httpEndpoint(), QStringLiteral("gw-token"));
        QTRY_VERIFY(!m_gateway->clientCloseCodes().isEmpty());
        QCOMPARE(m_gateway->clientCloseCodes().first(), 1001);
        QVERIFY(log.containsExactly(QStringLiteral("No challenge received within 10s")));
        QTRY_VERIFY(m_gateway->connectionCount() >= 2); // reopened
        m_link->disconnect();
    }

    void withoutIdentityNoSignIn()
    {
        makeLink(nullptr);
        m_link->connect(m_gateway->httpEndpoint(), QStringLiteral("gw-token"));
        QTRY_COMPARE(m_link->state(), OpenClawWSState::error(QStringLiteral("No device identity")));
        QVERIFY(m_gateway->connects().isEmpty());
    }

    void chatStreamsGrowingText()
    {
        m_gateway->chatScripts = {
            Script::growingReply({QStringLiteral("Hel"), QStringLiteral("Hello"), QStringLiteral("Hello")})};
        QVERIFY(connectLink());
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("Say hi"), QStringLiteral("kiosk-abc"));
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.answer.value_or(QString()), QStringLiteral("Hello"));
        QCOMPARE(outcome.deltas, (QList<QPair<QString, QString>>{{"Hel", "Hel"}, {"lo", "Hello"}}));
        const QJsonObject params = m_gateway->chatRequests().first();
        QCOMPARE(params.value("sessionKey").toString(), QStringLiteral("agent:kiosk-abc:main"));
        QCOMPARE(params.value("message").toString(), QStringLiteral("Say hi"));
        QCOMPARE(params.value("idempotencyKey").toString().size(), 36);
        QTest::qWait(50); // the chat "final" that follows changes nothing
        QCOMPARE(outcome.completions, 1);
    }

    void chatEndings_data()
    {
        addChatColumns();
        auto steps = [](QList<Step> list) {
            Script script;
            script.steps = list;
            return script;
        };
        QTest::newRow("chat final without agent text")
            << steps({Step::chatFinal("From the message")}) << "From the message"
            << "" << QStringList();
        QTest::newRow("chat final keeps streamed text")
            << steps({Step::agentText("Streamed"), Step::chatFinal("Other")}) << "Streamed"
            << "" << QStringList{"Streamed"};
        QTest::newRow("chat error fails at once")
            << steps({Step::agentText("Par"), Step::chatError("model overloaded")}) << ""
            << "model overloaded" << QStringList{"Par"};
        QTest::newRow("lifecycle error does not end")
            << steps({Step::lifecycle("error"), Step::agentText("Retry ok"), Step::lifecycle("end")})
            << "Retry ok"
            << "" << QStringList{"Retry ok"};
        // A run that ends without any text is a failure, not an empty answer.
        QTest::newRow("run ends without text")
            << steps({Step::lifecycle("start"), Step::lifecycle("end"), Step::chatFinalWithoutMessage()})
            << ""
            << "OpenClaw returned an empty reply" << QStringList();
        QTest::newRow("run without streamed text, answer in the final")
            << steps({Step::lifecycle("start"), Step::lifecycle("end"), Step::chatFinal("From the final")})
            << "From the final"
            << "" << QStringList();
        // A shorter text is a retry that started again: no delta, and the end holds the final text.
        QTest::newRow("shorter text is no delta")
            << steps({Step::agentText("Hello there"), Step::agentText("Hi"), Step::lifecycle("end")}) << "Hi"
            << "" << QStringList{"Hello there"};
        QTest::newRow("retry starts the text again")
            << Script::retriedReply({"Answer for MSG#1: the quick"},
                                    {"Answer", "Answer for MSG#1: com",
                                     "Answer for MSG#1: completely different sentence here."})
            << "Answer for MSG#1: completely different sentence here."
            << "" << QStringList{"Answer for MSG#1: the quick"};
        QTest::newRow("retry passes the sent text")
            << Script::retriedReply({"Hello wor"}, {"Hel", "Hello wo", "Hello world!"}) << "Hello world!"
            << "" << QStringList{"Hello wor", "ld!"};
        QTest::newRow("content and delta of other streams")
            << steps({Step::event("agent", {{"stream", "tool"}, {"data", QJsonObject{{"content", "Abc"}}}}),
                      Step::event("agent", {{"stream", "x"}, {"data", QJsonObject{{"delta", "Abcdef"}}}}),
                      Step::event("agent", {{"stream", "assistant"},
                                            {"data", QJsonObject{{"content", "ignored!!!"}}}}),
                      Step::lifecycle("end")})
            << "Abcdef"
            << "" << QStringList{"Abc", "def"};
        QTest::newRow("grapheme clusters")
            << steps({Step::agentText("e\u0301"), Step::agentText("e\u0301\U0001F44D\U0001F3FD"),
                      Step::lifecycle("end")})
            << "e\u0301\U0001F44D\U0001F3FD"
            << "" << QStringList{"e\u0301", "\U0001F44D\U0001F3FD"};
        Step foreignText = withRun(Step::agentText("Someone else's answer"), "other-run");
        Step foreignSession = Step::event(
            "agent", {{"stream", "assistant"}, {"data", QJsonObject{{"text", "Other session!"}}}});
        foreignSession.omitIds = true;
        foreignSession.payload.insert("sessionKey", "agent:other:main");
        Step foreignEnd = withRun(Step::lifecycle("end"), "other-run");
        Step noIds = Step::agentText("Mine, too");
        noIds.omitIds = true;
        QTest::newRow("other runs ignored") << steps({foreignText, foreignSession, foreignEnd,
                                                      Step::agentText("Mine"), noIds, Step::lifecycle("end")})
                                            << "Mine, too"
                                            << "" << QStringList{"Mine", ", too"};
        Script refused;
        refused.refuseCode = "INVALID_REQUEST";
        refused.refuseMessage = "bad params";
        QTest::newRow("refused") << refused << ""
                                 << "bad params" << QStringList();
        refused.refuseMessage.clear();
        QTest::newRow("refused without message") << refused << ""
                                                 << "Unknown error" << QStringList();
    }
    void chatEndings() { chatAsScripted(); }

    // A message sent while the session is busy: the gateway ends the request's own run with a
    // final without message and answers in a new run on the same session key, which the session's
    // history ties to the message; other runs and sessions stay ignored, and the time limit still
    // holds (the person then reads that the agent is busy).
    void queuedRequestFollowsTheContinuation_data()
    {
        addChatColumns();
        const QString busy = OpenClawChatRun::busyMessage();
        // Handed over whole, once the session's history ties it to the message.
        QTest::newRow("answered in the next run")
            << Script::queuedThenAnswered({"Hi", "Hi there"}, "run-2", 5) << "Hi there"
            << "" << QStringList{"Hi there"};
        QTest::newRow("continuation without text")
            << Script::queuedThenAnswered({}, "run-2") << "" << busy << QStringList();
        Script withStrangers = Script::queuedThenAnswered({"Mine"}, "run-2");
        Step otherSession = withRun(Step::agentText("Another session's text"), "run-x", "agent:main:main");
        Step otherSessionEnd = withRun(Step::lifecycle("end"), "run-x", "agent:main:main");
        withStrangers.steps.insert(1, otherSession);
        withStrangers.steps.insert(2, otherSessionEnd);
        QTest::newRow("other sessions ignored") << withStrangers << "Mine"
                                                << "" << QStringList{"Mine"};
        Script neverAnswered;
        neverAnswered.steps = {Step::chatFinalWithoutMessage()};
        QTest::newRow("time limit holds") << neverAnswered << "" << busy << QStringList();
    }
    void queuedRequestFollowsTheContinuation()
    {
        m_link->chatRequestTimeout = std::chrono::milliseconds(1500);
        chatAsScripted(true);
    }

    // Sent right after a time-out: the timed-out run still streams on the same session while the
    // new message waits; only the run that answers the new message is followed.
    void queuedAfterTimeOutIgnoresTheOldRun()
    {
        Script silent; // its run starts, then nothing
        silent.steps = {Step::lifecycle(QStringLiteral("start"))};
        m_gateway->chatScripts = {silent};
        m_link->chatRequestTimeout = std::chrono::milliseconds(100);
        QVERIFY(connectLink());
        ChatOutcome first;
        chat(first);
        QTRY_VERIFY(first.done);
        QCOMPARE(first.error->description(), QStringLiteral("OpenClaw WS request timed out"));

        const QString oldRun = m_gateway->chatRequests().first().value("idempotencyKey").toString();
        Script queued = Script::queuedThenAnswered({"Second answer"}, "run-3");
        queued.steps.insert(1, withRun(Step::agentText("The first answer, late and long"), oldRun));
        queued.steps.insert(2, withRun(Step::lifecycle("end"), oldRun));
        queued.steps.insert(3, withRun(Step::chatFinal("The first answer, late and long"), oldRun));
        m_gateway->chatScripts = {queued};
        m_link->chatRequestTimeout = std::chrono::milliseconds(5000);
        ChatOutcome second;
        chat(second);
        QTRY_VERIFY(second.done);
        QCOMPARE(second.answer.value_or(QString()), QStringLiteral("Second answer"));
        QCOMPARE(second.deltas, (QList<QPair<QString, QString>>{{"Second answer", "Second answer"}}));
    }

    // Every operator connection receives every run's events. Runs that were under way before the
    // message was queued (another client's chat on the same session, the recovery of a turn a
    // restart cut off) and runs of other sessions (heartbeats) never answer it, also when their late
    // events lack the session key.
    void otherRunsNeverAnswerAQueuedMessage_data()
    {
        QTest::addColumn<QList<Step>>("before"); // played to the link before the message is sent
        QTest::addColumn<bool>("afterRestart");  // `before` is the gateway's recovery after a restart
        QTest::addColumn<Script>("script");
        Step otherLate = withRun(Step::agentText("Answer for MSG#other: all of it"), "other-run");
        otherLate.omitSessionKey = true;
        Step otherEnd = withRun(Step::lifecycle("end"), "other-run");
        otherEnd.omitSessionKey = true;
        Script acrossTheSend = Script::queuedThenAnswered({"Answer for MSG#m1"}, "run-m1");
        acrossTheSend.steps.insert(1, withRun(Step::agentText("Answer for MSG#other: more"), "other-run"));
        acrossTheSend.steps.insert(2, otherLate);
        acrossTheSend.steps.insert(3, otherEnd);
        acrossTheSend.steps.insert(4,
                                   withRun(Step::chatFinal("Answer for MSG#other: all of it"), "other-run"));
        QTest::newRow("another client's run across the send")
            << QList<Step>{withRun(Step::lifecycle("start"), "other-run"),
                           withRun(Step::agentText("Answer for MSG#other"), "other-run")}
            << false << acrossTheSend;

        Script heartbeat = Script::queuedThenAnswered({"Answer for MSG#m1"}, "run-m1");
        heartbeat.steps.insert(1, withRun(Step::lifecycle("start"), "heartbeat", "agent:main:main"));
        heartbeat.steps.insert(2, withRun(Step::agentText("HEARTBEAT_OK"), "heartbeat", "agent:main:main"));
        heartbeat.steps.insert(3, withRun(Step::lifecycle("end"), "heartbeat", "agent:main:main"));
        QTest::newRow("heartbeat run on another session") << QList<Step>() << false << heartbeat;

        Script afterRecovery = Script::queuedThenAnswered({"Answer for MSG#m1"}, "run-m1");
        afterRecovery.steps.insert(1,
                                   withRun(Step::agentText("Answer for MSG#0, recovered"), "recovery-run"));
        afterRecovery.steps.insert(2, withRun(Step::lifecycle("end"), "recovery-run"));
        afterRecovery.steps.insert(3,
                                   withRun(Step::chatFinal("Answer for MSG#0, recovered"), "recovery-run"));
        QTest::newRow("recovery run after a restart")
            << QList<Step>{Step::lifecycle("start"), Step::agentText("Answer for MSG#0, rec")} << true
            << afterRecovery;
    }
    void otherRunsNeverAnswerAQueuedMessage()
    {
        QFETCH(QList<Step>, before);
        QFETCH(bool, afterRestart);
        QFETCH(Script, script);
        QVERIFY(connectLink());
        LogCapture log;
        if (afterRestart) {
            // A turn is cut off by a restart; once the link is back the gateway runs it again.
            m_gateway->chatScripts = {Script()};
            ChatOutcome cut;
            chat(cut, QStringLiteral("MSG#0"));
            QTRY_COMPARE(m_gateway->chatRequests().size(), 1);
            m_gateway->recoveryRun = before;
            m_link->minRestartDelay = std::chrono::milliseconds(10);
            m_gateway->restart(10, 0);
            QTRY_VERIFY(cut.done);
            QVERIFY(cut.error);
            QTRY_VERIFY(m_link->isUsable());
        } else {
            watchSession();
            m_gateway->playRun(QStringLiteral("other-run"), QStringLiteral("agent:mobile:main"), before);
        }
        // The run under way has reached the link before the message goes.
        if (!before.isEmpty())
            QTRY_VERIFY(log.contains(QStringLiteral("preview=") + before.last().text));
        m_gateway->chatScripts = {script};
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#m1"));
        QTRY_VERIFY(outcome.done);
        QVERIFY2(outcome.answer, outcome.error ? qPrintable(outcome.error->description()) : "");
        QCOMPARE(*outcome.answer, QStringLiteral("Answer for MSG#m1"));
        QCOMPARE(outcome.deltas,
                 (QList<QPair<QString, QString>>{{"Answer for MSG#m1", "Answer for MSG#m1"}}));
        QTest::qWait(50); // what follows the end changes nothing
        QCOMPARE(outcome.completions, 1);
    }

    // The sequences seen on the real gateway, on real sockets: other clients' messages queued on the
    // bridge's session ahead of its own are answered first, each in a follow-up run with a fresh id.
    // The request lets those runs go by: the session's history shows they answer other messages.
    void queuedBehindOtherClients_data()
    {
        QTest::addColumn<QStringList>("queuedAhead"); // other clients' messages queued before ours
        QTest::addColumn<bool>("sentDuringOurRun");   // the variant: one more while our first message runs
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("error");
        QTest::newRow("another client's message queued ahead")
            << QStringList{"o3"} << false << "Answer for MSG#c1"
            << "";
        QTest::newRow("queued behind two") << QStringList{"o3", "p4"} << false << "Answer for MSG#c1"
                                           << "";
        QTest::newRow("variant: sent during our run, asked again at once")
            << QStringList() << true << "Answer for MSG#c1"
            << "";
    }
    void queuedBehindOtherClients()
    {
        QFETCH(QStringList, queuedAhead);
        QFETCH(bool, sentDuringOurRun);
        QFETCH(QString, answer);
        QFETCH(QString, error);
        const QString session = QStringLiteral("agent:mobile:main");
        const auto reply = [](const QString &runId, const QString &said, const QString &text) {
            return QList<Step>{withRun(Step::said(said), runId),
                               withRun(Step::lifecycle(QStringLiteral("start"), 20), runId),
                               withRun(Step::agentText(text, 10), runId),
                               withRun(Step::lifecycle(QStringLiteral("end"), 10), runId),
                               withRun(Step::chatFinal(text), runId)};
        };
        QVERIFY(connectLink());
        QStringList ahead = queuedAhead;
        if (sentDuringOurRun) {
            // Our first message runs at once; another client's message is queued during its run.
            Script first;
            first.steps = {Step::said(),
                           Step::lifecycle(QStringLiteral("start")),
                           Step::agentText(QStringLiteral("Answer for MSG#c0"), 10),
                           withRun(Step::chatFinalWithoutMessage(10), QStringLiteral("key-o5")),
                           Step::lifecycle(QStringLiteral("end"), 10),
                           Step::chatFinal(QStringLiteral("Answer for MSG#c0"))};
            m_gateway->chatScripts = {first};
            ChatOutcome c0;
            chat(c0, QStringLiteral("MSG#c0"));
            QTRY_VERIFY(c0.done);
            QCOMPARE(c0.answer.value_or(QString()), QStringLiteral("Answer for MSG#c0"));
            ahead = {QStringLiteral("o5")};
        } else {
            watchSession();
            // Another client's run is under way; messages of others are queued behind it.
            m_gateway->playRun(QStringLiteral("other-run"), session,
                               {Step::said(QStringLiteral("MSG#o1")),
                                Step::lifecycle(QStringLiteral("start")),
                                Step::agentText(QStringLiteral("Answer for MSG#o1"))});
            for (const QString &name : std::as_const(queuedAhead))
                m_gateway->playRun(QStringLiteral("key-") + name, session, {Step::chatFinalWithoutMessage()});
        }
        // Ours is queued too; then the run under way ends and the queue is worked through in order.
        Script queued;
        queued.steps = {Step::chatFinalWithoutMessage(20)};
        if (!sentDuringOurRun) {
            queued.steps << withRun(Step::lifecycle(QStringLiteral("end"), 20), QStringLiteral("other-run"))
                         << withRun(Step::chatFinal(QStringLiteral("Answer for MSG#o1")),
                                    QStringLiteral("other-run"));
        }
        for (const QString &name : std::as_const(ahead))
            queued.steps << reply(name + QStringLiteral("-run"), QStringLiteral("MSG#") + name,
                                  QStringLiteral("Answer for MSG#") + name);
        queued.steps << reply(QStringLiteral("c1-run"), QStringLiteral("MSG#c1"),
                              QStringLiteral("Answer for MSG#c1"));
        m_gateway->chatScripts = {queued};
        LogCapture log;
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#c1"));
        QTRY_VERIFY(outcome.done);
        if (error.isEmpty()) {
            QVERIFY2(outcome.answer, outcome.error ? qPrintable(outcome.error->description()) : "");
            QCOMPARE(*outcome.answer, answer);
            QCOMPARE(outcome.deltas, (QList<QPair<QString, QString>>{{answer, answer}}));
            for (const QString &name : std::as_const(ahead))
                QVERIFY(log.contains(QStringLiteral("Letting run ") + name +
                                     QStringLiteral("-run go by: it answers another message")));
        } else {
            QVERIFY(outcome.error);
            QCOMPARE(outcome.error->description(), error);
            QVERIFY(outcome.deltas.isEmpty());
        }
        QTest::qWait(300); // the runs that follow change nothing
        QCOMPARE(outcome.completions, 1);
        QVERIFY(m_link->isUsable());
    }

    // After a plain drop the link signs in again knowing nothing of what the session queued
    // meanwhile: another client's message queued while it was away is answered first, and is not
    // taken for the bridge's own.
    void plainReconnectAssumesNothingQueued()
    {
        QVERIFY(connectLink());
        watchSession();
        const QString session = QStringLiteral("agent:mobile:main");
        m_gateway->closeAll(1011);
        QTRY_VERIFY(!m_link->isUsable());
        QTRY_VERIFY(m_link->isUsable());
        QCOMPARE(m_gateway->connectionCount(), 2);
        Script queued;
        queued.steps = {
            Step::chatFinalWithoutMessage(20),
            withRun(Step::said(QStringLiteral("MSG#o3")), QStringLiteral("o3-run")),
            withRun(Step::lifecycle(QStringLiteral("start"), 20), QStringLiteral("o3-run")),
            withRun(Step::agentText(QStringLiteral("Answer for MSG#o3"), 10), QStringLiteral("o3-run")),
            withRun(Step::lifecycle(QStringLiteral("end"), 10), QStringLiteral("o3-run")),
            withRun(Step::said(), QStringLiteral("c1-run")),
            withRun(Step::lifecycle(QStringLiteral("start"), 20), QStringLiteral("c1-run")),
            withRun(Step::agentText(QStringLiteral("Answer for MSG#c1"), 10), QStringLiteral("c1-run")),
            withRun(Step::lifecycle(QStringLiteral("end"), 10), QStringLiteral("c1-run"))};
        m_gateway->chatScripts = {queued};
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#c1"));
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.answer.value_or(outcome.error ? outcome.error->description() : QString()),
                 QStringLiteral("Answer for MSG#c1"));
        QCOMPARE(m_gateway->transcript(session).size(), 6); // c0 and its answer, o3, c1
    }

    // A queued message the link gives up on: the person reads that the agent is busy, and the link
    // asks the gateway to withdraw it by its own run id, never the whole session.
    void givenUpMessageIsWithdrawn()
    {
        QVERIFY(connectLink());
        Script neverAnswered;
        neverAnswered.steps = {Step::chatFinalWithoutMessage()};
        m_gateway->chatScripts = {neverAnswered};
        m_link->chatRequestTimeout = std::chrono::milliseconds(200);
        LogCapture log;
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#c1"));
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.error->description(), OpenClawChatRun::busyMessage());
        QTRY_COMPARE(m_gateway->abortRequests().size(), 1);
        const QString key = m_gateway->chatRequests().first().value("idempotencyKey").toString();
        QCOMPARE(m_gateway->abortRequests().first(),
                 QJsonObject({{"sessionKey", "agent:mobile:main"}, {"runId", key}}));
        QTRY_VERIFY(log.contains(QStringLiteral("OpenClaw did not withdraw the given-up message ") + key));
    }

    // Nothing can tie an answer to the queued message when the gateway will not give its history:
    // the request fails at once rather than guess.
    void unreadableHistoryGivesTheBusyError()
    {
        QVERIFY(connectLink());
        m_gateway->historyReadable = false;
        m_gateway->chatScripts = {
            Script::queuedThenAnswered({QStringLiteral("Answer for MSG#c1")}, "c1-run")};
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#c1"));
        QTRY_VERIFY(outcome.done);
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->description(), OpenClawChatRun::busyMessage());
        QVERIFY(outcome.deltas.isEmpty());
    }

    // A planned restart: the gateway announces it with "shutdown" and closes with 1012, which Qt
    // 6.4 rejects; the link closes first (no protocol error goes back), waits the announced time
    // within its bounds, then backs off as usual.
    void announcedRestartWaitsThenBacksOff_data()
    {
        QTest::addColumn<int>("restartExpectedMs");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        QTest::addColumn<QStringList>("waits");
        QTest::newRow("announced wait")
            << 300 << 50 << 5000 << QStringList{"0.300000s", "0.020000s", "0.040000s"};
        QTest::newRow("below the lower bound")
            << 0 << 250 << 5000 << QStringList{"0.250000s", "0.020000s", "0.040000s"};
        QTest::newRow("above the upper bound")
            << 600000 << 50 << 350 << QStringList{"0.350000s", "0.020000s", "0.040000s"};
        QTest::newRow("stop without restart")
            << -1 << 50 << 5000 << QStringList{"0.020000s", "0.040000s", "0.080000s"};
    }
    void announcedRestartWaitsThenBacksOff()
    {
        QFETCH(int, restartExpectedMs);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        QFETCH(QStringList, waits);
        m_link->minRestartDelay = std::chrono::milliseconds(minMs);
        m_link->maxRestartDelay = std::chrono::milliseconds(maxMs);
        m_gateway->chatScripts = {Script()};
        QVERIFY(connectLink());
        const quint16 port = m_gateway->port();
        ChatOutcome waiting;
        chat(waiting);
        QTRY_COMPARE(m_gateway->chatRequests().size(), 1);

        LogCapture log;
        m_gateway->announceRestart(restartExpectedMs);
        QTRY_VERIFY(waiting.done);
        QCOMPARE(waiting.error->description(),
                 QStringLiteral("Network error: OpenClaw WebSocket disconnected"));
        // A planned stop, handled when announced: not a failure of the socket.
        QVERIFY(log.contains(restartExpectedMs >= 0 ? QStringLiteral("Gateway is restarting")
                                                    : QStringLiteral("Gateway is shutting down")));
        QVERIFY(!log.contains(QStringLiteral("OC-WS receive error")));
        // Down for a while: the first reopen waits as announced, the next ones back off from the start.
        m_gateway->close();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("(attempt 3/20)")), 5000);
        QVERIFY(m_gateway->listen(port));
        QTRY_VERIFY_WITH_TIMEOUT(m_link->isUsable(), 5000);

        QStringList seen;
        for (const LogCapture::Entry &entry : log.entries()) {
            if (entry.message.startsWith(QLatin1String("OC-WS reconnecting in ")))
                seen.append(entry.message.section(QLatin1Char(' '), 3, 3));
        }
        QVERIFY2(seen.size() >= 3, qPrintable(seen.join(',')));
        QCOMPARE(seen.mid(0, 3), waits);
    }

    // Per-frame and per-event lines are debug lines: a chat leaves one info line when it starts
    // and one when it ends, whatever else runs on the gateway.
    void chatLeavesOneInfoLineAtStartAndEnd()
    {
        Script script = Script::growingReply({"One", "One two", "One two three"});
        Step foreign = withRun(Step::agentText("Someone else's run"), "run-of-another-client");
        script.steps.insert(1, foreign);
        Step noStream = Step::event("chat", {{"state", "delta"}});
        script.steps.insert(2, noStream);
        m_gateway->chatScripts = {script};
        QVERIFY(connectLink());
        LogCapture log;
        ChatOutcome outcome;
        chat(outcome);
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.answer.value_or(QString()), QStringLiteral("One two three"));
        QStringList infoLines;
        for (const LogCapture::Entry &entry : log.entries()) {
            if (entry.category == QLatin1String("chat.olvara.bridge.OC-WS") && entry.type != QtDebugMsg)
                infoLines.append(entry.message);
        }
        QCOMPARE(infoLines.size(), 2);
        QVERIFY(infoLines.first().startsWith(QLatin1String("Sent chat.send ")));
        QCOMPARE(infoLines.last(), QStringLiteral("Stream complete (13 chars)"));
        QVERIFY(!log.contains(QStringLiteral("stream=nil")));
    }

    // The event line's length and preview count characters as seen, never splitting one.
    void eventLineCountsCharacters()
    {
        QVERIFY(connectLink());
        LogCapture log;
        QString text;
        for (int i = 0; i < 41; ++i)
            text += QStringLiteral("\U0001F44D\U0001F3FD");
        m_gateway->broadcastEvent(QStringLiteral("agent"),
                                  {{"stream", "assistant"}, {"data", QJsonObject{{"text", text}}}});
        QTRY_VERIFY(log.contains(QStringLiteral("OC-WS event=agent")));
        QVERIFY(log.containsExactly(
            QStringLiteral("OC-WS event=agent stream=assistant phase=- text_len=41 preview=") +
            text.left(text.size() - 4)));
    }

    void lateEventsOfAnEarlierRunAreIgnored()
    {
        QVERIFY(connectLink());
        ChatOutcome first;
        chat(first);
        QTRY_VERIFY(first.done);
        const QString oldRun = m_gateway->chatRequests().first().value("idempotencyKey").toString();
        Script next;
        next.steps = {withRun(Step::agentText("A late and rather long text of the old run"), oldRun),
                      withRun(Step::lifecycle("end"), oldRun), Step::agentText("New"),
                      Step::lifecycle("end")};
        m_gateway->chatScripts = {next};
        ChatOutcome second;
        chat(second);
        QTRY_VERIFY(second.done);
        QCOMPARE(second.answer.value_or(QString()), QStringLiteral("New"));
        QCOMPARE(second.deltas, (QList<QPair<QString, QString>>{{"New", "New"}}));
    }

    void acknowledgedRequestTimesOut()
    {
        m_gateway->chatScripts = {Script()}; // acknowledged, then silence
        m_link->chatRequestTimeout = std::chrono::milliseconds(100);
        QVERIFY(connectLink());
        ChatOutcome outcome;
        chat(outcome);
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.error->description(), QStringLiteral("OpenClaw WS request timed out"));
        QVERIFY(m_link->isUsable());
    }

    void chatRefusedWhenUnusableOrBusy()
    {
        ChatOutcome unusable;
        chat(unusable);
        QVERIFY(!unusable.done); // reported on the event loop, not inside the call
        QTRY_VERIFY(unusable.done);
        QCOMPARE(unusable.error->description(), QStringLiteral("OpenClaw WebSocket not connected"));

        m_gateway->chatScripts = {Script()};
        QVERIFY(connectLink());
        ChatOutcome first;
        chat(first);
        ChatOutcome second;
        chat(second);
        QTRY_VERIFY(second.done);
        QCOMPARE(second.error->description(), QStringLiteral("OpenClaw WebSocket busy"));
        QCOMPARE(m_gateway->chatRequests().size(), 1);
        QVERIFY(!first.done);
    }

    void disconnectFailsWaitingRequestsAtOnce()
    {
        m_gateway->chatScripts = {Script()};
        QVERIFY(connectLink());
        ChatOutcome outcome;
        chat(outcome);
        QTRY_COMPARE(m_gateway->chatRequests().size(), 1);
        m_link->disconnect();
        QVERIFY(outcome.done);
        QCOMPARE(outcome.error->description(), QStringLiteral("Network error: Disconnected"));
        QCOMPARE(m_link->state(), OpenClawWSState::disconnected());
        QTRY_COMPARE(m_gateway->clientCloseCodes(), QList<int>{1001});
        QTest::qWait(100);
        QCOMPARE(m_gateway->connectionCount(), 1);
        QCOMPARE(outcome.completions, 1);
    }

    void dropFailsWaitingRequestsAndReopens()
    {
        Script dropping;
        dropping.steps = {Step::agentText("Par"), Step::close(1011)};
        m_gateway->chatScripts = {dropping};
        QVERIFY(connectLink());
        ChatOutcome outcome;
        chat(outcome);
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.error->description(),
                 QStringLiteral("Network error: OpenClaw WebSocket disconnected"));
        QTRY_COMPARE(m_gateway->connectionCount(), 2);
        QTRY_COMPARE(m_link->state(), OpenClawWSState::connected());
    }

    void reconnectBacksOffAndGivesUp()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        m_link->initialReconnectDelay = std::chrono::milliseconds(5);
        m_link->maxReconnectDelay = std::chrono::milliseconds(20);
        m_link->maxReconnectAttempts = 4;
        LogCapture log;
        m_link->connect(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), QStringLiteral("gw-token"));
        QTRY_COMPARE(m_link->state(), OpenClawWSState::error(QStringLiteral("Connection failed")));
        QStringList lines;
        for (const LogCapture::Entry &entry : log.entries()) {
            if (entry.message.startsWith(QLatin1String("OC-WS reconnecting in")))
                lines.append(entry.message);
        }
        QCOMPARE(lines, QStringList({"OC-WS reconnecting in 0.005000s (attempt 1/4)...",
                                     "OC-WS reconnecting in 0.010000s (attempt 2/4)...",
                                     "OC-WS reconnecting in 0.020000s (attempt 3/4)...",
                                     "OC-WS reconnecting in 0.020000s (attempt 4/4)..."}));
        QVERIFY(log.containsExactly(QStringLiteral("Max reconnect attempts (4) reached — giving up")));

        // connect() starts afresh.
        log.clear();
        m_link->connect(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), QStringLiteral("gw-token"));
        QTRY_VERIFY(log.contains(QStringLiteral("(attempt 1/4)")));
        m_link->disconnect();
    }

    // Giving up is not for ever: a sign that the gateway is back starts the attempts again, from the
    // first delay.
    void givingUpEndsWhenTheGatewayIsBack()
    {
        QVERIFY(connectLink());
        const quint16 port = m_gateway->port();
        m_link->maxReconnectAttempts = 2;
        LogCapture log;
        m_gateway->close();
        QTRY_COMPARE(m_link->state(), OpenClawWSState::error(QStringLiteral("Connection failed")));
        QVERIFY(m_gateway->listen(port));
        log.clear();
        m_link->resumeAttempts();
        QTRY_VERIFY(m_link->isUsable());
        QVERIFY(log.contains(QStringLiteral("The gateway may be back — reconnecting")));
        // Signed in: nothing to resume, and a later loss backs off from the start again.
        m_link->resumeAttempts();
        m_gateway->close();
        QTRY_VERIFY(log.contains(QStringLiteral("OC-WS reconnecting in 0.020000s (attempt 1/2)")));
        m_link->disconnect();
    }

    // While an announced restart is under way a chat can wait for the link: until it is signed in
    // again, or at most the announced time plus the grace.
    void announcedRestartCanBeWaitedFor()
    {
        QVERIFY(connectLink());
        QVERIFY(!m_link->restartUnderWay());
        bool ranAtOnce = false;
        m_link->afterRestart(this, [&ranAtOnce] { ranAtOnce = true; });
        QVERIFY(ranAtOnce);

        m_link->minRestartDelay = std::chrono::milliseconds(50);
        m_gateway->restart(50, 100);
        QTRY_VERIFY(m_link->restartUnderWay());
        int ran = 0;
        bool usableWhenRun = false;
        m_link->afterRestart(this, [&] {
            ++ran;
            usableWhenRun = m_link->isUsable();
        });
        QTRY_COMPARE(ran, 1);
        QVERIFY(usableWhenRun);
        QVERIFY(!m_link->restartUnderWay());

        // The gateway stays away: the wait ends with the window.
        m_link->restartGrace = std::chrono::milliseconds(100);
        m_gateway->restart(50, 60000);
        QTRY_VERIFY(m_link->restartUnderWay());
        ran = 0;
        m_link->afterRestart(this, [&] { ++ran; });
        QTRY_COMPARE(ran, 1);
        QVERIFY(!m_link->isUsable());
        QVERIFY(!m_link->restartUnderWay());
        QTest::qWait(50);
        QCOMPARE(ran, 1);
    }

    void invalidAddressStops()
    {
        LogCapture log;
        m_link->connect(QUrl(QStringLiteral("file:///tmp/x")), QStringLiteral("gw-token"));
        QCOMPARE(m_link->state(), OpenClawWSState::error(QStringLiteral("Invalid URL")));
        QVERIFY(log.contains(QStringLiteral("Invalid WebSocket URL: ")));
    }

    void endpointPasswordIsNeverLogged()
    {
        LogCapture log;
        m_link->connect(QUrl(QStringLiteral("http://user:hunter2@127.0.0.1:1/x")),
                        QStringLiteral("gw-token"));
        QTRY_VERIFY(log.contains(QStringLiteral("Connecting to OpenClaw WS at ")));
        m_link->disconnect();
        m_link->connect(QUrl(QStringLiteral("file://user:hunter2@host/x")), QStringLiteral("gw-token"));
        QVERIFY(log.contains(QStringLiteral("Invalid WebSocket URL: ")));
        QVERIFY(!log.contains(QStringLiteral("hunter2")));
    }

    void housekeepingEventsLeaveNoLine()
    {
        QVERIFY(connectLink());
        LogCapture log;
        for (const char *event : {"tick", "health", "voicewake.changed", "presence.custom"})
            m_gateway->broadcastEvent(QString::fromLatin1(event), {{"x", 1}});
        QTRY_VERIFY(log.containsExactly(QStringLiteral("OC-WS event: presence.custom")));
        QVERIFY(!log.contains(QStringLiteral("OC-WS event: tick")));
        QVERIFY(!log.contains(QStringLiteral("OC-WS event: health")));
        QVERIFY(!log.contains(QStringLiteral("OC-WS event: voicewake")));
    }
};

QTEST_GUILESS_MAIN(TestOpenClawWebSocket)
#include "tst_openclawwebsocket.moc"
