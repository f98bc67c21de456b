#include "openclaw/OpenClawChatRun.h"
#include "openclaw/OpenClawSessionQueue.h"

#include <QJsonObject>
#include <QTest>

// Sequences of gateway events as the link sees them on one operator connection, where every run's
// events arrive: other clients' chats, heartbeat runs, the recovery of an interrupted turn. Each
// request must get exactly one end, and only pieces of its own answer: a queued message's answer
// only once the session's transcript ties it to that message.

namespace {

const QString mine = QStringLiteral("agent:mobile:main");

// One line of a replayed sequence.
struct Line
{
    enum Kind {
        Send,
        Ack,
        Event,
        Drop,
        Said,
        HistoryUnreadable,
        HistoryCut,
        HoldAnswer,
        OmitAnswer,
        Later,
        HistoryLimit,
        Tool,
        Quiet,
        Soon,
        SignedIn
    };
    Kind kind = Event;
    QString request; // Send, Ack, Drop: the request's name (its idempotency key is "key-<name>", its
                     // message "MSG#<name>"); Said: the user message a run answers
    QString runId;   // Ack
    QString event;
    QJsonObject payload;

    OpenClawRunEvent read() const { return {event, payload}; }
};

Line send(const QString &request)
{
    return {Line::Send, request, {}, {}, {}};
}

// Sends `message` as it is (its stored form may differ) for the request `request`.
Line sendMessage(const QString &request, const QString &message)
{
    return {Line::Send, request, message, {}, {}};
}

Line ack(const QString &request, const QString &runId)
{
    return {Line::Ack, request, runId, {}, {}};
}

// The link ends the request itself (disconnect, time-out).
Line drop(const QString &request)
{
    return {Line::Drop, request, {}, {}, {}};
}

// A run starts on a user message: the session's transcript shows it from now on.
Line said(const QString &message)
{
    return {Line::Said, message, {}, {}, {}};
}

// From now on "chat.history" is refused.
Line historyUnreadable()
{
    return {Line::HistoryUnreadable, {}, {}, {}, {}};
}

// From now on "chat.history" cuts texts longer than `length` characters short, as the gateway does.
Line historyCutAt(int length)
{
    return {Line::HistoryCut, QString::number(length), {}, {}, {}};
}

// The next answer goes into the transcript only after the next reading of the history (the
// gateway writes it just after the run's end).
Line holdAnswer()
{
    return {Line::HoldAnswer, {}, {}, {}, {}};
}

// The next answer is too large for the history: the gateway shows a placeholder in its place.
Line omitAnswer()
{
    return {Line::OmitAnswer, {}, {}, {}, {}};
}

// The short delay passes: a reading of the history asked for later happens now.
Line later()
{
    return {Line::Later, {}, {}, {}, {}};
}

// From now on "chat.history" gives the last `count` messages (four times as many when asked for
// a wider reading).
Line historyLimit(int count)
{
    return {Line::HistoryLimit, QString::number(count), {}, {}, {}};
}

// From now on each event comes within a second of the one before (the replay's events are far
// apart otherwise).
Line soon()
{
    return {Line::Soon, {}, {}, {}, {}};
}

// The session's quiet delay passes with no new event: as the link, the session's count forgets
// its queue when the last event fed to it left no run under way.
Line quiet()
{
    return {Line::Quiet, {}, {}, {}, {}};
}

// The link signs in again: what happened on the session while it was away was not seen.
Line signedIn()
{
    return {Line::SignedIn, {}, {}, {}, {}};
}

QJsonObject ids(const QString &runId, const QString &sessionKey);

// A tool call of the run: a "tool" event, and a tool result in the transcript.
Line tool(const QString &runId)
{
    QJsonObject payload = ids(runId, QStringLiteral("agent:mobile:main"));
    payload.insert(QStringLiteral("stream"), QStringLiteral("tool"));
    payload.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("phase"), QStringLiteral("result")}});
    return {Line::Tool, {}, runId, QStringLiteral("agent"), payload};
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

// A "chat" event of `state`, with the assistant's text so far when there is one.
Line chat(const QString &runId, const QString &state, const QString &value, const QString &sessionKey = mine)
{
    QJsonObject payload = ids(runId, sessionKey);
    payload.insert(QStringLiteral("state"), state);
    if (!value.isEmpty())
        payload.insert(QStringLiteral("message"),
                       QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                   {QStringLiteral("content"), value}});
    return {Line::Event, {}, {}, QStringLiteral("chat"), payload};
}

// A "chat" final; without text it is what a busy session answers for a queued message.
Line final(const QString &runId, const QString &value = {}, const QString &sessionKey = mine)
{
    return chat(runId, QStringLiteral("final"), value, sessionKey);
}

// A "chat" delta with the text so far: the run goes on.
Line delta(const QString &runId, const QString &value)
{
    return chat(runId, QStringLiteral("delta"), value);
}

