#pragma once
// The gateway link against the WebSocket stand-in, as the link's tests use it: a fresh stand-in,
// identity, secret stores and link for every test function, and one chat at a time.

#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "support/SharedStores.h"
#include "support/gateway_ws/GatewayWsStandIn.h"

#include <QLoggingCategory>
#include <QTest>

Q_DECLARE_METATYPE(GatewayWsStandIn::ChatScript)
Q_DECLARE_METATYPE(QList<GatewayWsStandIn::RunStep>)

struct ChatOutcome
{
    // Set by the completion handler, so tests can wait on it with QTRY_VERIFY.
    bool done = false;
    // Counts completion calls, so a second completion for the same chat shows up as a value above
    // 1.
    int completions = 0;
    // Filled only on success; error is filled only on failure.
    std::optional<QString> answer;
    std::optional<Error> error;
    // Each streamed piece paired with the whole text received so far.
    QList<QPair<QString, QString>> deltas;
};

class GatewayLinkFixture
{
protected:
    using Answer = GatewayWsStandIn::ConnectAnswer;
    using Step = GatewayWsStandIn::RunStep;
    using Script = GatewayWsStandIn::ChatScript;

    std::unique_ptr<SharedStores> m_stores;
    std::shared_ptr<OpenClawDeviceIdentity> m_identity;
    std::unique_ptr<GatewayWsStandIn> m_gateway;
    std::unique_ptr<OpenClawWebSocket> m_link;

    // Each changeSettings call edits the link's settings through a lambda; here reconnects start
    // after 20 ms and grow to at most 80 ms, an approval reconnect waits 10 ms and a session
    // settles after 50 ms, while the challenge may take up to 5 s.
    void makeLink(std::shared_ptr<OpenClawDeviceIdentity> identity)
    {
        m_link = std::make_unique<OpenClawWebSocket>(std::move(identity));
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.challengeTimeout = std::chrono::milliseconds(5000); });
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.initialReconnectDelay = std::chrono::milliseconds(20); });
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.maxReconnectDelay = std::chrono::milliseconds(80); });
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.approvalReconnectDelay = std::chrono::milliseconds(10); });
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.sessionSettleDelay = std::chrono::milliseconds(50); });
    }

    // Returns false if the state is not connected within 5 s, so callers wrap it in QVERIFY.
    bool connectLink(const QString &token = QStringLiteral("gw-token"))
    {
        m_link->connect(m_gateway->httpEndpoint(), token);
        return QTest::qWaitFor([this]() { return m_link->state() == OpenClawWSState::connected(); }, 5000);
    }

    void chat(ChatOutcome &outcome, const QString &message = QStringLiteral("Hi"),
              const QString &agentId = QStringLiteral("mobile"))
    {
        // The outcome is captured by reference, so the caller must keep it alive until the
        // completion arrives, as chatAsScripted does by waiting on done.
        const auto onDelta = [&outcome](const QString &delta, const QString &all) {
            outcome.deltas.append({delta, all});
        };
        // Incrementing rather than just setting done lets a second completion be detected
        // afterwards.
        m_link->sendChat(message, agentId, onDelta, [&outcome](Result<QString> result) {
            ++outcome.completions;
            outcome.done = true;
            if (result.isOk())
                outcome.answer = result.value();
            else
                outcome.error = result.error();
        });
    }

    // Returns a copy of the step tagged with a run id and session key; the session key is empty
    // unless given.
    static Step withRun(Step step, const QString &runId, const QString &sessionKey = {})
    {
        step.runId = runId;
        step.sessionKey = sessionKey;
        return step;
    }

    // Must be called from a _data function before adding rows.
    static void addChatColumns()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("error"); // empty: success
        QTest::addColumn<QStringList>("deltas");
    }

    // One chat against the row's script: its answer or error, the deltas on the way, exactly one
    // completion, and the link still usable afterwards.
    void chatAsScripted()
    {
        QFETCH(Script, script);
        QFETCH(QString, answer);
        QFETCH(QString, error);
        QFETCH(QStringList, deltas);
        QVERIFY(connectLink());
        m_gateway->chatScripts = {script};
        ChatOutcome outcome;
        chat(outcome);
        QTRY_VERIFY(outcome.done);
        if (error.isEmpty()) {
            // On failure the message shows the error's description, or "no answer" if neither
            // answer nor error was set.
            QVERIFY2(outcome.answer, outcome.error ? qPrintable(outcome.error->description()) : "no answer");
            QCOMPARE(*outcome.answer, answer);
        } else {
            QVERIFY(outcome.error);
            QCOMPARE(outcome.error->description(), error);
        }
        QStringList seen;
        QString accumulated;
        // For pieces "He" and "llo", the first pair must be ("He", "He") and the second ("llo",
        // "Hello").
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

    // The filter rule applies to the whole process, so it stays on for the tests that follow.
    static void showDebugLines()
    {
        // Some checks read the link's debug lines.
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.OC-WS.debug=true"));
    }

    void setUpLink()
    {
        m_stores = std::make_unique<SharedStores>();
        // A fixed raw private key of 32 equal bytes gives the same device identity in every test.
        m_identity = OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, '\x2a'));
        m_gateway = std::make_unique<GatewayWsStandIn>();
        QVERIFY(m_gateway->listen());
        makeLink(m_identity);
    }

    void tearDownLink()
    {
        m_link.reset();
        m_gateway.reset();
        m_stores.reset();
    }
};
