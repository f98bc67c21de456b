#include "openclaw/FakeOpenClawTool.h"
#include "openclaw/GatewayLinkFixture.h"
#include "openclaw/OpenClawGatewayConnection.h"

#include "openclaw/OpenClawChatRun.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>

// The connection of the gateway link: sign-in, refusals and approval, keep-alive, reopening and
// restarts, against the WebSocket stand-in; and what a chat on a busy session is never given.

namespace {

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

class TestOpenClawWebSocket : public QObject, GatewayLinkFixture
{
    Q_OBJECT

    // The link signed in, and another client's run on the companion's session started and
    // streaming.
    void otherRunUnderWay()
    {
        QVERIFY(connectLink());
        LogCapture log;
        m_gateway->playRun(QStringLiteral("other-run"), QStringLiteral("agent:mobile:main"),
                           {Step::said(QStringLiteral("MSG#o1")), Step::lifecycle(QStringLiteral("start")),
                            Step::agentText(QStringLiteral("Answer for MSG#o1"))});
        QTRY_VERIFY(log.contains(QStringLiteral("preview=Answer for MSG#o1")));
    }
    // The message's final without text `delayMs` after its send, then the other run's end.
    static QList<Step> queuedThenOtherRunEnds(int delayMs)
    {
        return {Step::chatFinalWithoutMessage(delayMs),
                withRun(Step::lifecycle(QStringLiteral("end")), QStringLiteral("other-run")),
                withRun(Step::chatFinal(QStringLiteral("Answer for MSG#o1")), QStringLiteral("other-run"))};
    }
    // The run `runId` answering `said` with "Answer for <said>", `delayMs` after the step before.
    static QList<Step> reply(const QString &runId, const QString &said, int delayMs = 0)
    {
        const QString text = QStringLiteral("Answer for ") + said;
        return {withRun(Step::said(said, delayMs), runId),
                withRun(Step::lifecycle(QStringLiteral("start")), runId),
                withRun(Step::agentText(text), runId), withRun(Step::lifecycle(QStringLiteral("end")), runId),
                withRun(Step::chatFinal(text), runId)};
    }

private Q_SLOTS:
    void initTestCase() { showDebugLines(); }
    void init() { setUpLink(); }

