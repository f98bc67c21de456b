// Queued chats against the real OpenClaw gateway, replayed as a person and other clients meet them:
// texts the gateway rewrites, the same text queued by two clients, a message given up while queued
// and the message after it, a model silent for longer than the gateway's own watchdog. Each replay
// takes minutes (the silent model waits out the gateway's 120 s watchdog), so the program runs only
// with OLVARA_REAL_GATEWAY_REPLAY=1; it prints what each replay gave. The gateway's first agent run
// stages its plugins' packages (OPENCLAW_PLUGIN_STAGE_DIR names a folder where they are kept).

#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawWebSocket.h"
#include "platform/Logging.h"
#include "support/bridge/BridgeFixture.h"
#include "support/http/HttpRequestHead.h"
#include "support/openclaw-gateway/RealOpenClawGateway.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

namespace {

const QString gatewayToken = QStringLiteral("real-gateway-test-token");

// An OpenAI-style model that answers from the last user message that holds a token (the gateway adds
// metadata as user messages of their own): "Reply <n>: <token>" (n counts its
// requests from 0, the token is the message's first "tok…" word). "[hold N]" streams a piece every
// second for N seconds first; "[silent once]" is not answered at all the first time.
class ScriptedModel : public QObject
{
public:
    struct Request
    {
        QString said; // the person's message as the model got it
        QString reply;
        qint64 atMs = 0;
    };

    QElapsedTimer clock;
    QList<Request> requests;

    bool listen()
    {
        clock.start();
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl baseURL() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(m_server.serverPort())); }

