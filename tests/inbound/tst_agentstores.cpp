// The per-agent stores, the notification budget and the two tables of calls waiting for the relay.

#include "inbound/AgentMemoryAccessStore.h"
#include "inbound/AgentNotificationDispatcher.h"
#include "inbound/AgentPersonalityStore.h"
#include "inbound/MemoryRequestDispatcher.h"
#include "inbound/NotificationBudget.h"
#include "platform/StoredNames.h"
#include "support/SharedStores.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// Fake relay sink: collects every message it is given, or refuses each one while fail is set.
struct Recorder
{
    QList<QJsonObject> sent;
    bool fail = false;

    RelaySender sender()
    {
        // The lambda captures this, so the sender must not outlive its Recorder; every test keeps
        // its Recorder on the stack for as long as the call it made can still send.
        return RelaySender([this](const QJsonObject &message) {
            // A refusal returns the error and does not record the message.
            if (fail)
                return Result<void>::failure(
                    Error{QStringLiteral("Test"), 1, QStringLiteral("socket closed")});
            sent.append(message);
            return Result<void>::ok();
        });
    }
};

} // namespace

class TestAgentStores : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SharedStores> m_stores;

private Q_SLOTS:
    // The shared stores are built once for all test functions and released after the last one.
    void initTestCase() { m_stores = std::make_unique<SharedStores>(SharedStores::Secrets::untouched); }

    void cleanupTestCase() { m_stores.reset(); }

    // ---- personality store

    void personalityStoreLoadsOnlyMapsOfStrings_data()
    {
        QTest::addColumn<QJsonValue>("storedHints");
        QTest::addColumn<QString>("expected"); // hint of "k", empty: none
        QTest::newRow("object") << QJsonValue(QJsonObject{{"k", "calm"}}) << "calm";
        // JSON text held in a string is also accepted and parsed into the map.
        QTest::newRow("JSON text") << QJsonValue(QStringLiteral(R"({"k":"calm"})")) << "calm";
        // A single non-string member makes the whole map refused, so even "k" has no hint.
        QTest::newRow("a number member") << QJsonValue(QJsonObject{{"k", "calm"}, {"j", 3}}) << "";
        QTest::newRow("broken text") << QJsonValue(QStringLiteral("{not json")) << "";
        QTest::newRow("array") << QJsonValue(QJsonArray{"calm"}) << "";
    }
    void personalityStoreLoadsOnlyMapsOfStrings()
    {
        QFETCH(QJsonValue, storedHints);
        QFETCH(QString, expected);
        // All three keys are written before resetForTesting, which reloads the store from the
        // settings.
        Settings::shared().setValue(SettingsKey::agentPersonalityHints, storedHints);
        Settings::shared().setValue(SettingsKey::agentPersonalityOverrides, QJsonObject{{"o", "stern"}});
        Settings::shared().setValue(SettingsKey::allowPersonalityHints, true);
        AgentPersonalityStore &store = AgentPersonalityStore::shared();
        store.resetForTesting();
        QVERIFY(store.allowHints());
        QCOMPARE(store.hints().value("k"), expected);
        // resolve gives its second argument when the agent has no usable hint; the override for
        // "o" applies whatever the hints map holds.
        QCOMPARE(store.resolve("k", "fallback"), expected.isEmpty() ? QStringLiteral("fallback") : expected);
        QCOMPARE(store.resolve("o", "fallback"), QStringLiteral("stern"));
        QCOMPARE(store.resolve("unknown", "fallback"), QStringLiteral("fallback"));
    }

    void personalityAllowHintsIsPublished()
    {
        // Without the stored key, hints start disallowed.
        Settings::shared().remove(SettingsKey::allowPersonalityHints);
        AgentPersonalityStore &store = AgentPersonalityStore::shared();
        store.resetForTesting();
        QVERIFY(!store.allowHints());
        // A hint set while hints are disallowed is kept but not used by resolve.
        store.setHint("k", "Bright");
        QCOMPARE(store.resolve("k", "d"), QStringLiteral("d"));
        QSignalSpy changed(&store, &AgentPersonalityStore::allowHintsChanged);
        // Setting the same value twice emits allowHintsChanged once: the signal fires only on an
        // actual change, and the kept hint then applies.
        store.setAllowHints(true);
        store.setAllowHints(true);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(store.resolve("k", "d"), QStringLiteral("Bright"));
        // Only the published value changes; the settings window writes the key.
        QVERIFY(!Settings::shared().contains(SettingsKey::allowPersonalityHints));
    }

    // ---- memory access store

    void memoryAccessReadsAListOfTexts_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QStringList>("allowed");
        // An undefined value stands for no stored key at all; the test removes the key in that
        // case.
        QTest::newRow("absent") << QJsonValue() << QStringList{};
        QTest::newRow("two keys") << QJsonValue(QJsonArray{"s1", "s2"}) << QStringList{"s1", "s2"};
        QTest::newRow("not a list") << QJsonValue(QStringLiteral("s1")) << QStringList{};
        // A list with one non-text entry is refused as a whole, so not even "s1" is allowed.
        QTest::newRow("mixed list") << QJsonValue(QJsonArray{"s1", 2}) << QStringList{};
    }
    void memoryAccessReadsAListOfTexts()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QStringList, allowed);
        if (stored.isUndefined())
            Settings::shared().remove(SettingsKey::agentMemoryAccess);
        else
            Settings::shared().setValue(SettingsKey::agentMemoryAccess, stored);
        // load rereads the settings into the shared store; without it the previous row's set would
        // remain.
        AgentMemoryAccessStore::shared().load();
        QCOMPARE(AgentMemoryAccessStore::shared().allowed(), QSet<QString>(allowed.begin(), allowed.end()));
        QCOMPARE(AgentMemoryAccessStore::shared().isAllowed("s1"), allowed.contains("s1"));
    }

    // ---- notification budget

    void budgetHourWindow()
    {
        // The shared budget is reset at the start and at the end, so other tests meet empty
        // counters.
        NotificationBudget &budget = NotificationBudget::shared();
        budget.resetForTesting();
        // The clock lambda reads now by reference, so each assignment to now moves the budget's
        // clock.
        QDateTime now = QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
        budget.setClock([&now] { return now; });
        // Five counted notifications one minute apart fill agent "a"'s hour budget of five.
        for (int i = 0; i < 5; ++i) {
            QVERIFY(budget.consume("a", "high"));
            now = now.addSecs(60);
        }
        // The sixth within the hour is refused, whatever its case.
        QVERIFY(!budget.consume("a", "high"));
        QVERIFY(!budget.consume("a", "HIGH")); // only exactly "low" goes uncounted
        QVERIFY(budget.consume("a", "low"));
        QVERIFY(budget.consume("b", "medium")); // budgets are per agent
        // Exactly 3600 s after the window began is still inside it.
        now = QDateTime(QDate(2026, 1, 5), QTime(10, 0), Qt::UTC);
        QVERIFY(!budget.consume("a", "high"));
        now = now.addSecs(1);
        // One second past the hour opens a new window starting now with count 1. The day count is
        // 6 (five earlier plus this one), so refused calls were never counted.
        QVERIFY(budget.consume("a", "high"));
        QCOMPARE(budget.counters().value("a").hourCount, 1);
        QCOMPARE(budget.counters().value("a").hourWindowStart, now);
        QCOMPARE(budget.counters().value("a").dayCount, 6);
        budget.resetForTesting();
    }

    void budgetDayWindow()
    {
        NotificationBudget &budget = NotificationBudget::shared();
        budget.resetForTesting();
        const QDateTime start = QDateTime(QDate(2026, 1, 5), QTime(0, 0), Qt::UTC);
        QDateTime now = start;
        budget.setClock([&now] { return now; });
        // Four an hour never hits the hour limit: the 21st within the day is refused.
        for (int i = 0; i < 20; ++i) {
            // Call i falls in block i/4, blocks 3601 s apart, plus i%4 seconds: call 5 is at 3601
            // + 1 = 3602 s. Each block starts more than an hour after the last one began, so it
            // opens a new hour window and holds only four calls.
            now = start.addSecs((i / 4) * 3601 + (i % 4));
            QVERIFY2(budget.consume("a", "medium"), qPrintable(QString::number(i)));
        }
        // A new hour window again (more than 3600 s after the block at 4 * 3601), so this refusal
        // comes from the day limit of 20.
        now = start.addSecs(5 * 3601 + 10);
        QVERIFY(!budget.consume("a", "medium"));
        QCOMPARE(budget.counters().value("a").dayCount, 20);
        // One second past a full day from the first call starts a new day window with count 1.
        now = start.addSecs(86401);
        QVERIFY(budget.consume("a", "medium"));
        QCOMPARE(budget.counters().value("a").dayCount, 1);
        budget.resetForTesting();
    }

    void budgetNeverCountsLow()
    {
        NotificationBudget &budget = NotificationBudget::shared();
        budget.resetForTesting();
        // Thirty low notifications all pass and not one creates a counter.
        for (int i = 0; i < 30; ++i)
            QVERIFY(budget.consume("a", "low"));
        QVERIFY(budget.counters().isEmpty());
    }

    // ---- notification dispatcher

    void notificationRepliesTable_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("result");
        // A reply with a text result is delivered with that result and its conversation id.
        QTest::newRow("answered") << QJsonObject{{"message_id", "M1"},
                                                 {"result", "answered"},
                                                 {"conversation_id", "c-7"}}
                                  << true << "answered";
        // A missing or non-text result still ends the wait, reported as "unavailable".
        QTest::newRow("no result") << QJsonObject{{"message_id", "M1"}} << true << "unavailable";
        QTest::newRow("result not text")
            << QJsonObject{{"message_id", "M1"}, {"result", 3}} << true << "unavailable";
        // Replies whose id is unknown, not text or missing are not taken and leave M1 pending.
        QTest::newRow("unknown id") << QJsonObject{{"message_id", "M2"}, {"result", "answered"}} << false
                                    << "";
        QTest::newRow("id not text") << QJsonObject{{"message_id", 1}, {"result", "answered"}} << false << "";
        QTest::newRow("no id") << QJsonObject{{"result", "answered"}} << false << "";
    }
    void notificationRepliesTable()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, taken);
        QFETCH(QString, result);
        AgentNotificationDispatcher &dispatcher = AgentNotificationDispatcher::shared();
        Recorder relay;
        int calls = 0;
        AgentNotificationDispatcher::NotificationResult got;
        // The 60 s timeout cannot expire during the test; send hands the message to the relay at
        // once, as the sent count shows.
        dispatcher.send("M1", QJsonObject{{"type", "agent_notification"}}, relay.sender(), 60s,
                        [&](const AgentNotificationDispatcher::NotificationResult &r) {
                            ++calls;
                            got = r;
                        });
        QCOMPARE(relay.sent.size(), 1);
        // startedAt has a value only while the id is pending.
        QVERIFY(dispatcher.startedAt("M1").has_value());
        QCOMPARE(dispatcher.handleReply(reply), taken);
        QCOMPARE(calls, taken ? 1 : 0);
        if (taken) {
            QCOMPARE(got.result, result);
            // The conversation id is passed on only when the reply holds it as text.
            QCOMPARE(got.conversationId,
                     reply.value("conversation_id").isString()
                         ? std::optional<QString>(reply.value("conversation_id").toString())
                         : std::nullopt);
            QVERIFY(!got.timedOut);
            // A second reply for the same id is dropped.
            QVERIFY(!dispatcher.handleReply(reply));
        } else {
            // In the untaken rows a bare reply for M1 then ends the wait (calls reaches 1),
            // leaving the shared dispatcher empty for the next row.
            QVERIFY(dispatcher.handleReply({{"message_id", "M1"}}));
        }
        QCOMPARE(calls, 1);
        QCOMPARE(dispatcher.pendingCount(), 0);
    }

    void notificationSendFailureAndTimeout()
    {
        AgentNotificationDispatcher &dispatcher = AgentNotificationDispatcher::shared();
        Recorder relay;
        // A failed send finishes inside send itself, with result "error" and the sender's text
        // after a fixed prefix, and leaves nothing pending.
        relay.fail = true;
        std::optional<AgentNotificationDispatcher::NotificationResult> got;
        dispatcher.send("F1", {}, relay.sender(), 60s, [&](const auto &r) { got = r; });
        QVERIFY(got);
        QCOMPARE(got->result, QStringLiteral("error"));
        QCOMPARE(got->error, std::optional<QString>(QStringLiteral("relay send failed: socket closed")));
        QCOMPARE(dispatcher.pendingCount(), 0);

        relay.fail = false;
        got.reset();
        int calls = 0;
        // A 10 ms timeout; the wait below spins the event loop until it fires.
        dispatcher.send("T1", {}, relay.sender(), 10ms, [&](const auto &r) {
            ++calls;
            got = r;
        });
        QTRY_VERIFY(got.has_value());
        QCOMPARE(got->result, QStringLiteral("unavailable"));
        QVERIFY(got->timedOut);
        // Once timed out the id is gone, so a late reply is not taken.
        QVERIFY(!dispatcher.handleReply({{"message_id", "T1"}, {"result", "late"}}));
        // Waits past the timeout again to show the callback does not run a second time.
        QTest::qWait(30);
        QCOMPARE(calls, 1);
    }

    void notificationDuplicateIdDoesNotStealTheWait()
    {
        AgentNotificationDispatcher &dispatcher = AgentNotificationDispatcher::shared();
        Recorder relay;
        QStringList order;
        // The first send registers D1 and hands it to the relay.
        dispatcher.send("D1", {}, relay.sender(), 60s, [&](const auto &r) { order << "first:" + r.result; });
        // A second send with an id still pending fails at once with "error", is never handed to
        // the relay and leaves the first wait in place.
        dispatcher.send("D1", {}, relay.sender(), 60s, [&](const auto &r) { order << "second:" + r.result; });
        QCOMPARE(order, QStringList{"second:error"});
        // The reply goes to the first caller, the one still waiting.
        dispatcher.handleReply({{"message_id", "D1"}, {"result", "ok"}});
        QCOMPARE(order, (QStringList{"second:error", "first:ok"}));
        QCOMPARE(relay.sent.size(), 1);
    }

    // ---- memory dispatcher

    void memoryRepliesTable_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QJsonValue>("value"); // undefined: a failure
        QTest::newRow("text") << QJsonObject{{"request_id", "R1"}, {"result", "facts"}} << true
                              << QJsonValue("facts");
        // A missing result is delivered as an empty JSON object, not as a failure.
        QTest::newRow("absent result")
            << QJsonObject{{"request_id", "R1"}} << true << QJsonValue(QJsonObject());
        // An error member makes the reply a failure whose text is "Invalid response: " followed by
        // the error.
        QTest::newRow("error") << QJsonObject{{"request_id", "R1"}, {"error", "boom"}} << true
                               << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("unknown id") << QJsonObject{{"request_id", "R9"}, {"result", "x"}} << false
                                    << QJsonValue();
        QTest::newRow("id not text") << QJsonObject{{"request_id", 1}} << false << QJsonValue();
    }
    void memoryRepliesTable()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, taken);
        QFETCH(QJsonValue, value);
        MemoryRequestDispatcher &dispatcher = MemoryRequestDispatcher::shared();
        Recorder relay;
        int calls = 0;
        std::optional<Result<QJsonValue>> got;
        dispatcher.send("R1", {}, relay.sender(), 60s, [&](const Result<QJsonValue> &r) {
            ++calls;
            got = r;
        });
        QCOMPARE(dispatcher.handleReply(reply), taken);
        if (!taken) {
            // The untaken rows leave R1 pending; a bare reply ends it so the shared dispatcher is
            // empty afterwards.
            QVERIFY(!got);
            QVERIFY(dispatcher.handleReply({{"request_id", "R1"}}));
            QCOMPARE(dispatcher.pendingCount(), 0);
            return;
        }
        QCOMPARE(calls, 1);
        if (value.isUndefined()) {
            QVERIFY(!got->isOk());
            QCOMPARE(got->error().description(), QStringLiteral("Invalid response: boom"));
        } else {
            QVERIFY(got->isOk());
            QCOMPARE(got->value(), value);
        }
        QVERIFY(!dispatcher.handleReply(reply)); // late duplicate
        QCOMPARE(calls, 1);
    }

    void memoryTimeoutAndSendFailure()
    {
        MemoryRequestDispatcher &dispatcher = MemoryRequestDispatcher::shared();
        Recorder relay;
        std::optional<Result<QJsonValue>> got;
        // On timeout the callback receives the failure "Request cancelled", and the id is dropped
        // so a late reply is refused.
        dispatcher.send("R2", {}, relay.sender(), 10ms, [&](const Result<QJsonValue> &r) { got = r; });
        QTRY_VERIFY(got.has_value());
        QCOMPARE(got->error().description(), QStringLiteral("Request cancelled"));
        QVERIFY(!dispatcher.handleReply({{"request_id", "R2"}, {"result", "late"}}));

        relay.fail = true;
        got.reset();
        // A failed send is reported at once with the sender's own error text, and nothing stays
        // pending.
        dispatcher.send("R3", {}, relay.sender(), 10ms, [&](const Result<QJsonValue> &r) { got = r; });
        QVERIFY(got);
        QCOMPARE(got->error().description(), QStringLiteral("socket closed"));
        QCOMPARE(dispatcher.pendingCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestAgentStores)
#include "tst_agentstores.moc"
