#include "openclaw/OpenClawChatRun.h"
#include "openclaw/OpenClawSessionQueue.h"

#include <QJsonObject>
#include <QTest>

// Sequences of gateway events as the link sees them on one operator connection, where every run's
// events arrive: other clients' chats, heartbeat runs, the recovery of an interrupted turn. Each
// request must get exactly one end, and only pieces of its own answer.

namespace {

const QString mine = QStringLiteral("agent:mobile:main");

// One line of a replayed sequence. Sequences start as after a gateway restart: nothing queued.
struct Line
{
    enum Kind { Send, Ack, Event, Drop, SignIn };
    Kind kind = Event;
    QString request; // Send, Ack, Drop: the request's name (its idempotency key is "key-<name>")
    QString runId;   // Ack
    QString event;
    QJsonObject payload;
};

Line send(const QString &request)
{
    return {Line::Send, request, {}, {}, {}};
}

Line ack(const QString &request, const QString &runId)
{
    return {Line::Ack, request, runId, {}, {}};
}

// The link signs in again after a drop: what was queued meanwhile is unknown.
Line signIn()
{
    return {Line::SignIn, {}, {}, {}, {}};
}

// The link ends the request itself (disconnect, time-out).
Line drop(const QString &request)
{
    return {Line::Drop, request, {}, {}, {}};
}

QJsonObject ids(const QString &runId, const QString &sessionKey)
{
    QJsonObject payload;
    if (!runId.isEmpty())
        payload.insert(QStringLiteral("runId"), runId);
    if (!sessionKey.isEmpty())
        payload.insert(QStringLiteral("sessionKey"), sessionKey);
    return payload;
}

Line text(const QString &runId, const QString &value, const QString &sessionKey = mine)
{
    QJsonObject payload = ids(runId, sessionKey);
    payload.insert(QStringLiteral("stream"), QStringLiteral("assistant"));
    payload.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("text"), value}});
    return {Line::Event, {}, {}, QStringLiteral("agent"), payload};
}

Line lifecycle(const QString &runId, const QString &phase, const QString &sessionKey = mine)
{
    QJsonObject payload = ids(runId, sessionKey);
    payload.insert(QStringLiteral("stream"), QStringLiteral("lifecycle"));
    payload.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("phase"), phase}});
    return {Line::Event, {}, {}, QStringLiteral("agent"), payload};
}

// A "chat" final; without text it is what a busy session answers for a queued message.
Line final(const QString &runId, const QString &value = {}, const QString &sessionKey = mine)
{
    QJsonObject payload = ids(runId, sessionKey);
    payload.insert(QStringLiteral("state"), QStringLiteral("final"));
    if (!value.isEmpty())
        payload.insert(QStringLiteral("message"),
                       QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                   {QStringLiteral("content"), value}});
    return {Line::Event, {}, {}, QStringLiteral("chat"), payload};
}

// A whole run: start, growing texts, end, final.
QList<Line> run(const QString &runId, const QStringList &texts, const QString &sessionKey = mine)
{
    QList<Line> lines{lifecycle(runId, QStringLiteral("start"), sessionKey)};
    for (const QString &value : texts)
        lines.append(text(runId, value, sessionKey));
    lines.append(lifecycle(runId, QStringLiteral("end"), sessionKey));
    lines.append(final(runId, texts.isEmpty() ? QString() : texts.last(), sessionKey));
    return lines;
}

// What one request received.
struct Received
{
    QStringList deltas;
    QStringList ends; // "answer: …" or "error: …"
    bool continuous = true;
    QString accumulated;
};

