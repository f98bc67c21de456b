#include "GatewayHttpStandIn.h"
#include "RelayStandin.h"
#include "WaitUntil.h"
#include "core/KeychainManager.h"
#include "openclaw/MemorySyncError.h"
#include "openclaw/MemorySyncService.h"
#include "openclaw/OpenClawClient.h"
#include "platform/Logging.h"
#include "support/SharedStores.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

const QString kEmail = QStringLiteral("sam@example.org");
// Removing the token stored under this key makes every relay call fail with "No relay
// authentication token", so the service reads its token from here.
const QString kTokenKey = QStringLiteral("chat.olvara.bridge.relay");

// Besides the known members, the file carries members the bridge does not model (written_by, mood,
// tag, metadata x) and counters at the signed 64-bit maximum and above 2^53, so tests can check
// they survive a read and write unchanged.
QByteArray storedFileJson()
{
    return R"({"version":"1.0","avatar_id":"global","written_by":"phone",
        "relationship":{"user_name":"Sam","facts":["Lives in Lyon"],"preferences":[],"mood":"calm"},
        "episodes":[{"date":"2025-01-01","summary":"Old.","tag":1}],
        "metadata":{"total_sessions":9223372036854775807,"total_messages":9007199254740993,"x":[1]}})";
}

// Wraps the JSON text as the single message of a chat completion reply.
GatewayHttpStandIn::Reply answer(const QByteArray &json)
{
    return GatewayHttpStandIn::completionReply({QString::fromUtf8(json)});
}

} // namespace

