#include "openclaw/GatewayLinkFixture.h"
#include "openclaw/OpenClawChatRun.h"

#include <QJsonArray>

// The owner of the link's chat requests, through the link against the WebSocket stand-in: what
// each request gets of the gateway's events, its bound, and the wait for a free session that lets
// the gateway run the message under the request's own key.

class TestOpenClawChatRequests : public QObject, GatewayLinkFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { showDebugLines(); }
    void init()
    {
        // A wait the link computes never comes out negative (a timer Qt refuses to start).
        QTest::failOnWarning(QRegularExpression(QStringLiteral("negative intervals")));
        setUpLink();
    }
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

    // A message the busy session queued all the same is answered later in a run that nothing ties
    // to it: the person reads at once that the agent is busy, and nothing is stopped.
    void queuedMessageGetsTheBusyText_data()
    {
        addChatColumns();
        const QString busy = OpenClawChatRun::busyMessage();
        QTest::newRow("answered in a later run")
            << Script::queuedThenAnswered({"Hi", "Hi there"}, "run-2", 5) << "" << busy << QStringList();
        QTest::newRow("a run starts before the empty final")
            << Script::queuedRunStartsFirst(QStringLiteral("Answer for Hi"), QStringLiteral("run-2")) << ""
            << busy << QStringList();
    }
    void queuedMessageGetsTheBusyText()
    {
        chatAsScripted();
        QVERIFY(m_gateway->abortRequests().isEmpty());
    }

    // While its session has a run under way (another client's chat, the recovery of a turn a
    // restart cut off, one timed out here) the message is held, and sent once that run has ended:
    // the gateway runs it at once under its key. A run on another session holds nothing.
    void messageHeldWhileItsSessionHasARunUnderWay_data()
    {
        QTest::addColumn<QString>("before"); // "other", "restart", "timed out", "other session"
        QTest::addColumn<bool>("held");
        QTest::newRow("another client's run") << "other" << true;
        QTest::newRow("recovery run after a restart") << "restart" << true;
        QTest::newRow("a run this link timed out") << "timed out" << true;
        QTest::newRow("heartbeat run on another session") << "other session" << false;
    }
    void messageHeldWhileItsSessionHasARunUnderWay()
    {
        QFETCH(QString, before);
        QFETCH(bool, held);
        const QString session = QStringLiteral("agent:mobile:main");
        QVERIFY(connectLink());
        LogCapture log;
        // The run's late events lack the session key.
        Step lateText = Step::agentText(QStringLiteral("Answer for MSG#0: all of it"), 1500);
        lateText.omitSessionKey = true;
        Step lateEnd = Step::lifecycle(QStringLiteral("end"));
        lateEnd.omitSessionKey = true;
        const QList<Step> rest{lateText, lateEnd,
                               Step::chatFinal(QStringLiteral("Answer for MSG#0: all of it"))};
        if (before == QLatin1String("restart")) {
            m_gateway->chatScripts = {Script()};
            ChatOutcome cut;
            chat(cut, QStringLiteral("MSG#0"));
            QTRY_COMPARE(m_gateway->chatRequests().size(), 1);
            m_gateway->recoveryRun = QList<Step>{Step::lifecycle(QStringLiteral("start")),
                                                 Step::agentText(QStringLiteral("Answer for MSG#0"))} +
                                     rest;
            m_link->changeSettings(
                [&](OpenClawLinkSettings &s) { s.minRestartDelay = std::chrono::milliseconds(10); });
            m_gateway->restart(10, 30);
            QTRY_VERIFY(cut.done);
            QTRY_VERIFY(m_link->isUsable());
        } else if (before == QLatin1String("timed out")) {
            Script slow;
            slow.steps = QList<Step>{Step::said(), Step::lifecycle(QStringLiteral("start")),
                                     Step::agentText(QStringLiteral("Answer for MSG#0"), 10),
                                     Step::agentText(QStringLiteral("Answer for MSG#0 and"), 500)} +
                         rest;
            m_gateway->chatScripts = {slow};
            m_link->changeSettings(
                [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(250); });
            ChatOutcome timedOut;
            chat(timedOut, QStringLiteral("MSG#0"));
            QTRY_VERIFY(timedOut.done);
            QCOMPARE(timedOut.error->description(), QStringLiteral("OpenClaw WS request timed out"));
            m_link->changeSettings(
                [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(5000); });
        } else {
            m_gateway->playRun(QStringLiteral("other-run"),
                               before == QLatin1String("other") ? session : QStringLiteral("agent:main:main"),
                               QList<Step>{Step::said(QStringLiteral("MSG#0")),
                                           Step::lifecycle(QStringLiteral("start")),
                                           Step::agentText(QStringLiteral("Answer for MSG#0"))} +
                                   rest);
        }
        // The run under way has reached the link before the message goes.
        QTRY_VERIFY(log.contains(QStringLiteral("preview=Answer for MSG#0")));
        m_gateway->chatScripts = {Script::growingReply({QStringLiteral("Answer for MSG#c1")})};
        ChatOutcome outcome;
        chat(outcome, QStringLiteral("MSG#c1"));
        QTRY_VERIFY(outcome.done);
        QCOMPARE(outcome.answer.value_or(outcome.error ? outcome.error->description() : QString()),
                 QStringLiteral("Answer for MSG#c1"));
        // Held: sent after the run's answer was stored; else answered while that run goes on.
        const QString runSession =
            before == QLatin1String("other session") ? QStringLiteral("agent:main:main") : session;
        QStringList turns;
        for (const QJsonValue &turn : m_gateway->transcript(runSession))
            turns.append(
                turn.toObject().value("content").toArray().first().toObject().value("text").toString());
        QCOMPARE(turns.contains(QStringLiteral("Answer for MSG#0: all of it")), held);
        QVERIFY(m_gateway->abortRequests().isEmpty());
    }

    // A held message waits as long as its session works, however long that run's answer takes; a
    // ceiling of its own ends the wait, and the message is then never sent.
    void heldMessageWaitsWhileItsSessionWorks_data()
    {
        QTest::addColumn<int>("ceilingMs");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("sent after the other's long run") << 60000 << "Answer for MSG#c1";
        QTest::newRow("the ceiling comes first") << 700 << "error: " + OpenClawChatRun::busyMessage();
    }
    void heldMessageWaitsWhileItsSessionWorks()
    {
        QFETCH(int, ceilingMs);
        QFETCH(QString, outcome);
        QVERIFY(connectLink());
        // The other run goes on far past the time without news of a sent request.
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::milliseconds(300); });
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.queuedMessageCeiling = std::chrono::milliseconds(ceilingMs); });
        LogCapture log;
        QList<Step> other{Step::lifecycle(QStringLiteral("start")),
                          Step::agentText(QStringLiteral("Answer"))};
        QString text = QStringLiteral("Answer");
        for (int i = 0; i < 10; ++i) {
            text += QStringLiteral(" more");
            other << Step::agentText(text, 150);
        }
        other << Step::lifecycle(QStringLiteral("end"), 10) << Step::chatFinal(text);
        m_gateway->playRun(QStringLiteral("other-run"), QStringLiteral("agent:mobile:main"), other);
        QTRY_VERIFY(log.contains(QStringLiteral("OC-WS event=agent stream=assistant")));
        m_gateway->chatScripts = {Script::growingReply({QStringLiteral("Answer for MSG#c1")})};
        ChatOutcome result;
        chat(result, QStringLiteral("MSG#c1"));
        QTRY_VERIFY_WITH_TIMEOUT(result.done, 10000);
        QCOMPARE(result.answer ? *result.answer : QStringLiteral("error: ") + result.error->description(),
                 outcome);
        QCOMPARE(m_gateway->chatRequests().size(), result.answer ? 1 : 0);
    }

    // Against a stand-in that queues as the gateway does. Another client's answer is never taken:
    // a message accepted before the bridge's and announced seconds later, one queued behind a run
    // under way across a sign-in, a run started at once between the queued ones.
    void anotherClientsAnswerIsNeverTaken_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("outcome");
        const QString busy = QStringLiteral("error: ") + OpenClawChatRun::busyMessage();
        QTest::newRow("race: accepted first, announced later") << "race" << busy;
        QTest::newRow("queued behind a run under way across a sign-in") << "sign-in"
                                                                        << "answer: Answer to yes";
        QTest::newRow("a direct run between the queued ones") << "direct run"
                                                              << "answer: Answer to yes";
    }
    void anotherClientsAnswerIsNeverTaken()
    {
        QFETCH(QString, setting);
        QFETCH(QString, outcome);
        const QString session = QStringLiteral("agent:mobile:main");
        useQueuingGateway();
        QVERIFY(connectLink());
        LogCapture log;
        const auto reply = [](const QString &said, const QString &answer, int startDelayMs = 20) {
            return QList<Step>{Step::said(said), Step::lifecycle(QStringLiteral("start"), startDelayMs),
                               Step::agentText(answer, 20), Step::lifecycle(QStringLiteral("end"), 20),
                               Step::chatFinal(answer)};
        };
        if (setting == QLatin1String("race")) {
            // The other client's "yes" is accepted; its run is announced only after the bridge's
            // "yes" has been queued behind it.
            m_gateway->playRun(QStringLiteral("key-other"), session,
                               reply(QStringLiteral("yes"), QStringLiteral("Answer to nothing"), 400));
        } else if (setting == QLatin1String("sign-in")) {
            // Another client's run is under way, a second client's "yes" queued behind it; the link
            // drops and signs in again, and the bridge sends before any news of the run.
            m_gateway->playRun(
                QStringLiteral("key-other"), session,
                {Step::lifecycle(QStringLiteral("start")), Step::agentText(QStringLiteral("Long")),
                 Step::agentText(QStringLiteral("Long answer"), 1500),
                 Step::lifecycle(QStringLiteral("end"), 20), Step::chatFinal(QStringLiteral("Long answer"))});
            m_gateway->playRun(QStringLiteral("key-second"), session,
                               reply(QStringLiteral("yes"), QStringLiteral("Answer to the other yes")));
            QTRY_VERIFY(log.contains(QStringLiteral("preview=Long")));
            m_gateway->closeAll(1011);
            QTRY_VERIFY(!m_link->isUsable());
            QTRY_VERIFY(m_link->isUsable());
        } else {
            // A run under way with another client's "yes" queued behind it; the bridge's "yes" comes
            // while it runs; as the run ends a third client's message runs at once, within the
            // queue's debounce.
            m_gateway->queueDebounceMs = 1000;
            m_gateway->playRun(QStringLiteral("key-a"), session,
                               {Step::said(QStringLiteral("first")), Step::lifecycle(QStringLiteral("start")),
                                Step::agentText(QStringLiteral("Answer to first")),
                                Step::lifecycle(QStringLiteral("end"), 400),
                                Step::chatFinal(QStringLiteral("Answer to first"))});
            m_gateway->playRun(QStringLiteral("key-other"), session,
                               reply(QStringLiteral("yes"), QStringLiteral("Answer to the other yes")));
            QTRY_VERIFY(log.contains(QStringLiteral("preview=Answer to first")));
        }
        m_gateway->chatScripts = {Script::growingReply({QStringLiteral("Answer to yes")})};
        ChatOutcome result;
        chat(result, QStringLiteral("yes"));
        if (setting == QLatin1String("direct run")) {
            // Run A's answer is stored as it ends.
            QTRY_VERIFY(m_gateway->transcript(session).size() >= 2);
            m_gateway->playRun(
                QStringLiteral("key-direct"), session,
                reply(QStringLiteral("something else"), QStringLiteral("Answer to something else")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(result.done, 10000);
        QCOMPARE(result.answer ? QStringLiteral("answer: ") + *result.answer
                               : QStringLiteral("error: ") + result.error->description(),
                 outcome);
        QCOMPARE(result.completions, 1);
        QVERIFY(m_gateway->abortRequests().isEmpty());
    }

    // Ordinary use against a stand-in that queues as the gateway does: messages back to back after
    // a drop of the link while the person's own answer streams (the run goes on, ended unseen, or
    // went with a restarted gateway), while the gateway takes long to store each reply, after
    // another client's command and after the person's own (a command's reply is a "chat" final for
    // a run that never started).
    void ordinaryUseKeepsItsAnswers_data()
    {
        QTest::addColumn<QString>("before");
        QTest::newRow("a drop while the own answer streams") << "drop";
        QTest::newRow("a drop, the next message before news of the own run") << "drop, no news";
        QTest::newRow("the own run ended while the link was down") << "ended unseen";
        QTest::newRow("the gateway restarted while the own answer streamed") << "restart";
        QTest::newRow("the gateway stores each reply for a second") << "slow store";
        QTest::newRow("another client's command") << "other's command";
        QTest::newRow("the person's own command") << "own command";
        QTest::newRow("the person's own message queued behind a run announced late") << "own queued";
        QTest::newRow("the person's own message queued, its run begun before its final")
            << "own queued, run first";
    }
    void ordinaryUseKeepsItsAnswers()
    {
        QFETCH(QString, before);
        const QString session = QStringLiteral("agent:mobile:main");
        useQueuingGateway();
        QVERIFY(connectLink());
        LogCapture log;
        Script command;
        command.steps = {Step::chatFinal(QStringLiteral("Status: idle"))};
        if (before.startsWith(QLatin1String("drop")) || before == QLatin1String("ended unseen") ||
            before == QLatin1String("restart")) {
            // The own run goes on at the gateway (or, after a restart, is gone there).
            Script m0Script =
                Script::growingReply({"Answer to m0", "Answer to m0 and", "Answer to m0 and more"}, 300);
            if (before == QLatin1String("restart"))
                m0Script.steps = {Step::lifecycle(QStringLiteral("start")),
                                  Step::agentText(QStringLiteral("Answer to m0"))};
            m_gateway->chatScripts = {m0Script};
            // A held message that nothing frees gets the busy text well within the wait below.
            m_link->changeSettings([&](OpenClawLinkSettings &s) {
                s.queuedMessageCeiling = std::chrono::seconds(3);
                s.minRestartDelay = std::chrono::milliseconds(10);
                if (before == QLatin1String("ended unseen"))
                    s.initialReconnectDelay = std::chrono::seconds(2);
            });
            ChatOutcome m0;
            chat(m0, QStringLiteral("m0"));
            QTRY_VERIFY(!m0.deltas.isEmpty());
            if (before == QLatin1String("restart"))
                m_gateway->restart(10, 30);
            else
                m_gateway->closeAll(1011);
            QTRY_VERIFY(m0.done);
            if (before == QLatin1String("ended unseen")) {
                QTRY_VERIFY(m_gateway->transcript(session).size() == 2);
                QVERIFY(!m_link->isUsable());
            }
            QTRY_VERIFY(m_link->isUsable());
            // The person writes on while the answer streams on.
            if (before == QLatin1String("drop"))
                QTRY_VERIFY(log.contains(QStringLiteral("preview=Answer to m0 and")));
        } else if (before == QLatin1String("own queued")) {
            // Another client's message runs, announced only later; the person's queues behind it,
            // and the run that takes it is announced late too, after the other's has ended.
            const auto announcedLate = [](const QString &said, const QString &answer) {
                return QList<Step>{Step::said(said), Step::lifecycle(QStringLiteral("start"), 400),
                                   Step::agentText(answer, 20), Step::lifecycle(QStringLiteral("end"), 20),
                                   Step::chatFinal(answer)};
            };
            m_gateway->playRun(QStringLiteral("key-other"), session,
                               announcedLate(QStringLiteral("other"), QStringLiteral("Other")));
            Script m0Script;
            m0Script.steps = announcedLate({}, QStringLiteral("Answer to m0"));
            m_gateway->chatScripts = {m0Script};
            ChatOutcome m0;
            chat(m0, QStringLiteral("m0"));
            QTRY_VERIFY(m0.done);
            QCOMPARE(m0.error ? m0.error->description() : QString(), OpenClawChatRun::busyMessage());
        } else if (before == QLatin1String("own queued, run first")) {
            // No further run comes: the next message waits a moment, not to the hold's ceiling.
            m_link->changeSettings([&](OpenClawLinkSettings &s) {
                s.queuedRunStartWait = std::chrono::seconds(1);
                s.queuedMessageCeiling = std::chrono::seconds(3);
            });
            m_gateway->chatScripts = {
                Script::queuedRunStartsFirst(QStringLiteral("Answer to m0"), QStringLiteral("run-2"))};
            ChatOutcome m0;
            chat(m0, QStringLiteral("m0"));
            QTRY_VERIFY(m0.done);
            QCOMPARE(m0.error ? m0.error->description() : QString(), OpenClawChatRun::busyMessage());
        } else if (before == QLatin1String("slow store")) {
            // Longer than the link's own wait after a run's end: only the gateway's word frees it.
            m_gateway->busyAfterEndMs = 1000;
        } else {
            if (before == QLatin1String("own command")) {
                m_gateway->chatScripts = {command};
                ChatOutcome status;
                chat(status, QStringLiteral("/status"));
                QTRY_VERIFY(status.done);
                QCOMPARE(status.answer.value_or(QString()), QStringLiteral("Status: idle"));
            } else {
                m_gateway->playRun(QStringLiteral("key-status"), session, command.steps);
            }
            // A run under way: what the bridge sends now would be queued.
            m_gateway->playRun(
                QStringLiteral("key-other"), session,
                {Step::lifecycle(QStringLiteral("start")), Step::agentText(QStringLiteral("Other")),
                 Step::lifecycle(QStringLiteral("end"), 300), Step::chatFinal(QStringLiteral("Other"))});
            QTRY_VERIFY(log.contains(QStringLiteral("preview=Other")));
        }
        QStringList outcomes;
        for (const QString &message : {QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")}) {
            m_gateway->chatScripts = {Script::growingReply({QStringLiteral("Answer to ") + message})};
            ChatOutcome result;
            chat(result, message);
            QTRY_VERIFY_WITH_TIMEOUT(result.done, 10000);
            outcomes << (result.answer ? *result.answer
                                       : QStringLiteral("error: ") + result.error->description());
        }
        QCOMPARE(outcomes, (QStringList{"Answer to m1", "Answer to m2", "Answer to m3"}));
    }

    // The gateway's own watchdog gives a silent model 120 s before it retries the turn: a running
    // answer's bound must outlast it, so that the retry's events find the request still waiting.
    // A held message hears within five minutes however busy its session stays, and the wait after a
    // run's end stays below the gateway's queue debounce (1 s), within which it runs a message at once.
    void boundsFitTheGateway()
    {
        using namespace std::chrono_literals;
        const OpenClawLinkSettings defaults;
        QVERIFY(defaults.chatRequestTimeout >= 150s);
        QVERIFY(defaults.queuedMessageCeiling > defaults.chatRequestTimeout);
        QVERIFY(defaults.queuedMessageCeiling <= 5min);
        QVERIFY(defaults.sessionSettleDelay < 1s);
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

private:
    void useQueuingGateway()
    {
        m_gateway->queueWhileBusy = true;
        m_gateway->busyAfterEndMs = 100;
        m_link->changeSettings(
            [&](OpenClawLinkSettings &s) { s.sessionSettleDelay = std::chrono::milliseconds(250); });
    }
};

QTEST_GUILESS_MAIN(TestOpenClawChatRequests)
#include "tst_openclawchatrequests.moc"
