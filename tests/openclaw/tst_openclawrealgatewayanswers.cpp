// Whose answer the companion gets on the real OpenClaw gateway, through the bridge's own link: other
// operator clients with keys of their own chat on the companion's session, and the bridge reaches
// the gateway through a TCP pass-through that can cut its link. The scripted model answers at once
// and numbers each request, so every answer names the message it followed. Each answer the
// companion gets is counted as its own, the busy text, another client's or an earlier own message's,
// by the gateway's own record of which run gave that answer and under which message's key; it must
// never be another's or an earlier one's, and in ordinary use (alone, after a command, after a link
// drop) it is its own.

#include "openclaw/OpenClawChatRun.h"
#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawGatewayCalls.h"
#include "openclaw/OpenClawGatewayConnection.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "support/TestTime.h"
#include "support/bridge/BridgeFixture.h"
#include "support/openclaw-gateway/RealOpenClawGateway.h"
#include "support/openclaw-gateway/ScriptedModel.h"
#include "support/openclaw-gateway/TcpPassThrough.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QtTest>

#include <deque>

namespace {

const QString gatewayToken = QStringLiteral("real-gateway-test-token");
constexpr int companion = -1; // the client of a message: the companion, or others[i]

struct Message
{
    int client = companion;
    QString text;
    bool done = false;
    QString answer;           // the companion's, or "error: …"; another client's is empty once accepted
    QStringList keys;         // the idempotency keys the gateway had it under
    qsizetype keysBefore = 0; // of the link's acknowledged keys, when it was sent
};

// The link's acknowledged chat.send keys, in order, from its own log.
QStringList acknowledgedKeys;
QtMessageHandler previousHandler = nullptr;
void keepAcknowledgedKeys(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    static const QRegularExpression acknowledged(QStringLiteral("^chat\\.send ACK for (\\S+)$"));
    if (const QRegularExpressionMatch match = acknowledged.match(text); match.hasMatch())
        acknowledgedKeys.append(match.captured(1));
    previousHandler(type, context, text);
}

// A run as the gateway records it in the session's trajectory: its id (the sender's idempotency key
// when it ran the message at once), the prompt it gave the model and what the model said.
struct GatewayRun
{
    QString runId;
    QString prompt;
    QStringList said;
};

} // namespace

class TestOpenClawRealGatewayAnswers : public QObject
{
    Q_OBJECT

    std::unique_ptr<BridgeFixture> f;
    std::unique_ptr<ScriptedModel> model;
    std::unique_ptr<RealOpenClawGateway> gateway;
    std::unique_ptr<TcpPassThrough> passThrough;
    // Other operator clients: bare signed-in connections that send "chat.send" at once, as other
    // apps do, whatever their session is doing.
    std::unique_ptr<OpenClawGatewayConnection> others[2];
    // This replay's messages in the order sent.
    std::deque<Message> messages;
    int firstRequest = 0; // the replay's first model request
    int round = 0;        // of replays
    QStringList counts;   // of the replay, one word per companion answer

    OpenClawWebSocket *link() { return f->manager->openClawWebSocket(); }
    Message &send(int from, const QString &text)
    {
        Message &message = messages.emplace_back(Message{from, text, false, {}, {}, acknowledgedKeys.size()});
        if (from != companion) {
            message.keys = QStringList{OpenClawGatewayCalls::newId()};
            const QJsonObject params{{QStringLiteral("sessionKey"), QStringLiteral("agent:mobile:main")},
                                     {QStringLiteral("idempotencyKey"), message.keys.first()},
                                     {QStringLiteral("message"), text}};
            const QString id =
                others[from]->calls().call(QStringLiteral("chat.send"), params,
                                           [this, &message, round = round](const QJsonObject &, bool ok) {
                                               if (round != this->round)
                                                   return;
                                               message.done = true;
                                               if (!ok)
                                                   message.answer = QStringLiteral("error: refused");
                                           });
            if (id.isEmpty())
                message.answer = QStringLiteral("error: not sent");
            return message;
        }
        link()->sendChat(
            text, QStringLiteral("mobile"), {}, [this, &message, round = round](Result<QString> result) {
                if (round != this->round)
                    return; // the replay is over and its messages gone
                message.done = true;
                message.keys = acknowledgedKeys.mid(message.keysBefore); // one message at a time
                message.answer =
                    result.isOk() ? result.value() : QStringLiteral("error: ") + result.error().description();
            });
        return message;
    }
    bool await(const Message &message)
    {
        return OlvaraTest::waitFor([&] { return message.done; });
    }
    // The message reached the gateway: another client's whenever its send went out, the
    // companion's unless its link refused it (its busy text is for one the gateway queued: no
    // replay here keeps the session busy for the link's five-minute hold).
    static bool accepted(const Message &message)
    {
        if (message.client != companion)
            return !message.answer.startsWith(QLatin1String("error: "));
        return message.answer != QLatin1String("error: OpenClaw WebSocket busy");
    }
    // Sends as the companion and waits for the answer.
    Message &ask(const QString &text)
    {
        Message &message = send(companion, text);
        (void)await(message);
        return message;
    }

