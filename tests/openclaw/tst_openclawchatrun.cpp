#include "openclaw/OpenClawChatRun.h"

#include <QJsonObject>
#include <QTest>

// Sequences of gateway events as the link sees them on one operator connection, where every run's
// events arrive: other clients' chats, heartbeat runs, the recovery of an interrupted turn. Each
// request must get exactly one end, and only pieces of a run under its own key.

namespace {

const QString mine = QStringLiteral("agent:mobile:main");

// One line of a replayed sequence.
struct Line
{
    enum Kind { Send, Ack, Event };
    Kind kind = Event;
    QString request; // Send, Ack: the request's name (its idempotency key is "key-<name>")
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

// Plays the lines as the link would: one chat run per request, each fed every event until it ends.
QMap<QString, Received> replay(const QList<Line> &lines)
{
    QMap<QString, Received> received;
    std::unique_ptr<OpenClawChatRun> current;
    QString currentName;
    for (const Line &line : lines) {
        if (line.kind == Line::Send) {
            currentName = line.request;
            current = std::make_unique<OpenClawChatRun>(QStringLiteral("key-") + line.request, mine);
            received[currentName];
            continue;
        }
        if (!current || current->hasEnded())
            continue;
        if (line.kind == Line::Ack) {
            if (currentName == line.request)
                current->acknowledged(line.runId);
            continue;
        }
        const OpenClawChatRun::Output output = current->feed({line.event, line.payload});
        Received &got = received[currentName];
        if (output.chunk) {
            got.deltas.append(output.chunk->delta);
            got.continuous =
                got.continuous && output.chunk->accumulated == got.accumulated + output.chunk->delta;
            got.accumulated = output.chunk->accumulated;
        }
        if (output.end)
            got.ends.append(output.end->isOk()
                                ? QStringLiteral("answer: ") + output.end->value()
                                : QStringLiteral("error: ") + output.end->error().description());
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
        const QString busy = QStringLiteral("error: ") + OpenClawChatRun::busyMessage();

        // Another client's run streams across the send, its late events without the session key;
        // the app's message runs at once under its key.
        QList<Line> acrossTheSend{lifecycle("other", "start"), text("other", "Answer for MSG#other")};
        acrossTheSend << send("m1") << ack("m1", "key-m1") << text("other", "Answer for MSG#other!", "")
                      << run("key-m1", {"Mine", "Mine: all"}) << lifecycle("other", "end", "")
                      << final("other", "Answer for MSG#other!", "");
        QTest::newRow("another client's run across the send")
            << acrossTheSend << QStringList{"Mine", ": all"} << "answer: Mine: all";

        // Events without a run id on the request's session, or on none, are its run's.
        QList<Line> withoutRunId{send("m1"), text("", "Hel"), text("", "Hello", ""),
                                 text("", "Not mine", "agent:main:main"), lifecycle("", "end")};
        QTest::newRow("events without a run id")
            << withoutRunId << QStringList{"Hel", "lo"} << "answer: Hello";

        // The session queued the message: the run that answers it later names nothing of it, and
        // another client's message with the same text may run first, announced only after the
        // empty final (as the gateway does 4-8 s after accepting it). Neither is taken.
        QList<Line> race{send("m1"), ack("m1", "key-m1"), final("key-m1")};
        race << run("other", {"Answer to nothing: #7"}) << run("queued-m1", {"Answer to yes: #8"});
        QTest::newRow("queued behind a message accepted first") << race << QStringList() << busy;
        QList<Line> startedBeforeFinal{send("m1"), lifecycle("other", "start"), final("key-m1"),
                                       text("other", "Answer to nothing"), lifecycle("other", "end")};
        QTest::newRow("queued, another run started before the empty final")
            << startedBeforeFinal << QStringList() << busy;
        // The recovery of a turn a restart interrupted, under the earlier request's run id.
        QList<Line> recovery{send("m0"), ack("m0", "run-m0"), text("run-m0", "Answer for m0, par"),
                             send("m1")};
        recovery << run("run-m0", {"Answer for m0, recovered"}) << run("recovery", {"Recovered"})
                 << run("key-m1", {"Answer for m1"});
        QTest::newRow("recovery runs of an earlier request")
            << recovery << QStringList{"Answer for m1"} << "answer: Answer for m1";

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