    // A request whose socket goes is answered on no other: the connection keeps no call waiting.
    void callsForgottenWhenTheSocketGoes()
    {
        OpenClawGatewayConnection connection(m_identity, m_link->settings());
        connection.connect(m_gateway->httpEndpoint(), QStringLiteral("gw-token"));
        QTRY_VERIFY(connection.isUsable());
        bool answered = false;
        const QString id =
            connection.calls().call(QStringLiteral("chat.history"),
                                    {{QStringLiteral("sessionKey"), QStringLiteral("agent:mobile:main")}},
                                    [&answered](const QJsonObject &, bool) { answered = true; });
        QVERIFY(connection.calls().isWaiting(id));
        m_gateway->closeAll(1011); // before the gateway reads the request
        QTRY_VERIFY(!connection.isUsable());
        QVERIFY(!connection.calls().isWaiting(id));
        QVERIFY(!answered);
        connection.disconnect();
    }
    void cleanup() { tearDownLink(); }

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
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.initialReconnectDelay = std::chrono::milliseconds(100); });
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

    // Whatever answers on the gateway's port (any local process can while the gateway is not
    // running) writes its error code and message into the log only escaped: no terminal sequence,
    // no line break that would start a forged line, no bidirectional override, no tag character.
    void gatewayErrorsReachTheLogEscaped_data()
    {
        QTest::addColumn<bool>("atSignIn"); // else: the answer to "chat.send"
        QTest::addColumn<QString>("raw");
        const QString forged = QStringLiteral("\nchat.olvara.bridge.MCPEndpoint: FORGED LINE");
        const QStringList raws{QStringLiteral("\x1b[2J\x1b]0;owned\x07"), QStringLiteral("\r") + forged,
                               QStringLiteral("\u202E"), QStringLiteral("\U000E0001")};
        const QStringList names{"escape sequences", "CR/LF", "U+202E", "tag character"};
        for (qsizetype i = 0; i < raws.size(); ++i) {
            QTest::addRow("sign-in, %s", qPrintable(names.at(i))) << true << raws.at(i);
            QTest::addRow("chat, %s", qPrintable(names.at(i))) << false << raws.at(i);
        }
    }
    void gatewayErrorsReachTheLogEscaped()
    {
        QFETCH(bool, atSignIn);
        QFETCH(QString, raw);
        const QString code = QStringLiteral("BAD") + raw;
        const QString message = QStringLiteral("boom ") + raw + QStringLiteral(" end");
        LogCapture log;
        if (atSignIn) {
            m_gateway->connectAnswers = {Answer::refuse(code, message)};
            m_link->changeSettings(
                [&](OpenClawLinkSettings &s) { s.initialReconnectDelay = std::chrono::milliseconds(5000); });
            m_link->connect(m_gateway->httpEndpoint(), QStringLiteral("gw-token"));
            QTRY_VERIFY(log.contains(QStringLiteral("Connect failed: ")));
        } else {
            Script refused;
            refused.refuseCode = code;
            refused.refuseMessage = message;
            m_gateway->chatScripts = {refused};
            QVERIFY(connectLink());
            ChatOutcome outcome;
            chat(outcome);
            QTRY_VERIFY(outcome.done);
            QVERIFY(log.contains(QStringLiteral("Chat request ")));
        }
        bool found = false;
        for (const LogCapture::Entry &entry : log.entries()) {
            found = found || entry.message.contains(QStringLiteral("boom "));
            // Until the escaper itself knows tag characters (the one place that escapes peers' texts).
            if (raw == QStringLiteral("\U000E0001") && loggablePeerText(raw) == raw &&
                entry.message.contains(raw))
                QEXPECT_FAIL("", "loggablePeerText() does not escape tag characters yet", Abort);
            QVERIFY2(!entry.message.contains(raw), qPrintable(entry.message.toUtf8().toPercentEncoding(" ")));
        }
        QVERIFY(found);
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
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.challengeTimeout = std::chrono::milliseconds(50); });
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
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.minRestartDelay = std::chrono::milliseconds(minMs); });
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.maxRestartDelay = std::chrono::milliseconds(maxMs); });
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

    void reconnectBacksOffAndGivesUp()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.initialReconnectDelay = std::chrono::milliseconds(5); });
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.maxReconnectDelay = std::chrono::milliseconds(20); });
        m_link->changeSettings([&](OpenClawLinkSettings &s) { s.maxReconnectAttempts = 4; });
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
        m_link->changeSettings([&](OpenClawLinkSettings &s) { s.maxReconnectAttempts = 2; });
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

        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.minRestartDelay = std::chrono::milliseconds(50); });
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
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.restartGrace = std::chrono::milliseconds(100); });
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

    // A message on a busy session has its ceiling counted from its send, also when the gateway
    // says it queued it only later: the person reads the busy text then, not the answer that comes
    // a ceiling after the queueing.
    void busySessionCeilingCountsFromTheSend()
    {
        m_link->changeSettings([](OpenClawLinkSettings &s) {
            s.queuedMessageCeiling = std::chrono::milliseconds(2000);
            s.chatRequestTimeout = std::chrono::seconds(30);
        });
        otherRunUnderWay();
        QVERIFY(!QTest::currentTestFailed());
        Script queued;
        queued.steps = queuedThenOtherRunEnds(1500); // queued 1.5 s after the send
        queued.steps << reply(QStringLiteral("c1-run"), QStringLiteral("MSG#c1"), 1500);
        m_gateway->chatScripts = {queued};
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#c1"));
        QTRY_VERIFY_WITH_TIMEOUT(outcome.done, 10000);
        QVERIFY2(outcome.error, qPrintable(outcome.answer.value_or(QString())));
        QCOMPARE(outcome.error->description(), OpenClawChatRun::busyMessage());
    }

    // A run that failed while a later run on the session had begun is not the latest: the last
    // user turn in the history is the later run's, so the failure is no answer to a queued message
    // with that text.
    void failedRunBeforeTheLatestIsNotTheAnswer()
    {
        m_link->changeSettings(
            [](OpenClawLinkSettings &s) { s.queuedMessageCeiling = std::chrono::milliseconds(2000); });
        otherRunUnderWay();
        QVERIFY(!QTest::currentTestFailed());
        Script queued;
        queued.steps = queuedThenOtherRunEnds(20);
        queued.steps += QList<Step>{
            withRun(Step::said(QStringLiteral("MSG#x")), QStringLiteral("x-run")),
            withRun(Step::lifecycle(QStringLiteral("start"), 20), QStringLiteral("x-run")),
            withRun(Step::said(QStringLiteral("MSG#c1"), 20), QStringLiteral("c1-run")),
            withRun(Step::lifecycle(QStringLiteral("start"), 20), QStringLiteral("c1-run")),
            withRun(Step::chatError(QStringLiteral("model overloaded"), 20), QStringLiteral("x-run")),
            withRun(Step::agentText(QStringLiteral("Answer for MSG#c1"), 200), QStringLiteral("c1-run")),
            withRun(Step::lifecycle(QStringLiteral("end"), 20), QStringLiteral("c1-run")),
            withRun(Step::chatFinal(QStringLiteral("Answer for MSG#c1")), QStringLiteral("c1-run"))};
        m_gateway->chatScripts = {queued};
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#c1"));
        QTRY_VERIFY(outcome.done);
        if (outcome.error)
            QCOMPARE(outcome.error->description(), OpenClawChatRun::busyMessage());
        else
            QCOMPARE(outcome.answer.value_or(QString()), QStringLiteral("Answer for MSG#c1"));
    }
};

QTEST_GUILESS_MAIN(TestOpenClawWebSocket)
#include "tst_openclawwebsocket.moc"