// A "chat" error: the run failed.
Line failure(const QString &runId, const QString &message)
{
    Line line = chat(runId, QStringLiteral("error"), {});
    line.payload.insert(QStringLiteral("errorMessage"), message);
    return line;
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

// A run that answers a user message: the message goes into the transcript as the run starts.
QList<Line> answers(const QString &runId, const QString &message, const QStringList &texts)
{
    return QList<Line>{said(message)} + run(runId, texts);
}

// Several queued messages answered in one run, under the heading the gateway gives them.
QList<Line> collected(const QString &runId, const QStringList &messages, const QString &answer)
{
    QString heading = QStringLiteral("[Queued messages while agent was busy]");
    for (qsizetype i = 0; i < messages.size(); ++i)
        heading += QStringLiteral("\n\n---\nQueued #%1 (from someone)\n%2").arg(i + 1).arg(messages.at(i));
    return answers(runId, heading, {answer});
}

// What one request received.
struct Received
{
    QStringList deltas;
    QStringList ends; // "answer: …" or "error: …"
    bool continuous = true;
    QString accumulated;
};

// The session's transcript as the gateway keeps it: a run's user message when it starts, its answer
// when it ends (before its "chat" final).
struct Transcript
{
    QJsonArray messages;
    int cutAt = 0;     // 0: texts are given whole
    int limit = 0;     // 0: all messages
    bool hold = false; // the next answer waits for a reading
    bool omit = false; // the next answer is shown as a placeholder
    QJsonArray held;
    QHash<QString, QString> texts; // by run id, until the answer is written
    QSet<QString> answered;

    void add(const QString &role, const QString &value)
    {
        messages.append(QJsonObject{{QStringLiteral("role"), role},
                                    {QStringLiteral("content"),
                                     QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                            {QStringLiteral("text"), value}}}}});
    }
    QJsonArray read(bool wider)
    {
        QJsonArray shown = messages;
        if (limit > 0) {
            const qsizetype count = wider ? 4 * limit : limit;
            while (shown.size() > count)
                shown.removeFirst();
        }
        for (const QJsonValue &value : std::as_const(held))
            messages.append(value);
        held = {};
        if (cutAt == 0)
            return shown;
        QJsonArray cut;
        for (const QJsonValue &value : std::as_const(shown)) {
            QJsonObject message = value.toObject();
            const QString whole = message.value(QStringLiteral("content"))
                                      .toArray()
                                      .first()
                                      .toObject()
                                      .value(QStringLiteral("text"))
                                      .toString();
            if (whole.size() > cutAt)
                message.insert(QStringLiteral("content"),
                               whole.left(cutAt) + QStringLiteral("\n...(truncated)..."));
            cut.append(message);
        }
        return cut;
    }
    void observe(const Line &line)
    {
        if (line.payload.value(QStringLiteral("sessionKey")).toString() == QLatin1String("agent:main:main"))
            return;
        const QString runId = line.payload.value(QStringLiteral("runId")).toString();
        const QJsonObject data = line.payload.value(QStringLiteral("data")).toObject();
        if (line.payload.value(QStringLiteral("stream")).toString() == QLatin1String("assistant") &&
            !data.value(QStringLiteral("text")).toString().isEmpty()) {
            texts.insert(runId, data.value(QStringLiteral("text")).toString());
            return;
        }
        QString answer;
        if (data.value(QStringLiteral("phase")).toString() == QLatin1String("end"))
            answer = texts.value(runId);
        else if (line.payload.value(QStringLiteral("state")).toString() == QLatin1String("final"))
            answer = line.payload.value(QStringLiteral("message"))
                         .toObject()
                         .value(QStringLiteral("content"))
                         .toString();
        if (!answer.isEmpty() && !answered.contains(runId)) {
            answered.insert(runId);
            add(QStringLiteral("assistant"),
                omit ? QStringLiteral("[chat.history omitted: message too large]") : answer);
            omit = false;
            if (hold) {
                held.append(messages.last());
                messages.removeLast();
                hold = false;
            }
        }
    }
};

