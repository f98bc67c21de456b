// The gateway stand-in program, run as a child process, and the gateway link against it: as a local
// run starts it, it signs the bridge in, answers each chat and its liveness probe as the gateway
// does; with the real gateway's habits each chat must get its own answer, never the answer to another
// client's message, however the busy session orders, runs or collects the queued messages.

#include "detection/FrameworkDetector.h"
#include "openclaw/OpenClawDeviceIdentity.h"
#include "openclaw/OpenClawWebSocket.h"
#include "support/ChildProcess.h"
#include "support/SharedStores.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

// Starts the program with `arguments` on a port of its choosing and returns that port (0: failed).
quint16 startStandIn(QProcess &gateway, const QStringList &arguments)
{
    gateway.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    gateway.start(QStringLiteral(GATEWAY_STANDIN),
                  QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments);
    if (!gateway.waitForStarted(5000))
        return 0;
    QByteArray output;
    const QRegularExpression listening(QStringLiteral("Listening on 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch match;
    (void)QTest::qWaitFor(
        [&] {
            output += gateway.readAllStandardOutput();
            match = listening.match(QString::fromUtf8(output));
            return match.hasMatch();
        },
        5000);
    return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
}

} // namespace

class TestGatewayStandIn : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void plainChatsAndTheLivenessProbe()
    {
        SharedStores stores;
        QProcess gateway;
        const quint16 port = startStandIn(gateway, {QStringLiteral("--delay-ms"), QStringLiteral("1")});
        QVERIFY(port);

        OpenClawWebSocket link(OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, '\x2c')));
        link.connect(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), QStringLiteral("token"));
        QTRY_VERIFY_WITH_TIMEOUT(link.isUsable(), 5000);
        for (const QString &message : {QStringLiteral("hello there"), QStringLiteral("ünïcødé ✓")}) {
            std::optional<Result<QString>> answer;
            link.sendChat(message, QStringLiteral("mobile"), nullptr,
                          [&answer](Result<QString> result) { answer = std::move(result); });
            QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
            QVERIFY2(answer->isOk(), qPrintable(answer->error().description()));
            QCOMPARE(answer->value(), QStringLiteral("You said: ") + message);
        }

        QNetworkAccessManager network;
        QNetworkReply *probe =
            network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port))));
        QTRY_VERIFY_WITH_TIMEOUT(probe->isFinished(), 5000);
        QCOMPARE(probe->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(
            QJsonDocument::fromJson(probe->readAll()).object(),
            (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("status"), QStringLiteral("live")}}));
        delete probe;
        FrameworkDetector detector;
        detector.openClawPort = port;
        bool detected = false;
        detector.detect([&detected] { detected = true; });
        QTRY_VERIFY_WITH_TIMEOUT(detected, 10000);
        QCOMPARE(detector.results().first().id, QStringLiteral("openclaw"));
        QCOMPARE(detector.results().first().status, DetectedFramework::Status::running);

        link.disconnect();
        gateway.terminate();
        QVERIFY(OlvaraTest::hasEnded(gateway, 5000));
    }

    void habitsAroundEachChat_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("outcomes"); // of as many chats, "MSG#c0", "MSG#c1", …
        const QString busy = QStringLiteral(
            "error: The agent is busy with another conversation right now. Try again in a moment.");
        // The habits start another client's run or queue a message as each chat arrives, too late
        // for the link to hold it: nothing ties the run that answers a queued message to it, so each
        // gets the busy text. A message the gateway runs at once is answered under its own key.
        QTest::newRow("another client's run across the send")
            << QStringList() << QStringList{"You said: MSG#c0", busy, busy};
        QTest::newRow("another client's message queued ahead")
            << QStringList{"--queued-ahead", "1"} << QStringList{"You said: MSG#c0", busy, busy};
        QTest::newRow("queued behind two")
            << QStringList{"--queued-ahead", "2"} << QStringList{"You said: MSG#c0", busy, busy};
        // Another client's message is queued during c0's run, and c1 behind it; c2 waits in the
        // link until both have run, and then runs at once.
        QTest::newRow("variant: sent during our run, asked again at once")
            << QStringList{"--queued-during-run"}
            << QStringList{"Answer for MSG#c0", busy, "Answer for MSG#c2"};
        // c1 and c2 are queued behind nothing while another client's run closes; another client's
        // message then runs at once under its own key, before their follow-up runs.
        QTest::newRow("another client's message runs at once while ours waits")
            << QStringList{"--other-runs-at-once"} << QStringList{"You said: MSG#c0", busy, busy};
        // c1 and c2 are queued behind nothing, and the run that answers each starts before its
        // empty final.
        QTest::newRow("a queued message's run starts before its empty final")
            << QStringList{"--early-queued-run"} << QStringList{"You said: MSG#c0", busy, busy};
        // Another client queues the same text just before c1 and c2: its run comes first.
        QTest::newRow("the same text queued ahead by another client")
            << QStringList{"--same-text-ahead"} << QStringList{"You said: MSG#c0", busy, busy};
        // c1 runs at once under its own key after two other clients' messages were answered in one
        // run; c2, asked again at once, is queued alone and another client's message runs just after
        // its answer; c3 is answered in one run together with another client's message.
        QTest::newRow("one run for several queued messages")
            << QStringList{"--collect"} << QStringList{"You said: MSG#c0", "Answer for MSG#c1", busy, busy};
    }
    void habitsAroundEachChat()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, outcomes);
        SharedStores stores;
        QProcess gateway;
        const quint16 port = startStandIn(gateway, QStringList{QStringLiteral("--habits")} + options);
        QVERIFY(port);

        OpenClawWebSocket link(OpenClawDeviceIdentity::fromRawPrivateKey(QByteArray(32, '\x2b')));
        // Within each chat's wait: a queued message's run that began before its final counts as
        // having come a second after the session's last run.
        link.changeSettings([](OpenClawLinkSettings &s) { s.queuedRunStartWait = std::chrono::seconds(1); });
        link.connect(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), QStringLiteral("token"));
        QTRY_VERIFY_WITH_TIMEOUT(link.isUsable(), 5000);
        QStringList received;
        const auto ask = [&link, &received](const QString &message) {
            const qsizetype before = received.size();
            link.sendChat(message, QStringLiteral("mobile"), nullptr, [&received](Result<QString> result) {
                received.append(result.isOk() ? result.value()
                                              : QStringLiteral("error: ") + result.error().description());
            });
            return QTest::qWaitFor([&]() { return received.size() > before; }, 10000);
        };
        // The session is idle at first: c0 runs at once.
        for (qsizetype i = 0; i < outcomes.size(); ++i) {
            if (!ask(QStringLiteral("MSG#c%1").arg(i)))
                received.append(QStringLiteral("no end within 10 s"));
        }
        QCOMPARE(received, outcomes);

        link.disconnect();
        gateway.terminate();
        QVERIFY(OlvaraTest::hasEnded(gateway, 5000));
    }
};

QTEST_GUILESS_MAIN(TestGatewayStandIn)
#include "tst_gatewaystandin.moc"