// Plays the lines as the link would: one chat run per request, every run id the link saw (or an
// ended request owned) passed to the next request as seen before, every event shown to the
// sessions' queue after the request.
QMap<QString, Received> replay(const QList<Line> &lines)
{
    QMap<QString, Received> received;
    QSet<QString> known;
    OpenClawSessionQueue queue;
    queue.reset(true);
    std::unique_ptr<OpenClawChatRun> current;
    QString currentName;
    const auto retire = [&]() {
        if (current)
            known.unite(current->ownRuns());
        current.reset();
    };
    for (const Line &line : lines) {
        switch (line.kind) {
        case Line::Send:
            retire();
            currentName = line.request;
            queue.markOwn(QStringLiteral("key-") + line.request);
            current =
                std::make_unique<OpenClawChatRun>(QStringLiteral("key-") + line.request, mine, known, &queue);
            received[currentName];
            break;
        case Line::Ack:
            if (current && currentName == line.request)
                current->acknowledged(line.runId);
            break;
        case Line::SignIn:
            queue.reset(false);
            break;
        case Line::Drop:
            if (current && currentName == line.request) {
                received[currentName].ends.append(QStringLiteral("error: dropped"));
                retire();
            }
            break;
        case Line::Event:
            if (current && !current->hasEnded()) {
                const OpenClawChatRun::Output output = current->feed(line.event, line.payload);
                Received &mineReceived = received[currentName];
                if (output.chunk) {
                    mineReceived.deltas.append(output.chunk->delta);
                    mineReceived.continuous =
                        mineReceived.continuous &&
                        output.chunk->accumulated == mineReceived.accumulated + output.chunk->delta;
                    mineReceived.accumulated = output.chunk->accumulated;
                }
                if (output.end) {
                    mineReceived.ends.append(
                        output.end->isOk() ? QStringLiteral("answer: ") + output.end->value()
                                           : QStringLiteral("error: ") + output.end->error().description());
                    retire();
                }
            }
            queue.observe(line.event, line.payload);
            const QString runId = line.payload.value(QStringLiteral("runId")).toString();
            if (!runId.isEmpty())
                known.insert(runId);
            break;
        }
    }
    return received;
}

} // namespace

Q_DECLARE_METATYPE(QList<Line>)

class TestOpenClawChatRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void replayedSequences_data()
    {
        QTest::addColumn<QList<Line>>("lines");
        QTest::addColumn<QStringList>("deltas"); // of request "m1"
        QTest::addColumn<QString>("end");        // of request "m1"

        // Another client's chat on the same session streams across the send; the app's message
        // is queued and answered in a run that starts after its empty final.
        QList<Line> acrossTheSend{lifecycle("other", "start"), text("other", "Answer for MSG#other")};
        acrossTheSend << send("m1") << ack("m1", "key-m1") << final("key-m1")
                      << text("other", "Answer for MSG#other: all of it") << lifecycle("other", "end")
                      << final("other", "Answer for MSG#other: all of it")
                      << run("m1-answer", {"Answer for MSG#m1", "Answer for MSG#m1: mine"});
        QTest::newRow("another client's run across the send")
            << acrossTheSend << QStringList{"Answer for MSG#m1", ": mine"}
            << "answer: Answer for MSG#m1: mine";

        // The other client's run starts after the send but before the app's empty final: it began
        // before the app's message was queued, so it cannot be its answer.
        QList<Line> beforeTheFinal{send("m1"), ack("m1", "key-m1"), lifecycle("other", "start"),
                                   final("key-m1"), text("other", "Answer for MSG#other")};
        beforeTheFinal << lifecycle("other", "end") << final("other", "Answer for MSG#other")
                       << run("m1-answer", {"Answer for MSG#m1"});
        QTest::newRow("a run that starts before the empty final")
            << beforeTheFinal << QStringList{"Answer for MSG#m1"} << "answer: Answer for MSG#m1";

        // Its late events lack the session key: still not ours, and ours is still found.
        QList<Line> lateWithoutSession{lifecycle("other", "start"), text("other", "Answer for MSG#other")};
        lateWithoutSession << send("m1") << final("key-m1") << text("other", "Answer for MSG#other!", "")
                           << lifecycle("other", "end", "") << final("other", "Answer for MSG#other!", "")
                           << lifecycle("m1-answer", "start") << text("m1-answer", "Mine")
                           << lifecycle("m1-answer", "end", "") << final("m1-answer", "Mine", "");
        QTest::newRow("late events without session key")
            << lateWithoutSession << QStringList{"Mine"} << "answer: Mine";

        // A new run whose first event lacks the session key is not taken for the queued message.
        QList<Line> firstWithoutSession{send("m1"), final("key-m1"), lifecycle("stranger", "start", ""),
                                        text("stranger", "Not mine", "")};
        firstWithoutSession << run("m1-answer", {"Mine"});
        QTest::newRow("a new run without session key")
            << firstWithoutSession << QStringList{"Mine"} << "answer: Mine";

        // A heartbeat run on another session, starting right after the empty final.
        QList<Line> heartbeat{send("m1"), ack("m1", "run-m1"), final("run-m1")};
        heartbeat << run("heartbeat", {"HEARTBEAT_OK"}, "agent:main:main") << run("m1-answer", {"Hi"});
        QTest::newRow("heartbeat run on another session") << heartbeat << QStringList{"Hi"} << "answer: Hi";

        // A run already under way whose first event seen after the empty final is its end.
        QList<Line> endFirst{send("m1"), final("key-m1"), text("under-way", "", mine),
                             lifecycle("under-way", "end"), final("under-way", "Old answer")};
        endFirst << run("m1-answer", {"New answer"});
        QTest::newRow("a run seen first by its end")
            << endFirst << QStringList{"New answer"} << "answer: New answer";

        // The gateway retries inside the run and the text starts again with another sentence: the
        // app gets nothing more for it, and the end holds the final text.
        QList<Line> retry{send("m1"),
                          lifecycle("key-m1", "start"),
                          text("key-m1", "Answer for MSG#1: the quick"),
                          text("key-m1", "Answer"),
                          text("key-m1", "Answer for MSG#1: com"),
                          text("key-m1", "Answer for MSG#1: completely different sentence here."),
                          lifecycle("key-m1", "end"),
                          final("key-m1", "Answer for MSG#1: completely different sentence here.")};
        QTest::newRow("retry with another text")
            << retry << QStringList{"Answer for MSG#1: the quick"}
            << "answer: Answer for MSG#1: completely different sentence here.";

        // The retried text comes back to what was sent and passes it: the pieces go on from there.
        QList<Line> retryCatchesUp{send("m1"),
                                   text("key-m1", "Hello wor"),
                                   text("key-m1", "Hel"),
                                   text("key-m1", "Hello wo"),
                                   text("key-m1", "Hello world!"),
                                   lifecycle("key-m1", "end")};
        QTest::newRow("retry that passes the sent text")
            << retryCatchesUp << QStringList{"Hello wor", "ld!"} << "answer: Hello world!";

        // A retry that ends shorter than what was sent: the end still holds the final text.
        QList<Line> retryShorter{send("m1"), text("key-m1", "Hello there"), text("key-m1", "Hi"),
                                 lifecycle("key-m1", "end")};
        QTest::newRow("retry that ends shorter")
            << retryShorter << QStringList{"Hello there"} << "answer: Hi";
    }
    void replayedSequences()
    {
        QFETCH(QList<Line>, lines);
        QFETCH(QStringList, deltas);
        QFETCH(QString, end);
        const QMap<QString, Received> received = replay(lines);
        const Received &m1 = received.value(QStringLiteral("m1"));
        QCOMPARE(m1.deltas, deltas);
        QCOMPARE(m1.ends, QStringList{end});
        QVERIFY(m1.continuous);
    }

    // The gateway runs a session's queued messages in order, each in a follow-up run with a fresh
    // run id that names nothing of its message, and announces a run only after its set-up. Another
    // client's message queued ahead is answered first; the request lets that run go by. Where the
    // number of runs ahead cannot be known, the request fails rather than take a stranger's answer.
    void queuedBehindOthers_data()
    {
        QTest::addColumn<QList<Line>>("lines");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("deltas");
        QTest::addColumn<QString>("end");
        const QString untold = QStringLiteral("error: ") + OpenClawChatRun::untoldAnswerMessage();
        const QList<Line> otherUnderWay{lifecycle("o-run", "start"), text("o-run", "Answer for MSG#o1")};
        const QList<Line> otherEnds{text("o-run", "Answer for MSG#o1, all"), lifecycle("o-run", "end"),
                                    final("o-run", "Answer for MSG#o1, all")};

        // Seen twice of two on the real gateway: o3 queued 0.3 s before c1, run 23 s later.
        QList<Line> oneAhead = otherUnderWay;
        oneAhead << final("key-o3") << send("c1") << ack("c1", "key-c1") << final("key-c1") << otherEnds
                 << run("o3-run", {"Answer for MSG#o3"}) << run("c1-run", {"Answer for MSG#c1"});
        QTest::newRow("another client's message queued ahead")
            << oneAhead << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";

        // Another client's message that the gateway refused, and a command answered without a run,
        // are no follow-up runs: the one queued ahead still is.
        Line refused = final("key-x9");
        refused.payload.insert(QStringLiteral("state"), QStringLiteral("error"));
        QList<Line> noRuns = otherUnderWay;
        noRuns << final("key-o3") << refused << final("key-status", "Session: busy") << send("c1")
               << ack("c1", "key-c1") << final("key-c1") << otherEnds << run("o3-run", {"Answer for MSG#o3"})
               << run("c1-run", {"Answer for MSG#c1"});
        QTest::newRow("a refused message and a command's reply are no runs")
            << noRuns << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";

        // Its follow-up run was already announced at the send: nothing is left ahead.
        QList<Line> aheadAlreadyRunning{final("key-o3"), lifecycle("o3-run", "start")};
        aheadAlreadyRunning << send("c1") << ack("c1", "key-c1") << final("key-c1")
                            << text("o3-run", "Answer for MSG#o3") << lifecycle("o3-run", "end")
                            << final("o3-run", "Answer for MSG#o3") << run("c1-run", {"Answer for MSG#c1"});
        QTest::newRow("the one ahead already runs")
            << aheadAlreadyRunning << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";

        // Two ahead: the gateway may run them as one (one client's queued messages are collected).
        QList<Line> twoAhead = otherUnderWay;
        twoAhead << final("key-o3") << final("key-p4") << send("c1") << ack("c1", "key-c1") << final("key-c1")
                 << otherEnds << run("o3-run", {"Answer for MSG#o3"}) << run("p4-run", {"Answer for MSG#p4"})
                 << run("c1-run", {"Answer for MSG#c1"});
        QTest::newRow("queued behind two") << twoAhead << "c1" << QStringList() << untold;

        // The variant: the other client sends during the bridge's run, then the app asks again at
        // once and is queued behind it.
        QList<Line> variant{send("c1"),
                            ack("c1", "key-c1"),
                            lifecycle("key-c1", "start"),
                            text("key-c1", "Answer for MSG#c1"),
                            final("key-o5"),
                            lifecycle("key-c1", "end"),
                            final("key-c1", "Answer for MSG#c1")};
        variant << send("c2") << ack("c2", "key-c2") << final("key-c2")
                << run("o5-run", {"Answer for MSG#o5"}) << run("c2-run", {"Answer for MSG#c2"});
        QTest::newRow("variant: queued behind a message sent during our run")
            << variant << "c2" << QStringList{"Answer for MSG#c2"} << "answer: Answer for MSG#c2";

        // The same, but the session was idle for a moment and ran the app's message at once.
        QList<Line> variantRunAtOnce = variant.mid(0, 7);
        variantRunAtOnce << send("c2") << ack("c2", "key-c2") << lifecycle("key-c2", "start")
                         << text("key-c2", "Answer for MSG#c2") << lifecycle("o5-run", "start")
                         << text("o5-run", "Answer for MSG#o5") << lifecycle("key-c2", "end")
                         << final("key-c2", "Answer for MSG#c2");
        QTest::newRow("variant: run at once")
            << variantRunAtOnce << "c2" << QStringList{"Answer for MSG#c2"} << "answer: Answer for MSG#c2";

        // Signed in again after a drop: what the session queued meanwhile went unseen.
        QList<Line> afterDrop{signIn()};
        afterDrop << otherUnderWay << send("c1") << ack("c1", "key-c1") << final("key-c1") << otherEnds
                  << run("c1-run", {"Answer for MSG#c1"});
        QTest::newRow("queue not watched since the sign-in") << afterDrop << "c1" << QStringList() << untold;

        // Once one of ours ran at once the session is watched again.
        QList<Line> watchedAgain{signIn(), send("c0"), ack("c0", "key-c0")};
        watchedAgain << run("key-c0", {"Answer for MSG#c0"}) << otherUnderWay << final("key-o3") << send("c1")
                     << ack("c1", "key-c1") << final("key-c1") << otherEnds
                     << run("o3-run", {"Answer for MSG#o3"}) << run("c1-run", {"Answer for MSG#c1"});
        QTest::newRow("watched again after one of ours ran")
            << watchedAgain << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";

        // Our own earlier message still waits: the gateway may answer both in one run.
        QList<Line> ownAhead = otherUnderWay;
        ownAhead << send("c1") << ack("c1", "key-c1") << final("key-c1") << drop("c1") << send("c2")
                 << ack("c2", "key-c2") << final("key-c2") << otherEnds
                 << run("c1-run", {"Answer for MSG#c1 and MSG#c2"});
        QTest::newRow("our own timed-out message ahead") << ownAhead << "c2" << QStringList() << untold;
    }
    void queuedBehindOthers()
    {
        QFETCH(QList<Line>, lines);
        QFETCH(QString, request);
        QFETCH(QStringList, deltas);
        QFETCH(QString, end);
        const QMap<QString, Received> received = replay(lines);
        const Received &mine = received.value(request);
        QCOMPARE(mine.deltas, deltas);
        QCOMPARE(mine.ends, QStringList{end});
        QVERIFY(mine.continuous);
    }

    // After a kill the gateway restarts and, 5 s later, runs the interrupted turn again on the same
    // session; the app asks again. The recovered answer to the first message never reaches the second.
    void recoveryRunAfterRestart_data()
    {
        QTest::addColumn<QList<Line>>("lines");
        const QList<Line> killed{send("m1"), ack("m1", "run-m1"), lifecycle("run-m1", "start"),
                                 text("run-m1", "Answer for MSG#1, par"), drop("m1")};

        QList<Line> recoveredBeforeSend = killed;
        recoveredBeforeSend << lifecycle("recovery", "start") << text("recovery", "Answer for MSG#1, part")
                            << send("m2") << ack("m2", "run-m2") << final("run-m2")
                            << text("recovery", "Answer for MSG#1, partly recovered")
                            << lifecycle("recovery", "end")
                            << final("recovery", "Answer for MSG#1, partly recovered")
                            << run("m2-answer", {"Answer for MSG#2"});
        QTest::newRow("recovery under way at the send") << recoveredBeforeSend;

        QList<Line> recoveredAfterSend = killed;
        recoveredAfterSend << send("m2") << ack("m2", "run-m2") << lifecycle("recovery", "start")
                           << final("run-m2") << text("recovery", "Answer for MSG#1, recovered")
                           << lifecycle("recovery", "end") << final("recovery", "Answer for MSG#1, recovered")
                           << run("m2-answer", {"Answer for MSG#2"});
        QTest::newRow("recovery starts between send and empty final") << recoveredAfterSend;

        // The recovery runs under the killed request's own run id, after the empty final.
        QList<Line> recoveredUnderOldId = killed;
        recoveredUnderOldId << send("m2") << ack("m2", "run-m2") << final("run-m2")
                            << run("run-m1", {"Answer for MSG#1, recovered"})
                            << run("m2-answer", {"Answer for MSG#2"});
        QTest::newRow("recovery under the killed request's run id") << recoveredUnderOldId;
    }
    void recoveryRunAfterRestart()
    {
        QFETCH(QList<Line>, lines);
        const QMap<QString, Received> received = replay(lines);
        QCOMPARE(received.value("m1").ends, QStringList{"error: dropped"});
        QCOMPARE(received.value("m1").deltas, QStringList{"Answer for MSG#1, par"});
        QCOMPARE(received.value("m2").deltas, QStringList{"Answer for MSG#2"});
        QCOMPARE(received.value("m2").ends, QStringList{"answer: Answer for MSG#2"});
    }

    // The endings of one request's own run.
    void endings_data()
    {
        QTest::addColumn<QList<Line>>("lines");
        QTest::addColumn<QString>("end");
        QTest::newRow("final without agent text")
            << QList<Line>{send("m1"), final("key-m1", "From the message")} << "answer: From the message";
        QTest::newRow("streamed text wins over the final's")
            << QList<Line>{send("m1"), text("key-m1", "Streamed"), final("key-m1", "Other")}
            << "answer: Streamed";
        QTest::newRow("run ends without text") << QList<Line>{send("m1"), lifecycle("key-m1", "start"),
                                                              lifecycle("key-m1", "end"), final("key-m1")}
                                               << "error: OpenClaw returned an empty reply";
        QTest::newRow("followed run ends without text")
            << QList<Line>{send("m1"), final("key-m1"), lifecycle("next", "start"), lifecycle("next", "end"),
                           final("next")}
            << "error: OpenClaw returned an empty reply";
        Line error = final("key-m1");
        error.payload.insert(QStringLiteral("state"), QStringLiteral("error"));
        error.payload.insert(QStringLiteral("errorMessage"), QStringLiteral("model overloaded"));
        QTest::newRow("chat error") << QList<Line>{send("m1"), text("key-m1", "Par"), error}
                                    << "error: model overloaded";
        QTest::newRow("events after the end change nothing")
            << QList<Line>{send("m1"), text("key-m1", "Done"), lifecycle("key-m1", "end"),
                           text("key-m1", "Done!"), final("key-m1", "Done!")}
            << "answer: Done";
    }
    void endings()
    {
        QFETCH(QList<Line>, lines);
        QFETCH(QString, end);
        const QMap<QString, Received> received = replay(lines);
        QCOMPARE(received.value("m1").ends, QStringList{end});
        QVERIFY(received.value("m1").continuous);
    }
};

QTEST_GUILESS_MAIN(TestOpenClawChatRun)
#include "tst_openclawchatrun.moc"