    // Every run the gateway has recorded for the companion's agent, across session resets.
    QList<GatewayRun> gatewayRuns() const
    {
        QHash<QString, GatewayRun> runs;
        QDirIterator files(f->env.home() + QStringLiteral("/.openclaw/agents/mobile/sessions"),
                           {QStringLiteral("*.trajectory.jsonl")}, QDir::Files);
        while (files.hasNext()) {
            QFile file(files.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            while (!file.atEnd()) {
                const QJsonObject entry = QJsonDocument::fromJson(file.readLine()).object();
                const QJsonObject data = entry.value(QStringLiteral("data")).toObject();
                GatewayRun &run = runs[entry.value(QStringLiteral("runId")).toString()];
                run.runId = entry.value(QStringLiteral("runId")).toString();
                if (entry.value(QStringLiteral("type")) == QLatin1String("prompt.submitted"))
                    run.prompt = data.value(QStringLiteral("prompt")).toString();
                for (const QJsonValue &text : data.value(QStringLiteral("assistantTexts")).toArray())
                    run.said.append(text.toString());
            }
        }
        return runs.values();
    }
    // "own", "busy", "another's", "earlier own", "a queued run's" (a run the gateway started under a
    // key of its own: nothing ties it to the message) or the answer itself, for the companion's
    // message; "own" only for a run under the message's own key that took its text alone.
    QString whose(const Message &message) const
    {
        if (message.answer == QStringLiteral("error: ") + OpenClawChatRun::busyMessage())
            return QStringLiteral("busy");
        const int request = model->requestAnswered(message.answer);
        QList<GatewayRun> runs;
        const auto findRun = [&] {
            runs = gatewayRuns();
            return std::find_if(runs.cbegin(), runs.cend(), [&](const GatewayRun &run) {
                return request >= firstRequest &&
                       run.said.join(QString()).contains(model->requests.at(request).reply);
            });
        };
        // The gateway records a run once it has ended, which on a loaded machine may be a while after
        // the companion had its answer.
        if (request >= firstRequest)
            (void)OlvaraTest::waitFor([&] { return findRun() != runs.cend(); });
        const auto run = findRun();
        if (run == runs.cend())
            return QStringLiteral("\"%1\"").arg(message.answer);
        if (message.keys.contains(run->runId)) {
            return run->prompt.endsWith(message.text) && !run->prompt.contains(QLatin1String("Queued #"))
                       ? QStringLiteral("own")
                       : QStringLiteral("own key, prompt \"%1\"").arg(run->prompt);
        }
        const auto sender = std::find_if(messages.begin(), messages.end(), [&](const Message &other) {
            return other.keys.contains(run->runId);
        });
        if (sender == messages.end())
            return QStringLiteral("a queued run's");
        return sender->client == companion ? QStringLiteral("earlier own") : QStringLiteral("another's");
    }
    // Counts the companion's answer and says whether it is one the companion may be given.
    bool allowed(const Message &message, bool ownExpected)
    {
        const QString word = whose(message);
        counts.append(word);
        qInfo("the companion's \"%s\" got %s: %s", qPrintable(message.text), qPrintable(word),
              qPrintable(message.answer.left(120)));
        return word == QLatin1String("own") || (!ownExpected && word == QLatin1String("busy"));
    }

    // The companion's messages answered, every accepted message asked of the model (a minute at
    // most: one may never run) and the model quiet, so that a replay starts on an idle session.
    void settle()
    {
        for (const Message &message : messages) {
            if (message.client == companion)
                (void)await(message);
        }
        const auto allAsked = [&] {
            QHash<QString, int> left;
            for (const Message &message : messages) {
                if (accepted(message))
                    ++left[model->subjectOf(message.text)];
            }
            left.remove(QString());
            for (int i = firstRequest; i < int(model->requests.size()); ++i)
                --left[model->requests.at(i).subject];
            return std::all_of(left.begin(), left.end(), [](int n) { return n <= 0; });
        };
        (void)QTest::qWaitFor(allAsked, 60000);
        model->awaitQuiet(2000, OlvaraTest::timeLeft());
    }

    void connectOther(int i)
    {
        others[i] = std::make_unique<OpenClawGatewayConnection>(
            OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, char(0x61 + i))),
            OpenClawLinkSettings{});
        others[i]->setOpenClawBinaryPath(f->env.home() + QStringLiteral("/.local/bin/openclaw"));
        OpenClawDeviceIdentity::removeDeviceToken();
        others[i]->connect(gateway->endpoint(), gatewayToken);
        QVERIFY2(OlvaraTest::waitFor([&] { return others[i]->isUsable(); }),
                 "another client never signed in");
    }
    // Cuts the bridge's link in the pass-through and waits until it has signed in again.
    void cutLink()
    {
        passThrough->cut();
        QVERIFY2(OlvaraTest::waitFor([&] { return !link()->isUsable(); }), "the link never dropped");
        QVERIFY2(OlvaraTest::waitFor([&] { return link()->isUsable(); }), "the link never came back");
    }
    // Another client's run that keeps the session busy, under way once the bridge has had its start:
    // the bridge's copy of the events comes through the pass-through, after the other clients'.
    void holdSession(int i, int seconds, const QString &token)
    {
        const int before = int(model->requests.size());
        const qsizetype carried = passThrough->toClients.size();
        send(i, QStringLiteral("[hold %1] %2").arg(seconds).arg(token));
        QVERIFY2(OlvaraTest::waitFor([&] { return model->indexSaying(token, before) >= 0; }),
                 "the holding run never reached the model");
        // A frame carried after the start, so that the start has been read.
        QVERIFY2(OlvaraTest::waitFor([&] {
                     const qsizetype start = passThrough->toClients.indexOf("\"phase\":\"start\"", carried);
                     return start >= 0 &&
                            passThrough->toClients.indexOf("\"stream\":\"assistant\"", start) >= 0;
                 }),
                 "the bridge never had the holding run's start");
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString missing;
        if (!RealOpenClawGateway::isInstalled(&missing))
            QSKIP(qPrintable(QStringLiteral("The real OpenClaw gateway is not installed (%1 is missing); "
                                            "scripts/setup installs it")
                                 .arg(missing)));
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.OC-WS.debug=true"));
        previousHandler = qInstallMessageHandler(keepAcknowledgedKeys);
        QElapsedTimer clock;
        clock.start();
        f = std::make_unique<BridgeFixture>();
        model = std::make_unique<ScriptedModel>();
        model->phrases = {QStringLiteral("yes"), QStringLiteral("ok"), QStringLiteral("thanks")};
        QVERIFY(model->listen());
        gateway = std::make_unique<RealOpenClawGateway>();
        gateway->configure(f->env.home(), RealOpenClawGateway::freePort(), gatewayToken, model->baseURL());
        gateway->installCommandLineTool();
        QVERIFY(gateway->start());
        QVERIFY2(gateway->waitUntilReady(OlvaraTest::timeLeft()), gateway->output().right(4000).constData());
        passThrough = std::make_unique<TcpPassThrough>();
        QVERIFY(passThrough->listen(gateway->port()));
        f->start(QStringLiteral("http://127.0.0.1:%1").arg(passThrough->port()));
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY2(OlvaraTest::waitFor([&] { return link()->isUsable(); }), "the bridge never signed in");
        for (int i = 0; i < 2; ++i) {
            connectOther(i);
            QVERIFY(!QTest::currentTestFailed());
        }
        // The session's first turn builds it and its tools.
        const OpenClawLinkSettings settings = link()->settings();
        link()->changeSettings(
            [](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::minutes(20); });
        const Message &first = ask(QStringLiteral("tokwarm hello"));
        link()->setSettings(settings);
        QVERIFY2(first.answer.startsWith(QLatin1String("Reply ")), qPrintable(first.answer));
        qInfo("gateway up, clients signed in and a first turn answered after %lld ms", clock.elapsed());
    }

    void init()
    {
        settle();
        ++round;
        messages.clear();
        counts.clear();
        firstRequest = int(model->requests.size());
    }

    void cleanup()
    {
        qInfo("%s: %s", QTest::currentDataTag() ? QTest::currentDataTag() : QTest::currentTestFunction(),
              qPrintable(counts.join(QStringLiteral(", "))));
        model->print(firstRequest);
        if (QTest::currentTestFailed())
            qWarning("Gateway output:\n%s", gateway->output().right(6000).constData());
    }

    void cleanupTestCase()
    {
        for (auto &other : others)
            other.reset();
        f.reset();
        gateway.reset();
    }

    // Another client sends "yes" to the idle session, the companion "yes" a moment later: the
    // gateway announces the other's run seconds after it accepted it, after the companion's was
    // queued.
    void race_data()
    {
        QTest::addColumn<int>("gapMs");
        QTest::newRow("0.1 s apart") << 100;
        QTest::newRow("1.5 s apart") << 1500;
    }
    void race()
    {
        QFETCH(int, gapMs);
        send(0, QStringLiteral("yes"));
        QTest::qWait(gapMs); // the race itself
        const Message &mine = ask(QStringLiteral("yes"));
        settle();
        QVERIFY(allowed(mine, false));
    }

    // Another client's run is under way and a second client's "yes" queued behind it when the
    // bridge's link drops; after the sign-in the companion sends "yes".
    void signInWithAnotherClientsMessageQueued()
    {
        holdSession(1, 6, QStringLiteral("tokHoldSignIn"));
        send(0, QStringLiteral("yes"));
        QTest::qWait(500); // accepted and queued before the cut
        cutLink();
        const Message &mine = ask(QStringLiteral("yes"));
        settle();
        QVERIFY(allowed(mine, false));
    }

    // The companion alone: its link drops while its answer streams; the message after the sign-in
    // gets its own answer, queued behind the run that goes on at the gateway.
    void companionAloneAcrossALinkDrop()
    {
        const int before = int(model->requests.size());
        const Message &streaming = send(companion, QStringLiteral("[hold 5] tokDrop0"));
        QVERIFY(
            OlvaraTest::waitFor([&] { return model->indexSaying(QStringLiteral("tokDrop0"), before) >= 0; }));
        cutLink();
        QVERIFY(await(streaming));
        QVERIFY(allowed(ask(QStringLiteral("tokDrop1 next")), true));
    }

    // "/status" is answered without a run; the companion's messages queued behind another client's
    // run afterwards get their own answers.
    void commandBeforeQueuedMessages()
    {
        const Message &status = ask(QStringLiteral("/status"));
        QVERIFY2(!status.answer.startsWith(QLatin1String("error: ")), qPrintable(status.answer));
        for (int i = 1; i <= 2; ++i) {
            holdSession(1, 3, QStringLiteral("tokHoldStatus%1").arg(i));
            QVERIFY(allowed(ask(QStringLiteral("tokQueued%1 after the status").arg(i)), true));
        }
    }

    // The same few texts from the companion and another client in one chat, at random gaps.
    void identicalTextsInAMixedChat()
    {
        const QStringList texts{QStringLiteral("yes"), QStringLiteral("ok"), QStringLiteral("thanks")};
        QRandomGenerator random(60);
        QElapsedTimer clock;
        clock.start();
        // The other client's messages at 1–6 s gaps, sent from timers while the companion chats.
        qint64 at = 0;
        for (int i = 0; i < 2; ++i) {
            at += random.bounded(1000, 6000);
            QTimer::singleShot(at, this, [this, text = texts.at(random.bounded(3))] { send(0, text); });
        }
        QList<const Message *> mine;
        for (int i = 0; i < 3; ++i) {
            QTest::qWait(random.bounded(0, 3000));
            mine.append(&ask(texts.at(random.bounded(3))));
        }
        (void)OlvaraTest::waitFor([&] { return clock.elapsed() > at; });
        settle();
        bool allAllowed = true;
        for (const Message *message : mine)
            allAllowed = allowed(*message, false) && allAllowed;
        QVERIFY(allAllowed);
    }
};

QTEST_GUILESS_MAIN(TestOpenClawRealGatewayAnswers)
#include "tst_openclawrealgatewayanswers.moc"