// Plays the lines as the link would: one chat run per request, every run id the link saw (or an
// ended request owned) passed to the next request as seen before, with the messages the session
// had queued then, the session's history read at once whenever a request asks for it.
QMap<QString, Received> replay(const QList<Line> &lines)
{
    QMap<QString, Received> received;
    QSet<QString> known;
    OpenClawSessionQueue sessionQueue;
    sessionQueue.followOnWindow = {};
    Transcript transcript;
    bool historyReadable = true;
    std::unique_ptr<OpenClawChatRun> current;
    QString currentName;
    std::optional<bool> readLater; // a reading asked for later: wider or not
    bool endedLastRun = false;     // the last event fed to the session's count left no run under way
    const auto retire = [&]() {
        if (current)
            known.unite(current->ownRuns());
        if (current && !received[currentName].ends.isEmpty() &&
            received[currentName].ends.last().startsWith(QLatin1String("answer: ")))
            sessionQueue.settled(mine, current->idempotencyKey(), current->ownRuns());
        current.reset();
    };
    const auto apply = [&](OpenClawChatRun::Output output) {
        while (current) {
            Received &mineReceived = received[currentName];
            if (output.chunk) {
                mineReceived.deltas.append(output.chunk->delta);
                mineReceived.continuous =
                    mineReceived.continuous &&
                    output.chunk->accumulated == mineReceived.accumulated + output.chunk->delta;
                mineReceived.accumulated = output.chunk->accumulated;
            }
            if (output.end) {
                mineReceived.ends.append(output.end->isOk()
                                             ? QStringLiteral("answer: ") + output.end->value()
                                             : QStringLiteral("error: ") + output.end->error().description());
                retire();
                return;
            }
            if (output.readHistoryLater)
                readLater = output.widerHistory;
            if (!output.readHistory)
                return;
            output = current->historyRead(historyReadable ? std::optional<QJsonArray>(transcript.read(false))
                                                          : std::nullopt);
        }
    };
    for (const Line &line : lines) {
        switch (line.kind) {
        case Line::Send:
            retire();
            currentName = line.request;
            current = std::make_unique<OpenClawChatRun>(
                QStringLiteral("key-") + line.request, mine,
                line.runId.isEmpty() ? QStringLiteral("MSG#") + line.request : line.runId, known,
                sessionQueue.queued(mine));
            readLater.reset();
            received[currentName];
            break;
        case Line::Ack:
            if (current && currentName == line.request)
                current->acknowledged(line.runId);
            break;
        case Line::Drop:
            if (current && currentName == line.request) {
                received[currentName].ends.append(QStringLiteral("error: dropped"));
                retire();
            }
            break;
        case Line::Said:
            transcript.add(QStringLiteral("user"), line.request);
            break;
        case Line::HistoryUnreadable:
            historyReadable = false;
            break;
        case Line::HistoryCut:
            transcript.cutAt = line.request.toInt();
            break;
        case Line::HistoryLimit:
            transcript.limit = line.request.toInt();
            break;
        case Line::HoldAnswer:
            transcript.hold = true;
            break;
        case Line::OmitAnswer:
            transcript.omit = true;
            break;
        case Line::Later:
            if (current && readLater) {
                const bool wider = *readLater;
                readLater.reset();
                apply(current->historyRead(historyReadable ? std::optional<QJsonArray>(transcript.read(wider))
                                                           : std::nullopt));
            }
            break;
        case Line::Soon:
            sessionQueue.followOnWindow = std::chrono::minutes(1);
            break;
        case Line::Quiet:
            if (endedLastRun) {
                sessionQueue.quiet(mine);
                if (current && !sessionQueue.queued(mine))
                    current->queueCountLost();
            }
            break;
        case Line::SignedIn:
            sessionQueue.clear();
            break;
        case Line::Tool:
            transcript.add(QStringLiteral("toolResult"), QStringLiteral("tool output"));
            endedLastRun = sessionQueue.feed(line.read());
            if (current && !current->hasEnded())
                apply(current->feed(line.read()));
            known.insert(line.runId);
            break;
        case Line::Event: {
            transcript.observe(line);
            endedLastRun = sessionQueue.feed(line.read());
            if (current && !current->hasEnded())
                apply(current->feed(line.read()));
            const QString runId = line.payload.value(QStringLiteral("runId")).toString();
            if (!runId.isEmpty())
                known.insert(runId);
            break;
        }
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
        // is queued and answered in a run that starts after its empty final. Its answer is handed
        // over whole, once the transcript shows it follows the app's message.
        QList<Line> acrossTheSend{said("MSG#other"), lifecycle("other", "start"),
                                  text("other", "Answer for MSG#other")};
        acrossTheSend << send("m1") << ack("m1", "key-m1") << final("key-m1")
                      << text("other", "Answer for MSG#other: all of it") << lifecycle("other", "end")
                      << final("other", "Answer for MSG#other: all of it")
                      << answers("m1-answer", "MSG#m1", {"Answer for MSG#m1", "Answer for MSG#m1: mine"});
        QTest::newRow("another client's run across the send")
            << acrossTheSend << QStringList{"Answer for MSG#m1: mine"} << "answer: Answer for MSG#m1: mine";

        // The other client's run starts after the send but before the app's empty final: it began
        // before the app's message was queued, so it cannot be its answer.
        QList<Line> beforeTheFinal{send("m1"),        ack("m1", "key-m1"),
                                   said("MSG#other"), lifecycle("other", "start"),
                                   final("key-m1"),   text("other", "Answer for MSG#other")};
        beforeTheFinal << lifecycle("other", "end") << final("other", "Answer for MSG#other")
                       << answers("m1-answer", "MSG#m1", {"Answer for MSG#m1"});
        QTest::newRow("a run that starts before the empty final")
            << beforeTheFinal << QStringList{"Answer for MSG#m1"} << "answer: Answer for MSG#m1";

        // Its late events lack the session key: still not ours, and ours is still found.
        QList<Line> lateWithoutSession{lifecycle("other", "start"), text("other", "Answer for MSG#other")};
        lateWithoutSession << send("m1") << final("key-m1") << text("other", "Answer for MSG#other!", "")
                           << lifecycle("other", "end", "") << final("other", "Answer for MSG#other!", "")
                           << said("MSG#m1") << lifecycle("m1-answer", "start") << text("m1-answer", "Mine")
                           << lifecycle("m1-answer", "end", "") << final("m1-answer", "Mine", "");
        QTest::newRow("late events without session key")
            << lateWithoutSession << QStringList{"Mine"} << "answer: Mine";

        // A new run whose first event lacks the session key is not taken for the queued message.
        QList<Line> firstWithoutSession{send("m1"), final("key-m1"), lifecycle("stranger", "start", ""),
                                        text("stranger", "Not mine", "")};
        firstWithoutSession << answers("m1-answer", "MSG#m1", {"Mine"});
        QTest::newRow("a new run without session key")
            << firstWithoutSession << QStringList{"Mine"} << "answer: Mine";

        // A heartbeat run on another session, and one on this session that its transcript does not
        // show (the gateway hides heartbeats from it), starting right after the empty final: read
        // twice, then let go.
        QList<Line> heartbeat{send("m1"), ack("m1", "run-m1"), final("run-m1")};
        heartbeat << run("heartbeat", {"HEARTBEAT_OK"}, "agent:main:main")
                  << run("heartbeat-here", {"HEARTBEAT_OK"}) << later()
                  << answers("m1-answer", "MSG#m1", {"Hi"});
        QTest::newRow("heartbeat runs") << heartbeat << QStringList{"Hi"} << "answer: Hi";

        // A run already under way whose first event seen after the empty final is its end.
        QList<Line> endFirst{send("m1"), final("key-m1"), text("under-way", "", mine),
                             lifecycle("under-way", "end"), final("under-way", "Old answer")};
        endFirst << answers("m1-answer", "MSG#m1", {"New answer"});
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

    // The gateway answers a session's queued messages later, each in a follow-up run with a fresh
    // run id that names nothing of its message; other clients' messages may run first, at once
    // under their own keys, or be answered together in one run. Only the run whose user turn in
    // the transcript is the request's own message answers it; one that answers it together with
    // other messages, or a transcript that cannot be read, gives the busy error.
    void queuedBehindOthers_data()
    {
        QTest::addColumn<QList<Line>>("lines");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("deltas");
        QTest::addColumn<QString>("end");
        const QString busy = QStringLiteral("error: ") + OpenClawChatRun::busyMessage();
        const QList<Line> otherUnderWay{said("MSG#o1"), lifecycle("o-run", "start"),
                                        text("o-run", "Answer for MSG#o1")};
        const QList<Line> otherEnds{text("o-run", "Answer for MSG#o1, all"), lifecycle("o-run", "end"),
                                    final("o-run", "Answer for MSG#o1, all")};

        // Seen twice of two on the real gateway: o3 queued 0.3 s before c1, run 23 s later.
        QList<Line> oneAhead = otherUnderWay;
        oneAhead << final("key-o3") << send("c1") << ack("c1", "key-c1") << final("key-c1") << otherEnds
                 << answers("o3-run", "MSG#o3", {"Answer for MSG#o3"})
                 << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"});
        QTest::newRow("another client's message queued ahead")
            << oneAhead << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";

        // Two ahead, each in a run of its own.
        QList<Line> twoAhead = otherUnderWay;
        twoAhead << final("key-o3") << final("key-p4") << send("c1") << ack("c1", "key-c1") << final("key-c1")
                 << otherEnds << answers("o3-run", "MSG#o3", {"Answer for MSG#o3"})
                 << answers("p4-run", "MSG#p4", {"Answer for MSG#p4"})
                 << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"});
        QTest::newRow("queued behind two")
            << twoAhead << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";

        // Seen on the real gateway: c3 is queued behind nothing while o2's run closes; o4, sent just
        // after, runs at once under its sender's own key, before c3's follow-up run.
        QList<Line> otherAtOnce{said("MSG#o2"), lifecycle("key-o2", "start"),
                                text("key-o2", "Answer for MSG#o2")};
        otherAtOnce << send("c3") << ack("c3", "key-c3") << lifecycle("key-o2", "end")
                    << final("key-o2", "Answer for MSG#o2") << final("key-c3")
                    << answers("key-o4", "MSG#o4", {"Answer for MSG#o4"})
                    << answers("c3-run", "MSG#c3", {"Answer for MSG#c3"});
        QTest::newRow("another client's message runs at once while ours waits")
            << otherAtOnce << "c3" << QStringList{"Answer for MSG#c3"} << "answer: Answer for MSG#c3";

        // Replayed from the real gateway's "collect" queue mode: two other clients' messages are
        // answered in one run; c1 then runs at once; c2, asked again at once, is queued behind
        // nothing, and o5 runs at once just after c2's answer.
        QList<Line> afterCollected{send("c0"), ack("c0", "key-c0")};
        afterCollected << said("MSG#c0") << run("key-c0", {"Answer for MSG#c0"}) << otherUnderWay
                       << final("key-o3") << final("key-o4") << otherEnds
                       << collected("collected", {"MSG#o3", "MSG#o4"}, "Answer for MSG#o3 and MSG#o4")
                       << send("c1") << ack("c1", "key-c1") << said("MSG#c1")
                       << run("key-c1", {"Answer for MSG#c1"}) << send("c2") << ack("c2", "key-c2")
                       << final("key-c2") << answers("c2-run", "MSG#c2", {"Answer for MSG#c2"})
                       << answers("key-o5", "MSG#o5", {"Answer for MSG#o5"});
        QTest::newRow("after one run for several queued messages")
            << afterCollected << "c2" << QStringList{"Answer for MSG#c2"} << "answer: Answer for MSG#c2";

        // The app's message is answered in one run together with another client's.
        QList<Line> collectedWithOurs = otherUnderWay;
        collectedWithOurs << final("key-o3") << send("c1") << ack("c1", "key-c1") << final("key-c1")
                          << otherEnds
                          << collected("collected", {"MSG#o3", "MSG#c1"}, "Answer for MSG#o3 and MSG#c1");
        QTest::newRow("answered together with another client's message")
            << collectedWithOurs << "c1" << QStringList() << busy;

        // The variant: the other client sends during the bridge's run, then the app asks again at
        // once and is queued behind it.
        QList<Line> variant{send("c1"),
                            ack("c1", "key-c1"),
                            said("MSG#c1"),
                            lifecycle("key-c1", "start"),
                            text("key-c1", "Answer for MSG#c1"),
                            final("key-o5"),
                            lifecycle("key-c1", "end"),
                            final("key-c1", "Answer for MSG#c1")};
        variant << send("c2") << ack("c2", "key-c2") << final("key-c2")
                << answers("o5-run", "MSG#o5", {"Answer for MSG#o5"})
                << answers("c2-run", "MSG#c2", {"Answer for MSG#c2"});
        QTest::newRow("variant: queued behind a message sent during our run")
            << variant << "c2" << QStringList{"Answer for MSG#c2"} << "answer: Answer for MSG#c2";

        // The same, but the session was idle for a moment and ran the app's message at once.
        QList<Line> variantRunAtOnce = variant.mid(0, 8);
        variantRunAtOnce << send("c2") << ack("c2", "key-c2") << lifecycle("key-c2", "start")
                         << text("key-c2", "Answer for MSG#c2") << lifecycle("o5-run", "start")
                         << text("o5-run", "Answer for MSG#o5") << lifecycle("key-c2", "end")
                         << final("key-c2", "Answer for MSG#c2");
        QTest::newRow("variant: run at once")
            << variantRunAtOnce << "c2" << QStringList{"Answer for MSG#c2"} << "answer: Answer for MSG#c2";

        // Our own earlier message, given up, is answered first: not taken for the later one.
        QList<Line> ownAhead = otherUnderWay;
        ownAhead << send("c1") << ack("c1", "key-c1") << final("key-c1") << drop("c1") << send("c2")
                 << ack("c2", "key-c2") << final("key-c2") << otherEnds
                 << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"})
                 << answers("c2-run", "MSG#c2", {"Answer for MSG#c2"});
        QTest::newRow("our own given-up message ahead")
            << ownAhead << "c2" << QStringList{"Answer for MSG#c2"} << "answer: Answer for MSG#c2";

        // A long answer comes cut short in the history: its start still ties it.
        QList<Line> longAnswer = otherUnderWay;
        longAnswer << historyCutAt(12) << send("c1") << ack("c1", "key-c1") << final("key-c1") << otherEnds
                   << answers("o3-run", "MSG#o3", {"Answer for MSG#o3, at length"})
                   << answers("c1-run", "MSG#c1", {"Answer for MSG#c1, at length"});
        QTest::newRow("answers cut short in the history")
            << longAnswer << "c1" << QStringList{"Answer for MSG#c1, at length"}
            << "answer: Answer for MSG#c1, at length";

        // Queued behind nothing (another run has just ended): the gateway starts the run that
        // answers the message before it sends the message's empty final (seen 44 and 70 ms before).
        QList<Line> earlyRun{send("c1"),
                             ack("c1", "key-c1"),
                             said("MSG#c1"),
                             lifecycle("c1-run", "start"),
                             final("key-c1"),
                             text("c1-run", "Answer for MSG#c1"),
                             lifecycle("c1-run", "end"),
                             final("c1-run", "Answer for MSG#c1")};
        QTest::newRow("the run that answers it starts before the empty final")
            << earlyRun << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";
        QList<Line> earlyRunEnded{send("c1"), ack("c1", "key-c1")};
        earlyRunEnded << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"}) << final("key-c1");
        QTest::newRow("the run that answers it ends before the empty final")
            << earlyRunEnded << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";
        // Another client's run starts just before the empty final, then the app's own.
        QList<Line> earlyOther{send("c1"),
                               ack("c1", "key-c1"),
                               said("MSG#o2"),
                               lifecycle("key-o2", "start"),
                               final("key-c1"),
                               text("key-o2", "Answer for MSG#o2"),
                               lifecycle("key-o2", "end"),
                               final("key-o2", "Answer for MSG#o2")};
        earlyOther << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"});
        QTest::newRow("another client's run starts before the empty final")
            << earlyOther << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";

        // The gateway stores the message NFC-normalised and without control characters other than
        // tab, LF and CR; its history shows it so.
        QList<Line> stored = otherUnderWay;
        stored << sendMessage("c1", QStringLiteral("caf\u0065\u0301\u0007 au lait\x1b[0m\r\n\tbitte\x7f"))
               << ack("c1", "key-c1") << final("key-c1") << otherEnds
               << answers("c1-run", QStringLiteral("caf\u00e9 au lait[0m\n bitte"), {"Answer for the café"});
        QTest::newRow("the message as the gateway stores it")
            << stored << "c1" << QStringList{"Answer for the café"} << "answer: Answer for the café";

        // The transcript gets the answer just after the run's end: the history is read once more.
        QList<Line> lateTranscript = otherUnderWay;
        lateTranscript << send("c1") << ack("c1", "key-c1") << final("key-c1") << otherEnds << holdAnswer()
                       << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"}) << later();
        QTest::newRow("the answer reaches the transcript late")
            << lateTranscript << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";
        // Tool calls push the user turn beyond the history's limit: the second reading is wider.
        QList<Line> manyTools{historyLimit(3),
                              send("c1"),
                              ack("c1", "key-c1"),
                              final("key-c1"),
                              said("MSG#c1"),
                              lifecycle("c1-run", "start"),
                              tool("c1-run"),
                              tool("c1-run"),
                              tool("c1-run"),
                              text("c1-run", "Answer for MSG#c1"),
                              lifecycle("c1-run", "end"),
                              final("c1-run", "Answer for MSG#c1"),
                              later()};
        QTest::newRow("tool calls push the user turn out of the history")
            << manyTools << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";
        // Still not shown after the second reading (the gateway put a placeholder in its place):
        // the run is let go, and the next one is taken.
        QList<Line> neverShown = otherUnderWay;
        neverShown << send("c1") << ack("c1", "key-c1") << final("key-c1") << otherEnds << omitAnswer()
                   << answers("big", "MSG#o3", {"A very large answer"}) << later()
                   << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"});
        QTest::newRow("a run the history never shows")
            << neverShown << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";

        // Other clients' messages answered together, one of which contains the app's text: each
        // message of the collected turn is compared whole.
        QList<Line> collectedOthers = otherUnderWay;
        collectedOthers << final("key-o3") << final("key-o4") << send("c1") << ack("c1", "key-c1")
                        << final("key-c1") << otherEnds
                        << collected("collected", {"MSG#c10", "ok, MSG#c1 is mine"}, "Answer for both")
                        << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"});
        QTest::newRow("a collected turn of other messages containing the app's text")
            << collectedOthers << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";

        // Only an assistant message is the run's answer: a later user turn with the same text as
        // another client's answer does not tie that answer to the app's message before it.
        QList<Line> userTurnLikeAnAnswer{send("c1"), ack("c1", "key-c1"), final("key-c1"), holdAnswer()};
        userTurnLikeAnAnswer << answers("o2-run", "MSG#o2", {"Answer for MSG#o2"})
                             << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"})
                             << said("Answer for MSG#o2") << later();
        QTest::newRow("a user turn with another run's answer as its text")
            << userTurnLikeAnAnswer << "c1" << QStringList{"Answer for MSG#c1"}
            << "answer: Answer for MSG#c1";

        // Two clients queue the same text: the queue's order tells their runs apart, whenever the
        // other's empty final came (before the send, or between the send and ours).
        const QString yes = QStringLiteral("yes");
        QList<Line> sameTextAhead = otherUnderWay;
        sameTextAhead << final("key-o3") << sendMessage("c1", yes) << ack("c1", "key-c1") << final("key-c1")
                      << otherEnds << answers("o3-run", yes, {"The stranger's answer"})
                      << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("the same text queued ahead by another client")
            << sameTextAhead << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        QList<Line> sameTextAfterSend = otherUnderWay;
        sameTextAfterSend << sendMessage("c1", yes) << ack("c1", "key-c1") << final("key-o3")
                          << final("key-c1") << otherEnds << answers("o3-run", yes, {"The stranger's answer"})
                          << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("the same text queued by another client just before ours")
            << sameTextAfterSend << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        QList<Line> sameTextBehind = otherUnderWay;
        sameTextBehind << sendMessage("c1", yes) << ack("c1", "key-c1") << final("key-c1") << final("key-o3")
                       << otherEnds << answers("c1-run", yes, {"Your answer"})
                       << answers("o3-run", yes, {"The stranger's answer"});
        QTest::newRow("the same text queued by another client behind ours")
            << sameTextBehind << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        // Two messages ahead, one with the same text and one with another.
        QList<Line> mixedAhead = otherUnderWay;
        mixedAhead << final("key-o3") << final("key-p4") << sendMessage("c1", yes) << ack("c1", "key-c1")
                   << final("key-c1") << otherEnds << answers("o3-run", yes, {"The stranger's answer"})
                   << answers("p4-run", "MSG#p4", {"Answer for MSG#p4"})
                   << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("the same text and another queued ahead")
            << mixedAhead << "c1" << QStringList{"Your answer"} << "answer: Your answer";

        // The gateway rewrites the text on its way to the transcript and its display: each is sent
        // as typed and shown as the gateway shows it (see tst_openclawtext's asShown table).
        const QList<QPair<QString, QString>> rewritten{{"a  b", "a b"},
                                                       {"l1\r\nl2", "l1\nl2"},
                                                       {"x  \ny", "x\ny"},
                                                       {"a\u00a0b", "a b"},
                                                       {"a\t\tb", "a b"},
                                                       {"c1\u0085 \u00a0x\u009b\r\ny", "c1\u0085 x\u009b\ny"},
                                                       {"see [[reply_to_current]] this", "see  this"},
                                                       {"[note 2026-01-05 10:00] hello", "hello"},
                                                       {"[Slack digest] hi there", "hi there"},
                                                       {"one\n[message_id: 42]\ntwo", "one\ntwo"}};
        for (const auto &[sent, shown] : rewritten) {
            QList<Line> lines = otherUnderWay;
            lines << final("key-o3") << sendMessage("c1", sent) << ack("c1", "key-c1") << final("key-c1")
                  << otherEnds << answers("o3-run", "MSG#o3", {"Answer for MSG#o3"})
                  << answers("c1-run", shown, {"Your answer"});
            QTest::addRow("shown rewritten: %s",
                          qPrintable(QString(sent).toUtf8().toPercentEncoding(" []:#")))
                << lines << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        }
        // A user turn that only reads alike is never taken.
        QList<Line> looselyAlike{sendMessage("c1", "Meet at 10:30, OK?"), ack("c1", "key-c1"),
                                 final("key-c1")};
        looselyAlike << answers("c1-run", "meet at 1030 ok", {"Your answer"});
        QTest::newRow("an unexplained rewrite is not taken") << looselyAlike << "c1" << QStringList() << "";

        // Inline directives leave the rest of the message, as the gateway shows it; another
        // client's text that only reads alike is let go, whichever runs first.
        const QString directive = QStringLiteral("/verbose on call me now");
        const QString alike = QStringLiteral("Verbose on: call me now!");
        QList<Line> directiveFirst = otherUnderWay;
        directiveFirst << sendMessage("c1", directive) << ack("c1", "key-c1") << final("key-c1")
                       << final("key-o3") << otherEnds << answers("c1-run", "call me now", {"Your answer"})
                       << answers("o3-run", alike, {"The stranger's answer"});
        QTest::newRow("a directive, then a text alike")
            << directiveFirst << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        QList<Line> alikeFirst = otherUnderWay;
        alikeFirst << final("key-o3") << sendMessage("c1", directive) << ack("c1", "key-c1")
                   << final("key-c1") << otherEnds << answers("o3-run", alike, {"The stranger's answer"})
                   << answers("c1-run", "call me now", {"Your answer"});
        QTest::newRow("a text alike, then a directive")
            << alikeFirst << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        const QList<QPair<QString, QString>> directives{{"/status TAG", "TAG"},
                                                        {"/verbose on TAG", "TAG"},
                                                        {"hello TAG /status", "hello TAG"},
                                                        {"/exec ls TAG", "ls TAG"},
                                                        {"/think\nTAG and more", "and more"}};
        for (const auto &[sent, shown] : directives) {
            QList<Line> lines = otherUnderWay;
            lines << sendMessage("c1", sent) << ack("c1", "key-c1") << final("key-c1") << otherEnds
                  << answers("c1-run", shown, {"Your answer"});
            QTest::addRow("directive: %s", qPrintable(sent))
                << lines << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        }

        // Where the count of messages queued ahead is not known, the same text is not taken.
        QList<Line> startedUnseen{said("MSG#o1"), text("o-run", "Answer for MSG#o1")};
        startedUnseen << sendMessage("c1", yes) << ack("c1", "key-c1") << final("key-c1") << otherEnds
                      << answers("o3-run", yes, {"The stranger's answer"})
                      << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("same text, a run under way unseen at its start")
            << startedUnseen << "c1" << QStringList() << busy;
        // A message ahead that starts only after a pause (the session's queue debounce, a slow
        // gateway): the session fell quiet with it counted.
        QList<Line> lateStart = otherUnderWay;
        lateStart << final("key-o2") << otherEnds << quiet() << sendMessage("c1", yes) << ack("c1", "key-c1")
                  << final("key-c1") << answers("o2-run", yes, {"The stranger's answer"})
                  << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("same text, the message ahead starts after a pause")
            << lateStart << "c1" << QStringList() << busy;
        // The session falls quiet while the message is queued: it may never run, and a later run with
        // the same text (here another client's, run at once) is not taken for it.
        QList<Line> ownNeverRuns = otherUnderWay;
        ownNeverRuns << sendMessage("c1", yes) << ack("c1", "key-c1") << final("key-c1") << otherEnds
                     << quiet() << answers("key-o2", yes, {"The stranger's answer"});
        QTest::newRow("same text, the session quiet while it waits")
            << ownNeverRuns << "c1" << QStringList() << busy;
        // A message queued while the link was signing in again, behind a run under way across it.
        QList<Line> acrossSignIn = otherUnderWay;
        acrossSignIn << signedIn() << text("o-run", "Answer for MSG#o1, more") << final("key-o3")
                     << sendMessage("c1", yes) << ack("c1", "key-c1") << final("key-c1") << otherEnds
                     << answers("o2-run", yes, {"The first stranger's answer"})
                     << answers("o3-run", yes, {"The stranger's answer"})
                     << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("same text, queued while signing in again")
            << acrossSignIn << "c1" << QStringList() << busy;
        QList<Line> startAfterEnd = otherUnderWay;
        startAfterEnd << soon() << otherEnds << said(yes) << lifecycle("key-o2", "start") << final("key-o4")
                      << sendMessage("c1", yes) << ack("c1", "key-c1") << final("key-c1")
                      << text("key-o2", "Answer for o2") << lifecycle("key-o2", "end")
                      << final("key-o2", "Answer for o2") << answers("o4-run", yes, {"The stranger's answer"})
                      << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("same text, a run right after an end and an empty final")
            << startAfterEnd << "c1" << QStringList() << busy;
        // A delta is no end: a pause after one does not make the session quiet.
        QList<Line> pauseAfterDelta = otherUnderWay;
        pauseAfterDelta << final("key-o3") << delta("o-run", "Answer for MSG#o1") << quiet()
                        << sendMessage("c1", yes) << ack("c1", "key-c1") << final("key-c1") << otherEnds
                        << answers("o3-run", yes, {"The stranger's answer"})
                        << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("same text, a pause after a delta")
            << pauseAfterDelta << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        // A message that never ran cannot be told from one that starts late: once the session falls
        // quiet it leaves the count, which is not known until the session falls quiet again.
        QList<Line> neverRan = otherUnderWay;
        neverRan << final("key-o3") << otherEnds << quiet() << said("MSG#p1") << lifecycle("p-run", "start")
                 << sendMessage("c1", yes) << ack("c1", "key-c1") << final("key-c1")
                 << text("p-run", "Answer for MSG#p1") << lifecycle("p-run", "end")
                 << final("p-run", "Answer for MSG#p1") << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("same text, a message ahead that never ran")
            << neverRan << "c1" << QStringList() << busy;
        QList<Line> neverRanThenQuiet = otherUnderWay;
        neverRanThenQuiet << final("key-o3") << otherEnds << quiet()
                          << answers("p-run", "MSG#p1", {"Answer for MSG#p1"}) << quiet() << said("MSG#q1")
                          << lifecycle("q-run", "start") << sendMessage("c1", yes) << ack("c1", "key-c1")
                          << final("key-c1") << text("q-run", "Answer for MSG#q1")
                          << lifecycle("q-run", "end") << final("q-run", "Answer for MSG#q1")
                          << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("same text, a message ahead that never ran, the session quiet again")
            << neverRanThenQuiet << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        // Events of a run after its end keep no run under way: the session falls quiet.
        QList<Line> afterEnd{said("MSG#o1"), text("o-run", "Answer for MSG#o1")};
        afterEnd << otherEnds << text("o-run", "Answer for MSG#o1, all") << quiet() << said("MSG#p1")
                 << lifecycle("p-run", "start") << sendMessage("c1", yes) << ack("c1", "key-c1")
                 << final("key-c1") << text("p-run", "Answer for MSG#p1") << lifecycle("p-run", "end")
                 << final("p-run", "Answer for MSG#p1") << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("same text, events after a run's end")
            << afterEnd << "c1" << QStringList{"Your answer"} << "answer: Your answer";

        // A run taking the message ahead off the count: the next run with the same text is ours.
        QList<Line> aheadRan = otherUnderWay;
        aheadRan << final("key-o3") << otherEnds << answers("o3-run", yes, {"The stranger's answer"})
                 << said("MSG#p1") << lifecycle("p-run", "start") << sendMessage("c1", yes)
                 << ack("c1", "key-c1") << final("key-c1") << text("p-run", "Answer for MSG#p1")
                 << lifecycle("p-run", "end") << final("p-run", "Answer for MSG#p1")
                 << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("same text, after the message ahead has run")
            << aheadRan << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        // A run that started before a message was queued is not that message's.
        QList<Line> startedBefore{sendMessage("c1", yes),      ack("c1", "key-c1"), said("MSG#p1"),
                                  lifecycle("p-run", "start"), final("key-o3"),     final("key-c1")};
        startedBefore << text("p-run", "Answer for MSG#p1") << lifecycle("p-run", "end")
                      << final("p-run", "Answer for MSG#p1")
                      << answers("o3-run", yes, {"The stranger's answer"})
                      << answers("c1-run", yes, {"Your answer"});
        QTest::newRow("same text, a run started before the message ahead was queued")
            << startedBefore << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        // A run that ends without text before the message is queued: its empty final is no message.
        QList<Line> silentRun{
            send("c1"),     ack("c1", "key-c1"), lifecycle("x-run", "start"), lifecycle("x-run", "end"),
            final("x-run"), final("key-c1")};
        silentRun << answers("c1-run", "MSG#c1", {"Your answer"});
        QTest::newRow("a run's own empty final before ours")
            << silentRun << "c1" << QStringList{"Your answer"} << "answer: Your answer";
        // A run first seen by a chat delta has started.
        QList<Line> deltaFirst{send("c1"),
                               ack("c1", "key-c1"),
                               final("key-c1"),
                               said("MSG#c1"),
                               delta("c1-run", "Your"),
                               text("c1-run", "Your answer"),
                               lifecycle("c1-run", "end"),
                               final("c1-run", "Your answer")};
        QTest::newRow("its run first seen by a delta")
            << deltaFirst << "c1" << QStringList{"Your answer"} << "answer: Your answer";

        // The app's own queued run fails: its failure, not the busy error.
        QList<Line> ownFailed = otherUnderWay;
        ownFailed << send("c1") << ack("c1", "key-c1") << final("key-c1") << otherEnds << said("MSG#c1")
                  << lifecycle("c1-run", "start") << failure("c1-run", "model HTTP 500");
        QTest::newRow("its own run fails") << ownFailed << "c1" << QStringList() << "error: model HTTP 500";
        // Another client's failed run is let go; one under way after it leaves it untied.
        QList<Line> otherFailed = otherUnderWay;
        otherFailed << send("c1") << ack("c1", "key-c1") << final("key-c1") << otherEnds << said("MSG#o3")
                    << lifecycle("o3-run", "start") << failure("o3-run", "model HTTP 500")
                    << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"});
        QTest::newRow("another's run fails first")
            << otherFailed << "c1" << QStringList{"Answer for MSG#c1"} << "answer: Answer for MSG#c1";

        // A run seen before the send, or owned by an earlier request, answers an earlier message,
        // even one with the same text.
        QList<Line> seenBefore{said("MSG#c1"), lifecycle("old-run", "start"), text("old-run", "Old")};
        seenBefore << send("c1") << ack("c1", "key-c1") << final("key-c1") << text("old-run", "Old answer")
                   << lifecycle("old-run", "end") << final("old-run", "Old answer")
                   << answers("c1-run", "MSG#c1", {"New answer"});
        QTest::newRow("a run seen before the send, same text")
            << seenBefore << "c1" << QStringList{"New answer"} << "answer: New answer";
        QList<Line> ownedBefore{sendMessage("c0", "MSG#c1"), ack("c0", "key-c0"), said("MSG#c1"),
                                lifecycle("key-c0", "start"), drop("c0")};
        ownedBefore << send("c1") << ack("c1", "key-c1") << final("key-c1") << text("key-c0", "Old answer")
                    << lifecycle("key-c0", "end") << final("key-c0", "Old answer")
                    << answers("c1-run", "MSG#c1", {"New answer"});
        QTest::newRow("a run an earlier request owned, same text")
            << ownedBefore << "c1" << QStringList{"New answer"} << "answer: New answer";
        // A run that fails is never an answer, not even its part before the failure, which the
        // transcript may keep (here by a late final): the request gets the failure.
        QList<Line> failedCandidate{send("c1"),
                                    ack("c1", "key-c1"),
                                    said("MSG#c1"),
                                    lifecycle("f-run", "start"),
                                    text("f-run", "Partial"),
                                    failure("f-run", "model HTTP 500"),
                                    final("f-run", "Partial"),
                                    final("key-c1"),
                                    later()};
        QTest::newRow("a run that failed with part of an answer")
            << failedCandidate << "c1" << QStringList() << "error: model HTTP 500";
        // The answer may come only with the chat final, after the lifecycle end.
        QList<Line> textOnlyInFinal{send("c1"),
                                    ack("c1", "key-c1"),
                                    final("key-c1"),
                                    said("MSG#c1"),
                                    lifecycle("c1-run", "start"),
                                    lifecycle("c1-run", "end"),
                                    final("c1-run", "Only in the final")};
        QTest::newRow("the answer only in the chat final")
            << textOnlyInFinal << "c1" << QStringList{"Only in the final"} << "answer: Only in the final";
        // Events without a run id are the streamed run's; a queued message has none streaming.
        QList<Line> withoutRunId{send("c1"), ack("c1", "key-c1"), final("key-c1"), text("", "Stranger text"),
                                 lifecycle("", "end")};
        withoutRunId << answers("c1-run", "MSG#c1", {"Your answer"});
        QTest::newRow("events without run id while queued")
            << withoutRunId << "c1" << QStringList{"Your answer"} << "answer: Your answer";

        // Nothing can tie an answer to the message: no guess.
        QList<Line> unreadable = otherUnderWay;
        unreadable << historyUnreadable() << send("c1") << ack("c1", "key-c1") << final("key-c1") << otherEnds
                   << answers("c1-run", "MSG#c1", {"Answer for MSG#c1"});
        QTest::newRow("history not readable") << unreadable << "c1" << QStringList() << busy;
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
        QCOMPARE(mine.ends, end.isEmpty() ? QStringList() : QStringList{end});
        QVERIFY(mine.continuous);
    }

    // Two runs that may answer the queued message end together: the history is read for one at a
    // time, the second after the first reading came back.
    void oneHistoryReadAtATime()
    {
        OpenClawChatRun run(QStringLiteral("key-c1"), mine, QStringLiteral("MSG#c1"), {});
        const QList<Line> lines{final("key-c1"), lifecycle("a-run", "start"), text("a-run", "A"),
                                lifecycle("b-run", "start"), text("b-run", "B")};
        for (const Line &line : lines)
            QVERIFY(!run.feed(line.read()).readHistory);
        const Line endA = lifecycle("a-run", "end");
        const Line endB = lifecycle("b-run", "end");
        QVERIFY(run.feed(endA.read()).readHistory);
        QVERIFY(!run.feed(endB.read()).readHistory);
        const QJsonArray transcript{QJsonObject{{"role", "user"}, {"content", "MSG#o1"}},
                                    QJsonObject{{"role", "assistant"}, {"content", "A"}},
                                    QJsonObject{{"role", "user"}, {"content", "MSG#o2"}},
                                    QJsonObject{{"role", "assistant"}, {"content", "B"}}};
        QVERIFY(run.historyRead(transcript).readHistory);
        QVERIFY(!run.historyRead(transcript).readHistory);
        QVERIFY(!run.hasEnded());
    }

    // After a kill the gateway restarts and, 5 s later, runs the interrupted turn again on the same
    // session; the app asks again. The recovered answer to the first message never reaches the second.
    void recoveryRunAfterRestart_data()
    {
        QTest::addColumn<QList<Line>>("lines");
        const QList<Line> killed{send("m1"),
                                 ack("m1", "run-m1"),
                                 said("MSG#m1"),
                                 lifecycle("run-m1", "start"),
                                 text("run-m1", "Answer for MSG#1, par"),
                                 drop("m1")};

        QList<Line> recoveredBeforeSend = killed;
        recoveredBeforeSend << lifecycle("recovery", "start") << text("recovery", "Answer for MSG#1, part")
                            << send("m2") << ack("m2", "run-m2") << final("run-m2")
                            << text("recovery", "Answer for MSG#1, partly recovered")
                            << lifecycle("recovery", "end")
                            << final("recovery", "Answer for MSG#1, partly recovered")
                            << answers("m2-answer", "MSG#m2", {"Answer for MSG#2"});
        QTest::newRow("recovery under way at the send") << recoveredBeforeSend;

        QList<Line> recoveredAfterSend = killed;
        recoveredAfterSend << send("m2") << ack("m2", "run-m2") << lifecycle("recovery", "start")
                           << final("run-m2") << text("recovery", "Answer for MSG#1, recovered")
                           << lifecycle("recovery", "end") << final("recovery", "Answer for MSG#1, recovered")
                           << answers("m2-answer", "MSG#m2", {"Answer for MSG#2"});
        QTest::newRow("recovery starts between send and empty final") << recoveredAfterSend;

        // The recovery starts after the empty final: the transcript shows it answers the first message.
        QList<Line> recoveredAfterFinal = killed;
        recoveredAfterFinal << send("m2") << ack("m2", "run-m2") << final("run-m2")
                            << run("recovery", {"Answer for MSG#1, recovered"})
                            << answers("m2-answer", "MSG#m2", {"Answer for MSG#2"});
        QTest::newRow("recovery starts after the empty final") << recoveredAfterFinal;

        // The recovery runs under the killed request's own run id, after the empty final.
        QList<Line> recoveredUnderOldId = killed;
        recoveredUnderOldId << send("m2") << ack("m2", "run-m2") << final("run-m2")
                            << run("run-m1", {"Answer for MSG#1, recovered"})
                            << answers("m2-answer", "MSG#m2", {"Answer for MSG#2"});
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
        Line error = final("key-m1");
        error.payload.insert(QStringLiteral("state"), QStringLiteral("error"));
        error.payload.insert(QStringLiteral("errorMessage"), QStringLiteral("model overloaded"));
        QTest::newRow("chat error") << QList<Line>{send("m1"), text("key-m1", "Par"), error}
                                    << "error: model overloaded";
        QTest::newRow("events after the end change nothing")
            << QList<Line>{send("m1"), text("key-m1", "Done"), lifecycle("key-m1", "end"),
                           text("key-m1", "Done!"), final("key-m1", "Done!")}
            << "answer: Done";
        // The queued message runs under its own key after all.
        QTest::newRow("queued, then run under its own key")
            << QList<Line>{send("m1"), final("key-m1"), said("MSG#m1"), text("key-m1", "Later"),
                           lifecycle("key-m1", "end")}
            << "answer: Later";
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
