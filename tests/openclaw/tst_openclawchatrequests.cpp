#include "openclaw/GatewayLinkFixture.h"
#include "openclaw/OpenClawChatRun.h"

#include <QJsonArray>

// The owner of the link's chat requests, through the link against the WebSocket stand-in: what
// each request gets of the gateway's events, its bound, the readings of the session's history that
// tie a queued message's answer to it, and the withdrawal of a message the link gives up on.

class TestOpenClawChatRequests : public QObject, GatewayLinkFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { showDebugLines(); }
    void init() { setUpLink(); }
    void cleanup() { tearDownLink(); }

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
    void chatEndings()
    {
        chatAsScripted();
        // A running request that fails is not the gateway's to withdraw.
        QVERIFY(m_gateway->abortRequests().isEmpty());
    }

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
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(1500); });
        chatAsScripted(true);
    }

    // Sent right after a time-out: the timed-out run still streams on the same session while the
    // new message waits; only the run that answers the new message is followed.
    void queuedAfterTimeOutIgnoresTheOldRun()
    {
        Script silent; // its run starts, then nothing
        silent.steps = {Step::lifecycle(QStringLiteral("start"))};
        m_gateway->chatScripts = {silent};
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(100); });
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
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(5000); });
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
            m_link->changeSettings(
                [&](OpenClawLinkSettings &s) { s.minRestartDelay = std::chrono::milliseconds(10); });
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

    // A queued message the link gives up on: the person reads that the agent is busy, and nothing is
    // stopped: the run the gateway starts from its queue is not one this client can stop, so a stop
    // could only reach another client's run started at once (here one with a text alike).
    void givenUpMessageStopsNoRun()
    {
        QVERIFY(connectLink());
        watchSession();
        const QString session = QStringLiteral("agent:mobile:main");
        Script neverAnswered;
        neverAnswered.steps = {Step::chatFinalWithoutMessage()};
        m_gateway->chatScripts = {neverAnswered};
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(300); });
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#c1"));
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.error->description(), OpenClawChatRun::busyMessage());
        const auto reply = [](const QString &said, const QString &text) {
            return QList<Step>{Step::said(said), Step::lifecycle(QStringLiteral("start"), 20),
                               Step::agentText(text, 100), Step::lifecycle(QStringLiteral("end"), 10),
                               Step::chatFinal(text)};
        };
        m_gateway->playRun(QStringLiteral("key-o2"), session,
                           reply(QStringLiteral("msg c1!"), QStringLiteral("Answer for msg c1!")));
        m_gateway->playRun(QStringLiteral("c1-run"), session,
                           reply(QStringLiteral("MSG#c1"), QStringLiteral("Answer for MSG#c1")));
        // The two answers in the transcript: any stop sent at their start came before.
        QTRY_COMPARE(m_gateway->transcript(session).size(), 6);
        QVERIFY(m_gateway->abortRequests().isEmpty());
        QCOMPARE(outcome.completions, 1);
    }

    // A queued message waits as long as its session works: every event on it counts, also those of
    // another client's long run that cannot answer it. However busy the session stays, a ceiling
    // of its own ends the wait.
    void queuedMessageWaitsWhileItsSessionWorks_data()
    {
        QTest::addColumn<int>("ceilingMs");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("answered after the other's long run") << 60000 << "Answer for MSG#c1";
        QTest::newRow("the ceiling comes first") << 700 << "error: " + OpenClawChatRun::busyMessage();
    }
    void queuedMessageWaitsWhileItsSessionWorks()
    {
        QFETCH(int, ceilingMs);
        QFETCH(QString, outcome);
        QVERIFY(connectLink());
        watchSession();
        const QString session = QStringLiteral("agent:mobile:main");
        // The other run's events come 150 ms apart, far within the time without news (a busy machine
        // stretches a gap, not its bound), and go on past it: only the events keep the message waiting.
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(1500); });
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.queuedMessageCeiling = std::chrono::milliseconds(ceilingMs); });
        // Another client's run is under way when the message is sent, and goes on for about 2 s.
        const QString other = QStringLiteral("other-run");
        LogCapture log;
        m_gateway->playRun(other, session,
                           {Step::said(QStringLiteral("MSG#o1")), Step::lifecycle(QStringLiteral("start")),
                            Step::agentText(QStringLiteral("Answer"))});
        QTRY_VERIFY(log.contains(QStringLiteral("OC-WS event=agent stream=assistant")));
        const QString mineRun = QStringLiteral("c1-run");
        Script queued;
        queued.steps = {Step::chatFinalWithoutMessage(20)};
        QString text = QStringLiteral("Answer");
        for (int i = 0; i < 14; ++i) {
            text += QStringLiteral(" more");
            queued.steps << withRun(Step::agentText(text, 150), other);
        }
        queued.steps << withRun(Step::lifecycle(QStringLiteral("end"), 10), other)
                     << withRun(Step::chatFinal(text), other)
                     << withRun(Step::said(QStringLiteral("MSG#c1")), mineRun)
                     << withRun(Step::lifecycle(QStringLiteral("start"), 20), mineRun)
                     << withRun(Step::agentText(QStringLiteral("Answer for MSG#c1"), 10), mineRun)
                     << withRun(Step::lifecycle(QStringLiteral("end"), 10), mineRun)
                     << withRun(Step::chatFinal(QStringLiteral("Answer for MSG#c1")), mineRun);
        m_gateway->chatScripts = {queued};
        ChatOutcome result;
        chat(result, QStringLiteral("MSG#c1"));
        QTRY_VERIFY_WITH_TIMEOUT(result.done, 10000);
        QCOMPARE(result.answer ? *result.answer : QStringLiteral("error: ") + result.error->description(),
                 outcome);
    }

    // The gateway's own watchdog gives a silent model 120 s before it retries the turn: a running
    // answer's bound must outlast it, so that the retry's events find the request still waiting.
    void boundOutlastsTheGatewaysWatchdog()
    {
        using namespace std::chrono_literals;
        QVERIFY(OpenClawLinkSettings{}.chatRequestTimeout >= 150s);
        QVERIFY(OpenClawLinkSettings{}.queuedMessageCeiling > OpenClawLinkSettings{}.chatRequestTimeout);
        // However busy the session stays, a queued message hears within five minutes.
        QVERIFY(OpenClawLinkSettings{}.queuedMessageCeiling <= 5min);
        // The next queued message's run may start 30 s after the run before it ended (a queue
        // debounce set so), more on a loaded machine: the session is not taken for quiet before.
        QVERIFY(OpenClawLinkSettings{}.sessionQuietDelay > 30s);
        QVERIFY(OpenClawLinkSettings{}.sessionQuietDelay < OpenClawLinkSettings{}.queuedMessageCeiling);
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
        // Nothing to stop: the run that answers it cannot be known either.
        QTest::qWait(200);
        QVERIFY(m_gateway->abortRequests().isEmpty());
    }

    // Queued behind nothing, the run that answers the message starts before the message's empty
    // final (seen on the real gateway 44 and 70 ms before): it is still taken, once the history
    // ties it to the message.
    void queuedRunThatStartsBeforeTheEmptyFinal()
    {
        QVERIFY(connectLink());
        watchSession();
        m_gateway->chatScripts = {
            Script::queuedRunStartsFirst(QStringLiteral("Answer for MSG#c1"), QStringLiteral("c1-run"))};
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(3000); });
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#c1"));
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.answer.value_or(outcome.error ? outcome.error->description() : QString()),
                 QStringLiteral("Answer for MSG#c1"));
        QVERIFY(m_gateway->abortRequests().isEmpty());
    }

    // The gateway stores the message NFC-normalised and without most control characters: the
    // history shows it so, and the answer is still tied to it.
    void queuedMessageStoredChanged()
    {
        QVERIFY(connectLink());
        m_gateway->chatScripts = {Script::queuedThenAnswered({QStringLiteral("Answer for the caf\u00e9")},
                                                             QStringLiteral("c1-run"))};
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(3000); });
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("Un cafe\u0301,\u0007 s'il vous pla\u00eet\x1b[0m"));
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.answer.value_or(outcome.error ? outcome.error->description() : QString()),
                 QStringLiteral("Answer for the caf\u00e9"));
        const QJsonArray transcript = m_gateway->transcript(QStringLiteral("agent:mobile:main"));
        QCOMPARE(transcript.first().toObject().value("content").toArray().first().toObject().value("text"),
                 QStringLiteral("Un caf\u00e9, s'il vous pla\u00eet[0m"));
    }

    // The transcript gets the answer a moment after the run's end: the link reads the history once
    // more after a short delay.
    void historyReadAgainWhenItDoesNotShowTheRunYet()
    {
        QVERIFY(connectLink());
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.historyRetryDelay = std::chrono::milliseconds(200); });
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(5000); });
        Script queued =
            Script::queuedThenAnswered({QStringLiteral("Answer for MSG#c1")}, QStringLiteral("c1-run"));
        // The user turn is not in the transcript yet when the run's end arrives.
        queued.steps.removeIf([](const Step &step) { return step.kind == Step::Said; });
        // The turn calls a tool: the second reading asks for more of the history.
        queued.steps.insert(
            2, withRun(Step::event(QStringLiteral("agent"),
                                   {{"stream", "tool"}, {"data", QJsonObject{{"phase", "result"}}}}),
                       QStringLiteral("c1-run")));
        m_gateway->chatScripts = {queued};
        LogCapture log;
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#c1"));
        // The first reading comes after the run's end; then the gateway writes the turn.
        QTRY_VERIFY(
            log.contains(QStringLiteral("The history does not show which message run c1-run answers yet")));
        m_gateway->addToTranscript(QStringLiteral("agent:mobile:main"), QStringLiteral("user"),
                                   QStringLiteral("MSG#c1"));
        m_gateway->addToTranscript(QStringLiteral("agent:mobile:main"), QStringLiteral("assistant"),
                                   QStringLiteral("Answer for MSG#c1"));
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.answer.value_or(outcome.error ? outcome.error->description() : QString()),
                 QStringLiteral("Answer for MSG#c1"));
        QVERIFY(!log.contains(QStringLiteral("letting it go")));
        QList<int> limits;
        int warming = 0; // the one short reading as the message is queued
        for (const QJsonObject &params : m_gateway->historyRequests()) {
            if (params.contains("maxChars"))
                limits.append(params.value("limit").toInt());
            else
                warming += params.value("limit").toInt() == 1 ? 1 : 100;
        }
        QCOMPARE(warming, 1);
        QCOMPARE(limits, (QList<int>{m_link->settings().historyLimit, m_link->settings().widerHistoryLimit}));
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

    // The bound is the time without news: an answer that keeps streaming past it (a long turn
    // with tools) is followed to its end; one that falls silent is given up by the bridge, but its
    // run is never stopped at the gateway.
    void boundCountsTheTimeWithoutNews_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("ceilingMs"); // a queued message's
        const QString answer = QStringLiteral("One two three four five six");
        const QStringList words = answer.split(QLatin1Char(' '));
        QStringList growing;
        for (qsizetype i = 1; i <= words.size(); ++i)
            growing << words.mid(0, i).join(QLatin1Char(' '));
        Script slow;
        slow.steps = {Step::said(), Step::lifecycle(QStringLiteral("start"))};
        for (const QString &text : std::as_const(growing))
            slow.steps << Step::agentText(text, 150);
        slow.steps << Step::lifecycle(QStringLiteral("end"), 150) << Step::chatFinal(answer);
        QTest::newRow("streaming past the bound") << slow << answer << 60000;
        // The ceiling is a queued message's: an answer under way has its bound.
        QTest::newRow("streaming past the ceiling") << slow << answer << 300;
        Script queuedSlow = Script::queuedThenAnswered(growing, QStringLiteral("followup"), 150);
        QTest::newRow("queued, its answer streaming past the bound") << queuedSlow << answer << 60000;
        Script silent;
        silent.steps = {Step::lifecycle(QStringLiteral("start")),
                        Step::agentText(QStringLiteral("One"), 100)};
        QTest::newRow("falls silent") << silent << "error: OpenClaw WS request timed out" << 60000;
    }
    void boundCountsTheTimeWithoutNews()
    {
        QFETCH(Script, script);
        QFETCH(QString, outcome);
        QFETCH(int, ceilingMs);
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(400); });
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.queuedMessageCeiling = std::chrono::milliseconds(ceilingMs); });
        QVERIFY(connectLink());
        m_gateway->chatScripts = {script};
        ChatOutcome result;
        chat(result);
        QTRY_VERIFY_WITH_TIMEOUT(result.done, 10000);
        QCOMPARE(result.answer ? *result.answer : QStringLiteral("error: ") + result.error->description(),
                 outcome);
        QVERIFY(m_gateway->abortRequests().isEmpty());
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
};

QTEST_GUILESS_MAIN(TestOpenClawChatRequests)
#include "tst_openclawchatrequests.moc"
