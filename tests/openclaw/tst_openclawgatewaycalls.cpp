/*
 * Tests the request layer of the gateway link and its reader of gateway errors. Each slot builds
 * an OpenClawGatewayCalls around a send function that records the text or reports whether the
 * socket is open. call() sends a "req" frame under a fresh id and keeps the callback, and route()
 * hands a frame to the callback kept under its id, returning whether one was waiting. The
 * data-driven slots pass answer frames through OpenClawGatewayError::of and compare the code, the
 * message and the logged line.
 */
#include "openclaw/OpenClawGatewayCalls.h"
#include "openclaw/OpenClawGatewayError.h"

#include <QJsonDocument>
#include <QTest>

// The request layer of the gateway link: each answer reaches the caller of its request, once; and
// the one reader of the gateway's errors.

namespace {

// Builds a response frame; the keys in extra are inserted last, so they can replace type, id or
// ok.
QJsonObject answer(const QString &id, bool ok, const QJsonObject &extra = {})
{
    QJsonObject frame{{QStringLiteral("type"), QStringLiteral("res")},
                      {QStringLiteral("id"), id},
                      {QStringLiteral("ok"), ok}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        frame.insert(it.key(), it.value());
    return frame;
}

} // namespace

class TestOpenClawGatewayCalls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answersReachTheirCallerOnce()
    {
        QStringList sent;
        // Returning true tells call() the text went out; every sent text is kept so the frame can
        // be checked.
        OpenClawGatewayCalls calls([&sent](const QString &text) {
            sent.append(text);
            return true;
        });
        QStringList received;
        const QString first =
            calls.call(QStringLiteral("chat.history"), {{"sessionKey", "s"}},
                       [&received](const QJsonObject &frame, bool ok) {
                           received.append(QStringLiteral("first ") + (ok ? "ok" : "not ok") +
                                           frame.value("payload").toObject().value("n").toString());
                       });
        const QString second =
            calls.call(QStringLiteral("chat.abort"), {}, [&received](const QJsonObject &, bool ok) {
                received.append(QStringLiteral("second ") + (ok ? "ok" : "not ok"));
            });
        // Ids must be non-empty and distinct, or routing by id could not tell the two callbacks
        // apart.
        QVERIFY(!first.isEmpty() && first != second);
        QCOMPARE(sent.size(), 2);
        // The sent text, parsed back, must be exactly the request frame with no further keys.
        const QJsonObject frame = QJsonDocument::fromJson(sent.first().toUtf8()).object();
        QCOMPARE(frame, (QJsonObject{{"type", "req"},
                                     {"id", first},
                                     {"method", "chat.history"},
                                     {"params", QJsonObject{{"sessionKey", "s"}}}}));

        // Answers in any order, each to its own caller; a repeated or unknown id reaches nobody.
        QVERIFY(calls.route(answer(second, false)));
        // The payload's "n" is "!", so the first callback records "first ok!".
        QVERIFY(calls.route(answer(first, true, {{"payload", QJsonObject{{"n", "!"}}}})));
        // The same id a second time finds nothing: the callback was dropped after its one answer.
        QVERIFY(!calls.route(answer(first, true)));
        QVERIFY(!calls.route(answer(QStringLiteral("unknown"), true)));
        // A frame without an id reaches no callback.
        QVERIFY(!calls.route(QJsonObject{{"type", "res"}, {"ok", true}}));
        QCOMPARE(received, (QStringList{"second not ok", "first ok!"}));
        // "ok" counts only as a true boolean.
        const QString third = calls.call(QStringLiteral("x"), {}, [&received](const QJsonObject &, bool ok) {
            received.append(ok ? "third ok" : "third not ok");
        });
        // The string "true" is not a boolean, so the callback gets ok false; the frame has no
        // "type", yet it is routed by its id.
        QVERIFY(calls.route(QJsonObject{{"id", third}, {"ok", "true"}}));
        QCOMPARE(received.last(), QStringLiteral("third not ok"));
    }

    void unsentOrForgottenCallsGetNoAnswer()
    {
        bool socketOpen = false;
        OpenClawGatewayCalls calls([&socketOpen](const QString &) { return socketOpen; });
        int answers = 0;
        const auto count = [&answers](const QJsonObject &, bool) { ++answers; };
        // While the send function returns false, call() returns an empty id.
        QVERIFY(calls.call(QStringLiteral("chat.send"), {}, count).isEmpty());
        socketOpen = true;
        const QString id = calls.call(QStringLiteral("chat.send"), {}, count);
        QVERIFY(calls.isWaiting(id));
        calls.forgetAll(); // the socket went
        // After forgetAll() the id waits no longer, so route() returns false and the callback
        // never runs.
        QVERIFY(!calls.route(answer(id, true)));
        QCOMPARE(answers, 0);
    }

    void gatewayErrors_data()
    {
        QTest::addColumn<QJsonObject>("frame");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged");
        QTest::newRow("code and message")
            << answer("1", false, {{"error", QJsonObject{{"code", "INVALID_REQUEST"}, {"message", "bad"}}}})
            << "INVALID_REQUEST"
            << "bad"
            << "[INVALID_REQUEST] bad";
        QTest::newRow("no message") << answer("1", false, {{"error", QJsonObject{{"code", "X"}}}}) << "X"
                                    << "Unknown error"
                                    << "[X] Unknown error";
        QTest::newRow("message not a string")
            << answer("1", false, {{"error", QJsonObject{{"code", "X"}, {"message", 5}}}}) << "X"
            << "Unknown error"
            << "[X] Unknown error";
        // With no error object the code is empty, giving "[]" in the logged line.
        QTest::newRow("no error at all") << answer("1", false) << ""
                                         << "Unknown error"
                                         << "[] Unknown error";
    }
    void gatewayErrors()
    {
        QFETCH(QJsonObject, frame);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, logged);
        // of() reads error.code and error.message; loggable() writes them as "[code] message".
        const OpenClawGatewayError error = OpenClawGatewayError::of(frame);
        QCOMPARE(error.code, code);
        QCOMPARE(error.message, message);
        QCOMPARE(error.loggable(), logged);
    }
};

QTEST_GUILESS_MAIN(TestOpenClawGatewayCalls)
#include "tst_openclawgatewaycalls.moc"