class TestMemorySyncService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One SharedStores for the whole test case holds the settings and secrets that init fills for
    // each test.
    void initTestCase() { m_stores = std::make_unique<SharedStores>(); }
    void cleanupTestCase() { m_stores.reset(); }

    void init()
    {
        m_relay = std::make_unique<RelayStandin>();
        QVERIFY(m_relay->listen());
        // The relayHost setting decides where the service sends relay requests; defaults checks
        // the resulting base URL.
        m_stores->settings().setValue(QStringLiteral("relayHost"), m_relay->host());
        m_token = m_relay->addAccount(kEmail, QStringLiteral("pw"));
        // The relay issued this token for the account; tests check it arrives as "Bearer <token>"
        // and never shows in logs.
        QVERIFY(KeychainManager::shared().save(kTokenKey, m_token));

        m_gateway = std::make_unique<GatewayHttpStandIn>();
        QVERIFY(m_gateway->listen());
        m_client = std::make_shared<OpenClawClient>(m_gateway->url(), QString());
        m_service = std::make_unique<MemorySyncService>(m_client, KeychainManager::shared());
    }
    // The service goes before the client it was given; clearing the secrets leaves the next test
    // without a token until init saves a new one.
    void cleanup()
    {
        m_service.reset();
        m_client.reset();
        m_gateway.reset();
        m_relay.reset();
        m_stores->secrets().clear();
    }

    // The defaults in milliseconds: 30 s before the first run, a 15 min base interval, a 240 min
    // back-off ceiling and 60 s for a relay call; a run is triggered every 10 exchanges.
    void defaults()
    {
        QCOMPARE(m_service->initialSyncDelay, 30000ms);
        QCOMPARE(m_service->baseInterval(), 900000ms);
        QCOMPARE(m_service->maxInterval, 14400000ms);
        QCOMPARE(m_service->currentInterval(), 900000ms);
        QCOMPARE(m_service->exchangeThreshold(), 10);
        QCOMPARE(m_service->relayTimeout, 60000ms);
        QCOMPARE(m_service->memoryAvatarId(), QStringLiteral("global"));
        QCOMPARE(MemorySyncService::relayBaseURL(), QStringLiteral("http://") + m_relay->host());
        QVERIFY(!m_service->isRunning());
    }

    void relayReadAndWrite()
    {
        // Reading an account with no stored file succeeds with no file rather than failing.
        const auto fetched = fetch();
        QVERIFY(fetched && fetched->isOk());
        QVERIFY(!fetched->value().has_value());

        const SoulFile file = SoulFile::fromJson(QJsonDocument::fromJson(storedFileJson()).object()).value();
        const auto pushed = push(file);
        QVERIFY(pushed && pushed->isOk());
        // The relay keeps exactly the JSON the file serialises to.
        QCOMPARE(m_relay->storedMemory(kEmail).toObject(), file.toJson());

        const auto again = fetch();
        QVERIFY(again && again->isOk() && again->value().has_value());
        QCOMPARE(*again->value(), file);

        const QList<RelayStandin::RecordedRequest> requests = m_relay->requests();
        // One GET, one PUT and one GET, each to the same path with the account's bearer token.
        QCOMPARE(requests.size(), 3);
        for (const RelayStandin::RecordedRequest &request : requests) {
            QCOMPARE(request.path, QStringLiteral("/api/memory/global"));
            QCOMPARE(request.headers.value("authorization"), QStringLiteral("Bearer ") + m_token);
        }
        QCOMPARE(requests.at(0).method, QStringLiteral("GET"));
        QVERIFY(requests.at(0).body.isEmpty());
        QCOMPARE(requests.at(1).method, QStringLiteral("PUT"));
        QCOMPARE(requests.at(1).headers.value("content-type"), QStringLiteral("application/json"));
        const QJsonObject body = QJsonDocument::fromJson(requests.at(1).body).object();
        // The write body has a single member, data, holding the file.
        QCOMPARE(body.keys(), QStringList{"data"});
        QCOMPARE(SoulFile::fromJson(body.value("data")).value(), file);
    }

    // A status other than the expected success fails as a relay error, even 201 and 204 for a
    // write; a 200 read whose data lacks required members fails in decoding instead, the case
    // marked by an empty description.
    void relayFailures_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("description");
        QTest::newRow("read 404") << "GET" << 404 << QByteArray("{}") << "Relay error (HTTP 404)";
        QTest::newRow("read 500") << "GET" << 500 << QByteArray("oops") << "Relay error (HTTP 500)";
        QTest::newRow("write 204") << "PUT" << 204 << QByteArray() << "Relay error (HTTP 204)";
        QTest::newRow("write 201") << "PUT" << 201 << QByteArray("{}") << "Relay error (HTTP 201)";
        QTest::newRow("read malformed")
            << "GET" << 200 << QByteArray(R"({"found":true,"data":{"version":"1.0"}})") << QString();
    }
    void relayFailures()
    {
        QFETCH(QString, method);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, description);
        m_relay->setScriptedReply(method, QStringLiteral("/api/memory/global"), {status, body, {}});
        // The row's method decides whether the failure is met by a read or by a write.
        const Error error =
            method == QLatin1String("GET") ? fetch()->error() : push(SoulFile::makeNew("global"))->error();
        if (description.isEmpty()) {
            QCOMPARE(error.domain, QStringLiteral("SoulFileDecodingError"));
        } else {
            QCOMPARE(error.domain, QStringLiteral("MemorySyncError"));
            QCOMPARE(error.code, int(MemorySyncError::RelayError));
            QCOMPARE(error.description(), description);
        }
    }

    // The account token never follows a redirect to another origin.
    void redirectElsewhereCarriesNoToken()
    {
        GatewayHttpStandIn elsewhere;
        QVERIFY(elsewhere.listen());
        const QString target = elsewhere.url().toString() + QStringLiteral("/api/memory/global");
        for (const QString &method : {QStringLiteral("GET"), QStringLiteral("PUT")})
            m_relay->setScriptedReply(method, QStringLiteral("/api/memory/global"),
                                      {307, {}, {{QStringLiteral("Location"), target}}});
        QVERIFY(!fetch()->isOk());
        QVERIFY(!push(SoulFile::makeNew("global"))->isOk());
        // Once the relay has seen both requests, 20 ms more gives any forwarded request time to
        // reach the other server.
        QVERIFY(waitUntil([&] { return m_relay->requests().size() == 2; }));
        QTest::qWait(20);
        QVERIFY(elsewhere.requests().isEmpty());
    }

    // Without a token both calls fail before sending anything, and a sync run that fails this way
    // neither backs off nor counts as empty.
    void noRelayTokenSendsNothing()
    {
        QVERIFY(KeychainManager::shared().remove(kTokenKey));
        QCOMPARE(fetch()->error().description(), QStringLiteral("No relay authentication token"));
        QCOMPARE(push(SoulFile::makeNew("global"))->error(), MemorySyncError::noRelayAuth());
        QVERIFY(m_relay->requests().isEmpty());

        LogCapture log;
        m_service->triggerSync(QStringLiteral("initial"));
        QVERIFY(waitForRun());
        QVERIFY(log.containsExactly(QStringLiteral("Sync failed: No relay authentication token")));
        QCOMPARE(m_service->currentInterval(), 900000ms);
        QCOMPARE(m_service->consecutiveEmptySyncs(), 0);
    }

    // A whole run: the agent is told the known facts, its answer is merged into the stored file,
    // members the bridge does not know survive, counters stay exact, the token never shows.
    void syncMergesAnswerIntoStoredFile()
    {
        storeFile(storedFileJson());
        m_gateway->enqueueChatReply(answer(R"({"new_facts":["Lives in Lyon","Plays chess"],
            "new_preferences":["Short answers"],"recent_activity":"Planning a trip."})"));
        LogCapture log;
        m_service->triggerSync(QStringLiteral("initial"));
        QVERIFY(waitForRun());
        QVERIFY(log.containsExactly(QStringLiteral("Starting sync (reason: initial)")));
        QVERIFY(log.containsExactly(QString::fromUtf8("Sync complete \xE2\x80\x94 2 facts, 1 preferences")));
        QVERIFY(m_service->lastSyncTime().has_value());

        const auto chats = m_gateway->requestsTo(QStringLiteral("/v1/chat/completions"));
        QCOMPARE(chats.size(), 1);
        const QJsonObject chat = chats.first().json();
        // The extraction request is a plain, non-streamed completion with one user message holding
        // the prompt.
        QCOMPARE(chat.value("stream").toBool(true), false);
        const QJsonArray messages = chat.value("messages").toArray();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().toObject().value("role").toString(), QStringLiteral("user"));
        QCOMPARE(messages.first().toObject().value("content").toString(),
                 MemorySyncService::extractionPrompt({"Lives in Lyon"}));

        const QJsonObject stored = m_relay->storedMemory(kEmail).toObject();
        const SoulFile file = SoulFile::fromJson(stored).value();
        QCOMPARE(file.relationship.facts, (QStringList{"Lives in Lyon", "Plays chess"}));
        QCOMPARE(file.relationship.preferences, QStringList{"Short answers"});
        // The activity adds a second episode after the stored one, with the activity as its
        // summary.
        QCOMPARE(file.episodes.size(), 2);
        QCOMPARE(file.episodes.last().summary, QStringLiteral("Planning a trip."));
        QCOMPARE(stored.value("written_by").toString(), QStringLiteral("phone"));
        QCOMPARE(stored.value("relationship").toObject().value("mood").toString(), QStringLiteral("calm"));
        QCOMPARE(stored.value("episodes").toArray().first().toObject().value("tag").toInt(), 1);
        // Checking the compact JSON text rather than parsed numbers proves both counters were
        // written digit for digit.
        const QByteArray written = QJsonDocument(stored).toJson(QJsonDocument::Compact);
        QVERIFY(written.contains("\"total_sessions\":9223372036854775807"));
        QVERIFY(written.contains("\"total_messages\":9007199254740993"));

        // No log line may contain the account token.
        for (const LogCapture::Entry &entry : log.entries())
            QVERIFY2(!entry.message.contains(m_token), qPrintable(entry.message));
    }

    // With nothing stored, the prompt shows the "(none yet)" placeholder and the write creates a
    // version 1.0 file for the global avatar.
    void firstWriteCreatesNewFile()
    {
        m_gateway->enqueueChatReply(answer(R"({"new_facts":["Has a cat"]})"));
        m_service->triggerSync(QStringLiteral("initial"));
        QVERIFY(waitForRun());
        QVERIFY(m_gateway->requestsTo("/v1/chat/completions")
                    .first()
                    .json()
                    .value("messages")
                    .toArray()
                    .first()
                    .toObject()
                    .value("content")
                    .toString()
                    .contains(QStringLiteral("(do NOT repeat these):\n- (none yet)\n\n")));
        const SoulFile file = SoulFile::fromJson(m_relay->storedMemory(kEmail)).value();
        QCOMPARE(file.version, QStringLiteral("1.0"));
        QCOMPARE(file.avatarId, QStringLiteral("global"));
        QCOMPARE(file.relationship.facts, QStringList{"Has a cat"});
    }

    // Another writer changes the file while the agent answers: its change survives the write.
    void writeMergesIntoFreshCopy()
    {
        storeFile(storedFileJson());
        GatewayHttpStandIn::Reply reply = answer(R"({"new_facts":["Plays chess"]})");
        reply.held = true;
        m_gateway->enqueueChatReply(reply);
        m_service->triggerSync(QStringLiteral("initial"));
        QVERIFY(waitUntil([&] { return m_gateway->requestsTo("/v1/chat/completions").size() == 1; }));

        SoulFile changed = SoulFile::fromJson(QJsonDocument::fromJson(storedFileJson()).object()).value();
        changed.relationship.facts.append(QStringLiteral("Written meanwhile"));
        MemorySyncService other(m_client, KeychainManager::shared());
        std::optional<Result<void>> otherWrote;
        other.pushSoulFile(changed, [&](Result<void> r) { otherWrote = r; });
        QVERIFY(waitUntil([&] { return otherWrote.has_value(); }));
        QVERIFY(otherWrote->isOk());

        m_gateway->releaseHeldReplies();
        QVERIFY(waitForRun());
        const SoulFile file = SoulFile::fromJson(m_relay->storedMemory(kEmail)).value();
        QCOMPARE(file.relationship.facts, (QStringList{"Lives in Lyon", "Written meanwhile", "Plays chess"}));
    }

    // An answer with nothing new writes nothing and backs off; a known fact still counts as news.
    void emptyAnswerSkipsWrite_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("writes");
        QTest::newRow("empty lists") << QByteArray(
                                            R"({"new_facts":[],"new_preferences":[],"recent_activity":null})")
                                     << false;
        QTest::newRow("prose") << QByteArray("I know nothing about them.") << false;
        QTest::newRow("known fact") << QByteArray(R"({"new_facts":["Lives in Lyon"]})") << true;
    }
    void emptyAnswerSkipsWrite()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, writes);
        storeFile(storedFileJson());
        // Clearing after storeFile leaves only the run's own requests to count.
        m_relay->clearRequests();
        m_service->startPeriodicSync();
        // One empty sync sets the count to 1 and the interval to 30 min; an empty run raises them
        // to 2 and 60 min, and a write resets them to 0 and 15 min.
        m_service->recordEmptySync(); // start from back-off: a write resets it
        m_gateway->enqueueChatReply(answer(reply));
        LogCapture log;
        m_service->triggerSync(QStringLiteral("initial"));
        QVERIFY(waitForRun());
        int puts = 0;
        for (const auto &request : m_relay->requests())
            puts += request.method == QLatin1String("PUT");
        QCOMPARE(puts, writes ? 1 : 0);
        QCOMPARE(log.contains(QStringLiteral("No new facts, skipping relay push")), !writes);
        QCOMPARE(m_service->consecutiveEmptySyncs(), writes ? 0 : 2);
        QCOMPARE(m_service->currentInterval(), writes ? 900000ms : 3600000ms);
        QCOMPARE(log.contains(QStringLiteral("Reset to 15min interval (new facts found)")), writes);
    }

    // Each row breaks one step of a run and names the line it must log.
    void failuresLeaveBackoffAlone_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("gateway down") << "gateway"
                                      << "Sync skipped (OpenClaw unreachable)";
        QTest::newRow("relay read") << "read"
                                    << "Sync failed: Relay error (HTTP 503)";
        QTest::newRow("relay write") << "write"
                                     << "Sync failed: Relay error (HTTP 401)";
        QTest::newRow("agent chat") << "chat"
                                    << "Sync failed: OpenClaw error (500): agent crashed";
    }
    void failuresLeaveBackoffAlone()
    {
        QFETCH(QString, failure);
        QFETCH(QString, logLine);
        // A 503 from the gateway's models endpoint makes the run skip as unreachable, so
        // reachability is checked there before the run goes on.
        if (failure == QLatin1String("gateway"))
            m_gateway->modelsStatus = 503;
        else if (failure == QLatin1String("read"))
            m_relay->setScriptedReply("GET", "/api/memory/global", {503, "down", {}});
        else if (failure == QLatin1String("write"))
            m_relay->setScriptedReply("PUT", "/api/memory/global", {401, "no", {}});
        // The other rows still get an answer, so their run reaches the relay step that fails.
        if (failure == QLatin1String("chat"))
            m_gateway->enqueueChatReply(GatewayHttpStandIn::errorReply(500, "agent crashed", false));
        else
            m_gateway->enqueueChatReply(answer(R"({"new_facts":["Plays chess"]})"));

        m_service->startPeriodicSync();
        m_service->recordEmptySync();
        LogCapture log;
        m_service->triggerSync(QStringLiteral("initial"));
        QVERIFY(waitForRun());
        QVERIFY2(log.containsExactly(logLine), qPrintable(logLine));
        // A failed run keeps the count of 1 and the 30 min interval set before it, ends the
        // extracting state and records no sync time.
        QCOMPARE(m_service->consecutiveEmptySyncs(), 1);
        QCOMPARE(m_service->currentInterval(), 1800000ms);
        QVERIFY(!m_service->isExtracting());
        QVERIFY(!m_service->lastSyncTime());
    }

    // Each empty sync doubles the interval from the 15 min base: 30, 60, 120, then 240 min.
    void backoffSteps()
    {
        LogCapture log;
        m_service->startPeriodicSync();
        QVERIFY(log.containsExactly(QStringLiteral("Sync started (base: 15min, max backoff: 240min)")));
        const QList<std::chrono::milliseconds> periods{1800000ms, 3600000ms, 7200000ms, 14400000ms};
        for (int n = 1; n <= 4; ++n) {
            m_service->recordEmptySync();
            QCOMPARE(m_service->currentInterval(), periods.at(n - 1));
            QVERIFY(log.containsExactly(QStringLiteral("Backed off to %1min interval (%2 empty syncs)")
                                            .arg(periods.at(n - 1).count() / 60000)
                                            .arg(n)));
        }
        log.clear();
        // A fifth empty sync stays at the 240 min ceiling and logs nothing.
        m_service->recordEmptySync();
        QCOMPARE(m_service->currentInterval(), 14400000ms);
        QVERIFY(log.entries().isEmpty());

        // Bridge activity resets the interval and the empty count while the timer keeps running.
        m_service->recordExchange();
        QCOMPARE(m_service->currentInterval(), 900000ms);
        QCOMPARE(m_service->consecutiveEmptySyncs(), 0);
        QVERIFY(log.containsExactly(QStringLiteral("Reset to 15min interval (bridge activity)")));
        QVERIFY(m_service->isRunning());

        m_service->stopPeriodicSync();
        QVERIFY(!m_service->isRunning());
        QVERIFY(log.containsExactly(QStringLiteral("Periodic sync stopped")));
    }

    // The tenth exchange starts a run at once, before recordExchange returns, with the reason
    // "exchange_threshold", and sets the counter back to 0.
    void tenthExchangeTriggersSync()
    {
        QSignalSpy started(m_service.get(), &MemorySyncService::syncRunStarted);
        for (int i = 0; i < 9; ++i)
            m_service->recordExchange();
        QCOMPARE(started.size(), 0);
        m_service->recordExchange();
        QCOMPARE(started.size(), 1);
        QCOMPARE(started.first().first().toString(), QStringLiteral("exchange_threshold"));
        QCOMPARE(m_service->exchangeCount(), 0);
        m_service->recordExchange(); // the first of the next ten, even while the run goes on
        QCOMPARE(m_service->exchangeCount(), 1);
        QVERIFY(waitForRun());
    }

    // A second startPeriodicSync is ignored: one start line and one initial run after the 20 ms
    // delay.
    void firstSyncAfterDelayAndOnlyOnce()
    {
        m_service->initialSyncDelay = 20ms;
        QSignalSpy started(m_service.get(), &MemorySyncService::syncRunStarted);
        LogCapture log;
        m_service->startPeriodicSync();
        m_service->startPeriodicSync();
        QVERIFY(waitUntil([&] { return started.size() == 1; }));
        QCOMPARE(started.first().first().toString(), QStringLiteral("initial"));
        QVERIFY(waitForRun());
        QTest::qWait(50);
        QCOMPARE(started.size(), 1);
        int startLogs = 0;
        for (const auto &entry : log.entries())
            startLogs += entry.message.startsWith(QStringLiteral("Sync started"));
        QCOMPARE(startLogs, 1);
    }

    // Timer ticks: skipped without news of activity, run otherwise.
    void timerTicks_data()
    {
        QTest::addColumn<bool>("chatBeforeFirstRun");
        QTest::addColumn<bool>("firstRunEmpty");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no activity since last run")
            << true << false << "Sync skipped (no activity since last sync)";
        QTest::newRow("never any activity, backed off")
            << false << true << "Sync skipped (no bridge activity, in backoff)";
        QTest::newRow("never any activity, not backed off")
            << false << false << "Starting sync (reason: timer)";
    }
    // The first queued reply answers the initial run, empty in the back-off row; the second
    // answers a timer run.
    void timerTicks()
    {
        QFETCH(bool, chatBeforeFirstRun);
        QFETCH(bool, firstRunEmpty);
        QFETCH(QString, expected);
        m_gateway->enqueueChatReply(answer(firstRunEmpty ? "{}" : R"({"new_facts":["Plays chess"]})"));
        m_gateway->enqueueChatReply(answer(R"({"new_facts":["Plays chess"]})"));
        // Intervals of 1 ms, 100 ms and 200 ms bring the initial run and the timer ticks well
        // inside the wait.
        m_service->initialSyncDelay = 1ms;
        m_service->setBaseInterval(100ms);
        m_service->maxInterval = 200ms;
        LogCapture log;
        m_service->startPeriodicSync();
        // Recorded just after start, so the exchange comes before the first run and none after it.
        if (chatBeforeFirstRun)
            m_service->recordExchange();
        QVERIFY2(waitUntil([&] { return log.containsExactly(expected); }), qPrintable(expected));
        m_service->stopPeriodicSync();
        // Waits for any run still going before cleanup destroys the service.
        QVERIFY(waitUntil([&] { return !m_service->isExtracting(); }));
    }

    // A trigger while a run waits on the agent is logged and starts nothing: the spy still counts
    // one run.
    void triggerDuringRunIsSkipped()
    {
        GatewayHttpStandIn::Reply reply = answer(R"({"new_facts":["Plays chess"]})");
        reply.held = true;
        m_gateway->enqueueChatReply(reply);
        LogCapture log;
        QSignalSpy started(m_service.get(), &MemorySyncService::syncRunStarted);
        m_service->triggerSync(QStringLiteral("initial"));
        QVERIFY(waitUntil([&] { return m_gateway->requestsTo("/v1/chat/completions").size() == 1; }));
        m_service->triggerSync(QStringLiteral("exchange_threshold"));
        QVERIFY(log.containsExactly(QStringLiteral("Sync skipped (already in progress)")));
        QCOMPARE(started.size(), 1);
        m_gateway->releaseHeldReplies();
        QVERIFY(waitForRun());
    }

    // A run that ends after stopPeriodicSync still counts its empty answer but starts no timer
    // again.
    void runEndingAfterStopSchedulesNoTimer()
    {
        GatewayHttpStandIn::Reply reply = answer("{}");
        reply.held = true;
        m_gateway->enqueueChatReply(reply);
        m_service->startPeriodicSync();
        m_service->triggerSync(QStringLiteral("initial"));
        QVERIFY(waitUntil([&] { return m_gateway->requestsTo("/v1/chat/completions").size() == 1; }));
        m_service->stopPeriodicSync();
        m_gateway->releaseHeldReplies();
        QVERIFY(waitForRun());
        QCOMPARE(m_service->consecutiveEmptySyncs(), 1);
        QVERIFY(!m_service->isRunning());
    }

    // A run in progress still writes what the agent said after its service was dropped.
    void runOutlivesDroppedService()
    {
        GatewayHttpStandIn::Reply reply = answer(R"({"new_facts":["Plays chess"]})");
        reply.held = true;
        m_gateway->enqueueChatReply(reply);
        m_service->triggerSync(QStringLiteral("initial"));
        QVERIFY(waitUntil([&] { return m_gateway->requestsTo("/v1/chat/completions").size() == 1; }));
        m_service.reset();
        m_gateway->releaseHeldReplies();
        QVERIFY(waitUntil([&] { return m_relay->storedMemory(kEmail).isObject(); }));
        QCOMPARE(SoulFile::fromJson(m_relay->storedMemory(kEmail)).value().relationship.facts,
                 QStringList{"Plays chess"});
    }

