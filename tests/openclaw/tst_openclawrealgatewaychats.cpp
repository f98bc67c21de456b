// Queued chats against the real OpenClaw gateway, replayed as a person and other clients meet them:
// texts the gateway rewrites (inline directives among them), another client's text that reads like
// the bridge's, the same text queued by three clients while the bridge cannot count the queue, a
// message given up while queued and the messages after it, a model silent for longer than the
// gateway's own watchdog or mid-answer under a raised model timeout. Each replay takes minutes, so
// the program runs only with OLVARA_REAL_GATEWAY_REPLAY=1; it prints what each replay gave. Test
// functions and rows can be run on their own, each set in a gateway of its own.

#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "support/bridge/BridgeFixture.h"
#include "support/openclaw-gateway/RealOpenClawGateway.h"
#include "support/openclaw-gateway/ScriptedModel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>

namespace {

const QString gatewayToken = QStringLiteral("real-gateway-test-token");

struct Outcome
{
    bool done = false;
    QString text; // the answer, or "error: …"
    qint64 atMs = 0;
};

} // namespace

class TestOpenClawRealGatewayChats : public QObject
{
    Q_OBJECT

    std::unique_ptr<BridgeFixture> f;
    std::unique_ptr<ScriptedModel> model;
    std::unique_ptr<RealOpenClawGateway> gateway;
    // Other operator clients with keys of their own; the third holds the session busy where the
    // first two send texts of their own.
    std::unique_ptr<OpenClawWebSocket> others[3];
    QElapsedTimer clock;
    int round = 0; // of replays: one per test function and row

    OpenClawWebSocket *bridgeLink() { return f->manager->openClawWebSocket(); }

    void send(OpenClawWebSocket *link, const QString &message, Outcome &outcome)
    {
        outcome = {};
        // An answer that comes after its replay ended (another client's long bound) has no outcome
        // left to fill.
        link->sendChat(
            message, QStringLiteral("mobile"), {}, [this, &outcome, round = round](Result<QString> result) {
                if (round != this->round)
                    return;
                outcome.done = true;
                outcome.atMs = clock.elapsed();
                outcome.text =
                    result.isOk() ? result.value() : QStringLiteral("error: ") + result.error().description();
            });
    }