    int indexSaying(const QString &token, int from = 0) const
    {
        for (int i = from; i < requests.size(); ++i) {
            if (requests.at(i).said.contains(token))
                return i;
        }
        return -1;
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const auto head = HttpRequestHead::read(buffer);
        if (!head)
            return;
        const qint64 length = head->contentLength().value_or(0);
        if (buffer.size() < head->bodyStart + length)
            return;
        const QByteArray body = buffer.mid(head->bodyStart, length);
        m_buffers.remove(socket);
        if (head->method != "POST") {
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                          "Connection: close\r\n\r\n{\"data\":[]}");
            socket->disconnectFromHost();
            return;
        }
        QString said; // the person's message, as the model gets it
        for (const QJsonValue &value : QJsonDocument::fromJson(body).object().value("messages").toArray()) {
            const QJsonObject message = value.toObject();
            if (message.value("role").toString() != QLatin1String("user"))
                continue;
            const QJsonValue content = message.value("content");
            QString text = content.isString() ? content.toString() : QString();
            for (const QJsonValue &part : content.toArray())
                text += part.toObject().value("text").toString();
            // The gateway adds metadata as user messages of their own: the person's is the last
            // one with a token.
            if (text.contains(QLatin1String("tok")))
                said = text;
        }
        const int index = int(requests.size());
        qInfo("model: request %d says %s", index,
              qPrintable(said.isEmpty() ? QString::fromUtf8(body.right(600))
                                        : said.right(120).toUtf8().toPercentEncoding(" :[]")));
        static const QRegularExpression tokenWord(QStringLiteral("tok\\w+"));
        const QString token = tokenWord.match(said).captured(0);
        Request request{said, QStringLiteral("Reply %1: %2").arg(index).arg(token), clock.elapsed()};
        requests.append(request);
        if (said.contains(QLatin1String("[silent once]")) && !m_silenced.contains(token)) {
            m_silenced.insert(token);
            qInfo("model: request %d held silent", index);
            return; // the gateway gives up on it
        }
        static const QRegularExpression hold(QStringLiteral("\\[hold (\\d+)\\]"));
        const int seconds = hold.match(said).captured(1).toInt();
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      "Connection: close\r\n\r\n");
        stream(socket, request.reply, seconds);
    }

    void stream(QPointer<QTcpSocket> socket, const QString &reply, int secondsLeft)
    {
        if (!socket)
            return;
        if (secondsLeft > 0) {
            socket->write(piece(QStringLiteral(".")));
            QTimer::singleShot(
                1000, this, [this, socket, reply, secondsLeft] { stream(socket, reply, secondsLeft - 1); });
            return;
        }
        socket->write(piece(reply));
        socket->write(piece({}, QStringLiteral("stop")));
        socket->write("data: [DONE]\n\n");
        socket->disconnectFromHost();
    }

    static QByteArray piece(const QString &content, const QString &finish = {})
    {
        const QJsonObject choice{
            {"index", 0},
            {"delta", content.isEmpty() ? QJsonObject{} : QJsonObject{{"content", content}}},
            {"finish_reason", finish.isEmpty() ? QJsonValue() : QJsonValue(finish)}};
        const QJsonObject chunk{{"id", "chatcmpl-scripted"},
                                {"object", "chat.completion.chunk"},
                                {"model", "scripted"},
                                {"choices", QJsonArray{choice}}};
        return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QSet<QString> m_silenced;
};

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
    std::unique_ptr<OpenClawWebSocket> others[2];
    QElapsedTimer clock;

    OpenClawWebSocket *bridgeLink() { return f->manager->openClawWebSocket(); }

    void send(OpenClawWebSocket *link, const QString &message, Outcome &outcome)
    {
        outcome = {};
        link->sendChat(message, QStringLiteral("mobile"), {}, [this, &outcome](Result<QString> result) {
            outcome.done = true;
            outcome.atMs = clock.elapsed();
            outcome.text =
                result.isOk() ? result.value() : QStringLiteral("error: ") + result.error().description();
        });
    }

    // Another client's long run: the session is busy from when the model has its request.
    bool startOtherRun(Outcome &outcome, int seconds, const QString &token)
    {
        const int before = int(model->requests.size());
        send(others[0].get(), QStringLiteral("[hold %1] %2").arg(seconds).arg(token), outcome);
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
        // Two other operator clients with keys of their own.
        for (int i = 0; i < 2; ++i) {
            others[i] = std::make_unique<OpenClawWebSocket>(
                OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, char(0x51 + i))));
            others[i]->setOpenClawBinaryPath(f->env.home() + QStringLiteral("/.local/bin/openclaw"));
            others[i]->changeSettings(
                [](OpenClawLinkSettings &s) { s.chatRequestTimeout = std::chrono::minutes(10); });
            OpenClawDeviceIdentity::removeDeviceToken();
            others[i]->connect(gateway->endpoint(), gatewayToken);
            QTRY_VERIFY_WITH_TIMEOUT(others[i]->isUsable(), 60000);
        }
        // A first turn, so that the session exists and its tools are built (minutes, the first time).
        Outcome first;
        setBound(bridgeLink(), std::chrono::minutes(10));
        send(bridgeLink(), QStringLiteral("tokwarm hello"), first);
        QTRY_VERIFY_WITH_TIMEOUT(first.done, 600000);
        setBound(bridgeLink(), OpenClawLinkSettings{}.chatRequestTimeout);
        qInfo("warm-up: %s after %lld ms", qPrintable(first.text), first.atMs);
    }

    void cleanupTestCase()
    {
        for (auto &other : others)
            other.reset();
        f.reset();
        gateway.reset();
    }

    // Each text is queued behind another client's run; its own answer must come back.
    void rewrittenTextsQueued()
    {
        const QStringList texts{
            QStringLiteral("tokA1 double  space"),
            QStringLiteral("tokA2 line one\r\nline two"),
            QStringLiteral("tokA3 spaces   \nbefore a newline"),
            QStringLiteral("tokA4 no\u00a0break"),
            QStringLiteral("tokA5 two\t\ttabs"),
            QStringLiteral("tokA6 c1\u0085 \u00a0x\u009b\r\ny"),
            QStringLiteral("tokA7 see [[reply_to_current]] this"),
            QStringLiteral("[note 2026-01-05 10:00] tokA8 dated"),
            QStringLiteral("[Slack digest] tokA9 channel-like"),
            QStringLiteral("tokA10 one\n[message_id: 42]\ntwo"),
        };
        int own = 0;
        for (const QString &text : texts) {
            static const QRegularExpression tokenWord(QStringLiteral("tok\\w+"));
            const QString token = tokenWord.match(text).captured(0);
            Outcome other;
            if (!startOtherRun(other, 4, QStringLiteral("tokO") + token))
                qInfo("the other client's run for %s did not start", qPrintable(token));
            Outcome mine;
            const qint64 sent = clock.elapsed();
            send(bridgeLink(), text, mine);
            await(mine, 300000);
            await(other, 300000);
            const bool answered =
                mine.text.startsWith(QLatin1String("Reply ")) && mine.text.endsWith(": " + token);
            own += answered ? 1 : 0;
            qInfo("queued %s: %s after %lld ms", qPrintable(token), qPrintable(mine.text), mine.atMs - sent);
        }
        qInfo("rewritten texts queued: %d of %lld answered with their own reply", own, texts.size());
        QCOMPARE(own, int(texts.size()));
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
        bridgeLink()->setSettings(OpenClawLinkSettings{});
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