private:
    // Returns false if the extracting state has not ended within 10 s.
    bool waitForRun()
    {
        return waitUntil([this] { return !m_service->isExtracting(); }, 10000);
    }

    // Returns an empty optional if the callback has not come within 10 s.
    std::optional<Result<std::optional<SoulFile>>> fetch()
    {
        std::optional<Result<std::optional<SoulFile>>> result;
        m_service->fetchSoulFile([&](Result<std::optional<SoulFile>> r) { result = r; });
        (void)waitUntil([&] { return result.has_value(); }, 10000);
        return result;
    }

    std::optional<Result<void>> push(const SoulFile &file)
    {
        std::optional<Result<void>> result;
        m_service->pushSoulFile(file, [&](Result<void> r) { result = r; });
        (void)waitUntil([&] { return result.has_value(); }, 10000);
        return result;
    }

    // QVERIFY here returns only from this helper, so the calling test goes on even if the write
    // failed.
    void storeFile(const QByteArray &json)
    {
        const auto pushed = push(SoulFile::fromJson(QJsonDocument::fromJson(json).object()).value());
        QVERIFY(pushed && pushed->isOk());
    }

    std::unique_ptr<SharedStores> m_stores;
    std::unique_ptr<RelayStandin> m_relay;
    std::unique_ptr<GatewayHttpStandIn> m_gateway;
    // Shared between the service and, in writeMergesIntoFreshCopy, a second service.
    std::shared_ptr<OpenClawClient> m_client;
    std::unique_ptr<MemorySyncService> m_service;
    QString m_token;
};

QTEST_GUILESS_MAIN(TestMemorySyncService)
#include "tst_memorysyncservice.moc"