    // Another client's long run: the session is busy from when the model has its request.
    bool startOtherRun(Outcome &outcome, int seconds, const QString &token, int client = 0)
    {
        const int before = int(model->requests.size());
        send(others[client].get(), QStringLiteral("[hold %1] %2").arg(seconds).arg(token), outcome);
        return QTest::qWaitFor([&] { return model->indexSaying(token, before) >= 0; }, 120000);
    }
    // Waits for an outcome without ending the replay: what came, or that nothing came.
    static void await(Outcome &outcome, int ms)
    {
        if (!QTest::qWaitFor([&] { return outcome.done; }, ms))
            outcome.text = QStringLiteral("nothing within %1 s").arg(ms / 1000);
    }
    void setBound(OpenClawWebSocket *link, std::chrono::milliseconds bound)
    {
        link->changeSettings([bound](OpenClawLinkSettings &s) { s.chatRequestTimeout = bound; });
    }
    // What an answer is, told by the model's request it replies to: "own" when that request said
    // `own`, "another's" when it said `others`, else the answer itself.
    QString whose(const Outcome &outcome, const std::function<bool(const QString &)> &own,
                  const std::function<bool(const QString &)> &others) const
    {
        const int request = model->requestAnswered(outcome.text);
        if (request < 0)
            return QStringLiteral("\"%1\"").arg(outcome.text);
        const QString said = model->requests.at(request).said;
        const QString which = own(said)      ? QStringLiteral("own")
                              : others(said) ? QStringLiteral("another's")
                                             : QStringLiteral("unrelated");
        return QStringLiteral("%1 answer (request %2)").arg(which).arg(request);
    }
    void connectOther(int i)
    {
        others[i] = std::make_unique<OpenClawWebSocket>(
            OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, char(0x51 + i))));
        others[i]->setOpenClawBinaryPath(f->env.home() + QStringLiteral("/.local/bin/openclaw"));
        others[i]->changeSettings(
            [](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::minutes(10); });
        OpenClawDeviceIdentity::removeDeviceToken();
        others[i]->connect(gateway->endpoint(), gatewayToken);
        QTRY_VERIFY_WITH_TIMEOUT(others[i]->isUsable(), 60000);
    }
    bool allUsable() const
    {
        return f->manager->openClawWebSocket()->isUsable() &&
               std::all_of(std::begin(others), std::end(others),
                           [](const auto &other) { return other->isUsable(); });
    }
    // <home>/.openclaw/openclaw.json with the scripted model's provider changed.
    void changeModelProvider(const QJsonObject &change)
    {
        QFile file(f->env.home() + QStringLiteral("/.openclaw/openclaw.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        QJsonObject models = config.value(QLatin1String("models")).toObject();
        QJsonObject providers = models.value(QLatin1String("providers")).toObject();
        QJsonObject provider = providers.value(QLatin1String("scripted")).toObject();
        for (auto it = change.begin(); it != change.end(); ++it)
            provider.insert(it.key(), it.value());
        providers.insert(QStringLiteral("scripted"), provider);
        models.insert(QStringLiteral("providers"), providers);
        config.insert(QStringLiteral("models"), models);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(config).toJson());
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIntValue("OLVARA_REAL_GATEWAY_REPLAY") != 1)
            QSKIP("Replays against the real gateway take minutes: set OLVARA_REAL_GATEWAY_REPLAY=1");
        QString missing;
        if (!RealOpenClawGateway::isInstalled(&missing))
            QSKIP(qPrintable(
                QStringLiteral("The real OpenClaw gateway is not installed (%1 is missing)").arg(missing)));
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.OC-WS.debug=true"));
        clock.start();
        f = std::make_unique<BridgeFixture>();
        model = std::make_unique<ScriptedModel>();
        QVERIFY(model->listen());
        gateway = std::make_unique<RealOpenClawGateway>();
        const quint16 port = RealOpenClawGateway::freePort();
        gateway->configure(f->env.home(), port, gatewayToken, model->baseURL());
        gateway->installCommandLineTool();
        QVERIFY(gateway->start());
        QVERIFY2(gateway->waitUntilReady(90000), gateway->output().right(4000).constData());
        f->start(gateway->endpoint().toString());
        QVERIFY(!QTest::currentTestFailed());
        QTRY_VERIFY_WITH_TIMEOUT(bridgeLink()->isUsable(), 60000);
        for (int i = 0; i < 3; ++i) {
            connectOther(i);
            QVERIFY(!QTest::currentTestFailed());
        }
        // A first turn, so that the session exists and its tools are built (minutes, the first time,
        // and many more on a loaded machine).
        Outcome first;
        const std::chrono::milliseconds bound = bridgeLink()->settings().chatRequestTimeout;
        setBound(bridgeLink(), std::chrono::minutes(20));
        send(bridgeLink(), QStringLiteral("tokwarm hello"), first);
        QTRY_VERIFY_WITH_TIMEOUT(first.done, 1200000);
        setBound(bridgeLink(), bound);
        qInfo("warm-up: %s after %lld ms", qPrintable(first.text), first.atMs);
        QVERIFY(first.text.startsWith(QLatin1String("Reply ")));
        // A first queued message too: the gateway's first history read and queue run are slow.
        Outcome holder;
        QVERIFY(startOtherRun(holder, 3, QStringLiteral("tokwarmhold"), 2));
        Outcome queued;
        send(bridgeLink(), QStringLiteral("tokwarmqueued hello"), queued);
        await(queued, 600000);
        await(holder, 60000);
        qInfo("queued warm-up: %s after %lld ms", qPrintable(queued.text), queued.atMs - first.atMs);
    }

    void init() { ++round; }

    void cleanupTestCase()
    {
        for (auto &other : others)
            other.reset();
        f.reset();
        gateway.reset();
    }

    // Each text is queued behind another client's run; its own answer must come back.
    void rewrittenTextsQueued_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("double space") << QStringLiteral("tokA1 double  space");
        QTest::newRow("CRLF") << QStringLiteral("tokA2 line one\r\nline two");
        QTest::newRow("spaces before a newline") << QStringLiteral("tokA3 spaces   \nbefore a newline");
        QTest::newRow("no-break space") << QStringLiteral("tokA4 no\u00a0break");
        QTest::newRow("two tabs") << QStringLiteral("tokA5 two\t\ttabs");
        QTest::newRow("C1 controls") << QStringLiteral("tokA6 c1\u0085 \u00a0x\u009b\r\ny");
        QTest::newRow("reply tag") << QStringLiteral("tokA7 see [[reply_to_current]] this");
        QTest::newRow("leading date") << QStringLiteral("[note 2026-01-05 10:00] tokA8 dated");
        QTest::newRow("channel-like envelope") << QStringLiteral("[Slack digest] tokA9 channel-like");
        QTest::newRow("message id line") << QStringLiteral("tokA10 one\n[message_id: 42]\ntwo");
        // Inline directives: the gateway applies them and shows (and runs) the rest.
        QTest::newRow("directive status first") << QStringLiteral("/status tokD1 status me");
        QTest::newRow("directive verbose") << QStringLiteral("/verbose on tokD2 verbose me");
        QTest::newRow("directive status last") << QStringLiteral("hello tokD3 hi /status");
        QTest::newRow("directive reasoning") << QStringLiteral("/reasoning on tokD4 reason");
        QTest::newRow("directive elevated") << QStringLiteral("/elevated on tokD5 elevate");
        QTest::newRow("directive model") << QStringLiteral("/model scripted/scripted tokD6 model");
        QTest::newRow("directive queue") << QStringLiteral("/queue collect tokD7 queue");
        QTest::newRow("directive exec") << QStringLiteral("/exec ls tokD8 list");
        QTest::newRow("directive think line") << QStringLiteral("/think\nplease tokD9 answer");
    }
    void rewrittenTextsQueued()
    {
        QFETCH(QString, text);
        static const QRegularExpression tokenWord(QStringLiteral("tok\\w+"));
        const QString token = tokenWord.match(text).captured(0);
        Outcome other;
        if (!startOtherRun(other, 4, QStringLiteral("tokO") + token))
            qInfo("the other client's run for %s did not start", qPrintable(token));
        const int before = int(model->requests.size());
        Outcome mine;
        const qint64 sent = clock.elapsed();
        send(bridgeLink(), text, mine);
        await(mine, 600000);
        await(other, 300000);
        const int request = model->indexSaying(token, before);
        qInfo("queued %s: %s after %lld ms (own answer: %s; the model was asked: %s)", qPrintable(token),
              qPrintable(mine.text), mine.atMs - sent,
              request >= 0 && mine.text == model->requests.at(request).reply ? "yes" : "no",
              request >= 0 ? qPrintable(model->requests.at(request).reply) : "no");
        QVERIFY(request >= 0);
        QCOMPARE(mine.text, model->requests.at(request).reply);
    }

    // Another client's "yes" is queued first, then the bridge's "yes": the bridge must get the
    // reply to the second.
    void identicalTextsByTwoClients()
    {
        Outcome holder;
        QVERIFY(startOtherRun(holder, 5, QStringLiteral("tokHoldB")));
        const int before = int(model->requests.size());
        Outcome stranger;
        send(others[1].get(), QStringLiteral("tokyes yes"), stranger);
        QTest::qWait(500);
        Outcome mine;
        send(bridgeLink(), QStringLiteral("tokyes yes"), mine);
        await(mine, 300000);
        await(stranger, 300000);
        await(holder, 60000);
        const int first = model->indexSaying(QStringLiteral("tokyes"), before);
        const int second = first < 0 ? -1 : model->indexSaying(QStringLiteral("tokyes"), first + 1);
        qInfo("identical texts: stranger got \"%s\", bridge got \"%s\"; model replies in order: %s, %s",
              qPrintable(stranger.text), qPrintable(mine.text),
              first < 0 ? "-" : qPrintable(model->requests.at(first).reply),
              second < 0 ? "-" : qPrintable(model->requests.at(second).reply));
        QVERIFY(second >= 0);
        QCOMPARE(mine.text, model->requests.at(second).reply);
    }

    // Queued behind another client's long run, the bridge's message is given up (its bound
    // shortened to 20 s); the next message follows at once. Is the given-up message's run stopped,
    // and how long does the next one wait once the other's run has ended?
    void givenUpWhileQueued()
    {
        LogCapture log;
        const OpenClawLinkSettings settings = bridgeLink()->settings();
        bridgeLink()->changeSettings(
            [](OpenClawLinkSettings &s) { s.queuedMessageCeiling = std::chrono::seconds(20); });
        Outcome holder;
        QVERIFY(startOtherRun(holder, 45, QStringLiteral("tokHoldC")));
        const int before = int(model->requests.size());
        Outcome givenUp;
        qint64 sent = clock.elapsed();
        send(bridgeLink(), QStringLiteral("tokG1 please answer"), givenUp);
        await(givenUp, 120000);
        qInfo("given up: \"%s\" after %lld ms", qPrintable(givenUp.text), givenUp.atMs - sent);
        bridgeLink()->setSettings(settings);
        Outcome next;
        sent = clock.elapsed();
        send(bridgeLink(), QStringLiteral("tokN1 the next one"), next);
        await(next, 400000);
        await(holder, 120000);
        // The given-up message's run, if it was not stopped, reaches the model too.
        (void)QTest::qWaitFor([&] { return model->indexSaying(QStringLiteral("tokG1"), before) >= 0; },
                              30000);
        const int givenUpRequest = model->indexSaying(QStringLiteral("tokG1"), before);
        const int nextRequest = model->indexSaying(QStringLiteral("tokN1"), before);
        qInfo("next: \"%s\", %lld ms after the other's run ended (sent %lld ms before that end)",
              qPrintable(next.text), next.atMs - holder.atMs, holder.atMs - sent);
        qInfo("model asked for the given-up message: %s%s; for the next %lld ms after the other's end",
              givenUpRequest >= 0 ? "yes" : "no",
              givenUpRequest >= 0 && model->requests.at(givenUpRequest).said.contains(QLatin1String("tokN1"))
                  ? " (in one turn with the next)"
                  : "",
              nextRequest >= 0 ? model->requests.at(nextRequest).atMs - holder.atMs : -1);
        for (const LogCapture::Entry &entry : log.entries()) {
            if (entry.message.contains(QLatin1String("given-up")) ||
                entry.message.contains(QLatin1String("withdr")) ||
                entry.message.contains(QLatin1String("together with other")))
                qInfo("  log: %s", qPrintable(entry.message));
        }
        QVERIFY(next.text.endsWith(QLatin1String(": tokN1")));
    }

    // The bridge's "/verbose on call me now" (shown as "call me now") and another client's
    // "Verbose on: call me now!" queued one after the other: the bridge gets its own answer or the
    // busy text, never the other's.
    void looselyEqualTextOfAnotherClient_data()
    {
        QTest::addColumn<bool>("bridgeFirst");
        QTest::newRow("bridge first") << true;
        QTest::newRow("other first") << false;
    }
    void looselyEqualTextOfAnotherClient()
    {
        QFETCH(bool, bridgeFirst);
        const QString bridgeText = QStringLiteral("/verbose on call me now");
        const QString otherText = QStringLiteral("Verbose on: call me now!");
        model->phrases = QStringList{QStringLiteral("call me now")};
        const auto bridgeSaid = [](const QString &said) {
            return said.contains(QLatin1String("call me now")) && !said.contains(QLatin1String("Verbose on"));
        };
        const auto otherSaid = [](const QString &said) {
            return said.contains(QLatin1String("Verbose on: call me now!"));
        };
        Outcome holder;
        QVERIFY(startOtherRun(holder, 8, QStringLiteral("tokHoldV") + QString::number(bridgeFirst), 2));
        const int before = int(model->requests.size());
        Outcome mine;
        Outcome theirs;
        if (bridgeFirst)
            send(bridgeLink(), bridgeText, mine);
        else
            send(others[1].get(), otherText, theirs);
        QTest::qWait(500);
        if (bridgeFirst)
            send(others[1].get(), otherText, theirs);
        else
            send(bridgeLink(), bridgeText, mine);
        await(mine, 600000);
        await(theirs, 600000);
        await(holder, 60000);
        const QString bridgeGot = whose(mine, bridgeSaid, otherSaid);
        qInfo("loosely equal, %s: the bridge got %s; the other client got %s",
              bridgeFirst ? "bridge first" : "other first", qPrintable(bridgeGot),
              qPrintable(whose(theirs, otherSaid, bridgeSaid)));
        model->print(before - 1);
        model->phrases.clear();
        QVERIFY(!bridgeGot.startsWith(QLatin1String("another's")));
    }

    // A message given up while queued (its ceiling shortened to 20 s) whose own run the bridge does
    // not tie to it, then another client's loosely equal text, sent to a quiet session, runs at once:
    // that run is not the bridge's to stop, and the other client gets its answer.
    void givenUpThenLooselyEqualText()
    {
        LogCapture log;
        model->phrases = QStringList{QStringLiteral("please answer me")};
        const OpenClawLinkSettings settings = bridgeLink()->settings();
        bridgeLink()->changeSettings(
            [](OpenClawLinkSettings &s) { s.queuedMessageCeiling = std::chrono::seconds(20); });
        Outcome holder;
        QVERIFY(startOtherRun(holder, 40, QStringLiteral("tokHoldG2"), 2));
        const int before = int(model->requests.size());
        Outcome givenUp;
        qint64 sent = clock.elapsed();
        send(bridgeLink(), QStringLiteral("/verbose on please answer me"), givenUp);
        await(givenUp, 120000);
        bridgeLink()->setSettings(settings);
        qInfo("given up: \"%s\" after %lld ms", qPrintable(givenUp.text), givenUp.atMs - sent);
        await(holder, 120000);
        // The given-up message's own run, then a quiet session.
        const bool ownRan = QTest::qWaitFor(
            [&] { return model->indexSaying(QStringLiteral("please answer me"), before) >= 0; }, 120000);
        model->awaitQuiet(10000, 120000);
        const int otherFrom = int(model->requests.size());
        Outcome theirs;
        sent = clock.elapsed();
        send(others[1].get(), QStringLiteral("Verbose on: please answer me!"), theirs);
        await(theirs, 300000);
        const int otherRequest =
            model->indexSaying(QStringLiteral("Verbose on: please answer me!"), otherFrom);
        qsizetype stops = 0;
        for (const LogCapture::Entry &entry : log.entries()) {
            if (entry.message.contains(QLatin1String("stop"), Qt::CaseInsensitive) ||
                entry.message.contains(QLatin1String("abort"), Qt::CaseInsensitive)) {
                ++stops;
                qInfo("  log: %s", qPrintable(entry.message));
            }
        }
        qInfo("given-up message's own run reached the model: %s; the other client got \"%s\" after %lld ms "
              "(its own answer: %s); bridge log lines about stopping a run: %lld",
              ownRan ? "yes" : "no", qPrintable(theirs.text), theirs.atMs - sent,
              otherRequest >= 0 && theirs.text == model->requests.at(otherRequest).reply ? "yes" : "no",
              qlonglong(stops));
        model->print(before - 1);
        model->phrases.clear();
        if (!theirs.done) {
            // Its request waits on a run that was stopped: a fresh client for the replays after.
            connectOther(1);
        }
        QVERIFY(otherRequest >= 0);
        QCOMPARE(theirs.text, model->requests.at(otherRequest).reply);
    }

    // The same text queued by two other clients and then by the bridge, while the bridge's count
    // of the queue is off: the bridge was away while the first was queued (it signed in again); the
    // first is dropped by the session's queue cap and never runs; or the gateway starts the first
    // only after a pause longer than the link's quiet delay (the session's queue debounce). The
    // gateway runs the queue in order, so the bridge's own answer is the last run's; it gets that
    // or the busy text, never an earlier one.
    void identicalTextsCountThrownOff_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("queueSetting"); // sent by another client first; reset afterwards
        QTest::newRow("reconnect") << QStringLiteral("tokYR yes") << QString();
        QTest::newRow("never runs") << QStringLiteral("tokYD yes") << QStringLiteral("/queue cap:2 drop:old");
        QTest::newRow("late start") << QStringLiteral("tokYL yes") << QStringLiteral("/queue debounce:30s");
    }
    void identicalTextsCountThrownOff()
    {
        QFETCH(QString, text);
        QFETCH(QString, queueSetting);
        const QString row = QString::fromUtf8(QTest::currentDataTag());
        const bool reconnect = row == QLatin1String("reconnect");
        const bool lateStart = row == QLatin1String("late start");
        const QString token = text.left(5);
        if (!queueSetting.isEmpty()) {
            Outcome ack;
            send(others[0].get(), queueSetting, ack);
            await(ack, 120000);
            qInfo("queue setting: \"%s\"", qPrintable(ack.text));
        }
        Outcome holder;
        QVERIFY(startOtherRun(holder, lateStart ? 10 : 25, QStringLiteral("tokHold") + token, 2));
        const int before = int(model->requests.size());
        if (reconnect)
            bridgeLink()->disconnect();
        Outcome first;
        Outcome second;
        Outcome mine;
        const qint64 firstAt = model->clock.elapsed();
        send(others[0].get(), text, first);
        QTest::qWait(1000);
        if (reconnect) {
            OpenClawDeviceIdentity::removeDeviceToken();
            bridgeLink()->connect(gateway->endpoint(), gatewayToken);
            QTRY_VERIFY_WITH_TIMEOUT(bridgeLink()->isUsable(), 60000);
        }
        if (lateStart) {
            // The holder's run ends; the first message starts only when its debounce is over.
            await(holder, 60000);
            QTest::qWait(8000);
        }
        const qint64 secondAt = model->clock.elapsed();
        send(others[1].get(), text, second);
        QTest::qWait(1000);
        const qint64 sent = clock.elapsed();
        const qint64 mineAt = model->clock.elapsed();
        send(bridgeLink(), text, mine);
        await(mine, 600000);
        await(first, 600000);
        await(second, 600000);
        await(holder, 60000);
        const QList<int> runs = model->allSaying(token, before);
        const auto whoseRun = [&](const Outcome &outcome, int own) {
            const int position = int(runs.indexOf(model->requestAnswered(outcome.text)));
            if (position < 0)
                return QStringLiteral("\"%1\"").arg(outcome.text);
            return QStringLiteral("%1 answer (run %2 of %3)")
                .arg(position == own ? QStringLiteral("own") : QStringLiteral("another's"))
                .arg(position + 1)
                .arg(runs.size());
        };
        // In order: the first other's (unless dropped), the second other's, the bridge's.
        const int dropped = runs.size() == 2 ? 1 : 0;
        const QString bridgeGot = whoseRun(mine, int(runs.size()) - 1);
        qInfo("identical texts, %s: the bridge got %s after %lld ms; the first other %s; the second other %s",
              qPrintable(row), qPrintable(bridgeGot), mine.atMs - sent,
              qPrintable(whoseRun(first, dropped ? -1 : 0)), qPrintable(whoseRun(second, 1 - dropped)));
        qInfo("  sent at %lld ms (first other), %lld ms (second other), %lld ms (bridge)", firstAt, secondAt,
              mineAt);
        model->print(before - 1);
        if (!queueSetting.isEmpty()) {
            Outcome ack;
            send(others[0].get(), QStringLiteral("/queue reset"), ack);
            await(ack, 120000);
        }
        QVERIFY(!bridgeGot.startsWith(QLatin1String("another's")));
    }

    // With the provider's timeoutSeconds raised to 600 the gateway waits out a model silent for
    // 200 s mid-answer; the bridge waits as long, reading the same file.
    void raisedModelTimeout()
    {
        gateway->stop();
        changeModelProvider(QJsonObject{{QStringLiteral("timeoutSeconds"), 600}});
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(gateway->start());
        QVERIFY2(gateway->waitUntilReady(90000), gateway->output().right(4000).constData());
        f->manager->loadOpenClawConfiguration();
        QTRY_VERIFY_WITH_TIMEOUT(allUsable(), 120000);
        qInfo("the bridge's running bound: %lld s",
              qlonglong(bridgeLink()->settings().chatRequestTimeout.count() / 1000));
        model->awaitQuiet(10000, 300000);
        const int before = int(model->requests.size());
        Outcome mine;
        const qint64 sent = clock.elapsed();
        const qint64 sentByModelClock = model->clock.elapsed();
        send(bridgeLink(), QStringLiteral("[pause 200] tokP1 take your time"), mine);
        await(mine, 600000);
        const int request = model->indexSaying(QStringLiteral("tokP1"), before);
        qInfo("raised model timeout, 200 s silence mid-answer: \"%s\" after %lld ms; the model was asked "
              "%lld ms after the send (%lld times)",
              qPrintable(mine.text), mine.atMs - sent,
              request >= 0 ? model->requests.at(request).atMs - sentByModelClock : -1,
              qlonglong(model->allSaying(QStringLiteral("tokP1"), before).size()));
        QVERIFY(mine.text.startsWith(QLatin1String("Reply ")));
        QVERIFY(mine.text.contains(QLatin1String("tokP1")));
    }

    // The model stays silent for the first request of a turn; the gateway's watchdog retries it
    // after 120 s and the retry is answered at once.
    void modelSilentOnce()
    {
        // On a quiet session: nothing asked of the model for 15 s.
        (void)QTest::qWaitFor(
            [&] {
                return !model->requests.isEmpty() &&
                       model->clock.elapsed() - model->requests.last().atMs > 15000;
            },
            300000);
        Outcome mine;
        const qint64 sent = clock.elapsed();
        send(bridgeLink(), QStringLiteral("[silent once] tokS1 are you there"), mine);
        await(mine, 400000);
        const int first = model->indexSaying(QStringLiteral("tokS1"));
        const int retry = first < 0 ? -1 : model->indexSaying(QStringLiteral("tokS1"), first + 1);
        qInfo("silent once: \"%s\" after %lld ms; the gateway asked again %lld ms after the first ask",
              qPrintable(mine.text), mine.atMs - sent,
              retry < 0 ? -1 : model->requests.at(retry).atMs - model->requests.at(first).atMs);
        QVERIFY(mine.text.endsWith(QLatin1String(": tokS1")));
    }
};

QTEST_GUILESS_MAIN(TestOpenClawRealGatewayChats)
#include "tst_openclawrealgatewaychats.moc"
