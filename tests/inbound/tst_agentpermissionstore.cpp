// The per-agent permission store: decisions, records, the stored form in the settings, and an
// unreadable stored value that must survive untouched.
#include "inbound/AgentPermissionStore.h"
#include "inbound/PermissionPrompter.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// Answers every question at once (later, on the event loop) with a fixed answer.
class FixedPrompter : public PermissionPrompter
{
public:
    // The answer given to every later question; a test changes it between requests.
    Answer answer = Answer::Allow;
    // Counts calls to ask, so a test can check that every request reached the prompter, including
    // those whose answer was not stored.
    int asked = 0;
    // Ignores the identity, the tool name and the cancellation token; only the completion callback
    // is used.
    void ask(const AgentIdentity &, const QString &, std::function<void(Answer)> done,
             std::shared_ptr<CallCancellation>) override
    {
        ++asked;
        // The answer is captured by value when ask runs, so changing answer afterwards does not
        // alter a question already in flight. The zero-delay timer makes the callback run only
        // once control is back on the event loop, never inside ask itself.
        QTimer::singleShot(0, [done, a = answer] { done(a); });
    }
};

// Identity used by most tests, given as key, display name and version. Records are looked up by
// the key (apiKey), never by the name.
const AgentIdentity kAgent{QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("Claude Code"),
                           QStringLiteral("1.0")};
// Settings key holding the whole map of records, one member per agent key.
const QString kKey = SettingsKey::agentPermissions;

} // namespace

// Each test uses a settings file in a private temporary folder rather than the shared settings.
class TestAgentPermissionStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();

    void firstAnswerMakesTheRecord();
    void denyMovesAToolOutOfAllowed();
    void bothSetsMeanAllowed();
    void storedFormRoundTrips();
    void unreadableStoredValues_data();
    void unreadableStoredValues();
    void requestPermissionStoresLastingAnswersOnly();

private:
    // Lives for the whole run; every test reuses the same file path inside it.
    QTemporaryDir m_dir;
    std::unique_ptr<Settings> m_settings;
};

void TestAgentPermissionStore::init()
{
    // The file is removed before a fresh Settings is built on it, so nothing one test stored is
    // read by the next; when the file does not exist yet the remove simply fails.
    QFile::remove(m_dir.filePath(QStringLiteral("settings.json")));
    m_settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.json")));
}

void TestAgentPermissionStore::firstAnswerMakesTheRecord()
{
    // A store over an empty settings file has no record, so every tool still lacks a decision.
    AgentPermissionStore store(m_settings.get());
    QCOMPARE(store.decision(kAgent.apiKey, QStringLiteral("olvara.speak")), std::nullopt);
    // Moved back one millisecond so that a firstSeen stamped within the same millisecond still
    // counts as at or after it.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    store.recordDecision(kAgent, QStringLiteral("olvara.speak"), true);
    const auto record = store.records().value(kAgent.apiKey);
    QCOMPARE(record.agentKey, kAgent.apiKey);
    QCOMPARE(record.displayName, QStringLiteral("Claude Code"));
    // A new record starts at the UrgentOnly tier, and the notificationTier lookup by key reports
    // the same.
    QCOMPARE(record.notificationTier, AgentPermissionStore::NotificationTier::UrgentOnly);
    QVERIFY(record.firstSeen >= before && record.firstSeen <= QDateTime::currentDateTimeUtc());
    QCOMPARE(store.notificationTier(kAgent.apiKey), AgentPermissionStore::NotificationTier::UrgentOnly);

    // Later answers keep name, first sighting and tier; the same name under another key is another agent.
    AgentIdentity renamed = kAgent;
    renamed.name = QStringLiteral("Renamed");
    // A denial for a second tool under the same key, now with a changed display name.
    store.recordDecision(renamed, QStringLiteral("olvara.notify_user"), false);
    // Still one record: the key picks the record, and the name is only taken when the record is
    // created.
    QCOMPARE(store.records().size(), 1);
    QCOMPARE(store.records().value(kAgent.apiKey).displayName, QStringLiteral("Claude Code"));
    QCOMPARE(store.records().value(kAgent.apiKey).firstSeen, record.firstSeen);
    AgentIdentity twin = kAgent;
    // Same name as kAgent under a different key, so it must see none of kAgent's decisions.
    twin.apiKey = QStringLiteral("ffffffffffffffffffffffffffffffff");
    QCOMPARE(store.decision(twin.apiKey, QStringLiteral("olvara.speak")), std::nullopt);
    QCOMPARE(store.decision(kAgent.apiKey, QStringLiteral("olvara.speak")), std::optional<bool>(true));
    QCOMPARE(store.decision(kAgent.apiKey, QStringLiteral("olvara.notify_user")), std::optional<bool>(false));
    // A tool never answered gives nullopt, which is distinct from a stored denial (false).
    QCOMPARE(store.decision(kAgent.apiKey, QStringLiteral("olvara.send_message")), std::nullopt);
}

// Allowing and then denying the same tool leaves it only in the denied set, and decision follows
// the last answer.
void TestAgentPermissionStore::denyMovesAToolOutOfAllowed()
{
    AgentPermissionStore store(m_settings.get());
    store.recordDecision(kAgent, QStringLiteral("olvara.speak"), true);
    store.recordDecision(kAgent, QStringLiteral("olvara.speak"), false);
    const auto record = store.records().value(kAgent.apiKey);
    QVERIFY(!record.allowedTools.contains(QStringLiteral("olvara.speak")));
    QVERIFY(record.deniedTools.contains(QStringLiteral("olvara.speak")));
    QCOMPARE(store.decision(kAgent.apiKey, QStringLiteral("olvara.speak")), std::optional<bool>(false));
}

// A record written straight into the settings with the same tool in both sets; the store reads
// that as allowed, so the allowed set wins over the denied set.
void TestAgentPermissionStore::bothSetsMeanAllowed()
{
    AgentPermissionStore::AgentRecord record;
    record.agentKey = kAgent.apiKey;
    record.displayName = kAgent.name;
    record.firstSeen = QDateTime::currentDateTimeUtc();
    record.allowedTools = {QStringLiteral("olvara.speak")};
    record.deniedTools = {QStringLiteral("olvara.speak")};
    // Written before the store exists, because the store reads the settings when it is
    // constructed.
    m_settings->setValue(kKey, QJsonObject{{kAgent.apiKey, record.toJson()}});
    AgentPermissionStore store(m_settings.get());
    QCOMPARE(store.decision(kAgent.apiKey, QStringLiteral("olvara.speak")), std::optional<bool>(true));
}

void TestAgentPermissionStore::storedFormRoundTrips()
{
    {
        // The inner block ends the store's life before the check. The check reads through a second
        // Settings on the same path, so it sees what reached the file rather than any in-memory
        // copy.
        AgentPermissionStore store(m_settings.get());
        store.recordDecision(kAgent, QStringLiteral("olvara.speak"), true);
        store.recordDecision(kAgent, QStringLiteral("olvara.show_artifact"), false);
    }
    // The form other tools and people read: seconds since 2001 and the raw tier text.
    const QJsonObject stored = Settings(m_settings->path()).value(kKey).toObject();
    const QJsonObject record = stored.value(kAgent.apiKey).toObject();
    QCOMPARE(record.value(QLatin1String("agentKey")).toString(), kAgent.apiKey);
    // The tier is stored as its raw text in lower camel case, not as a number.
    QCOMPARE(record.value(QLatin1String("notificationTier")).toString(), QStringLiteral("urgentOnly"));
    QCOMPARE(record.value(QLatin1String("allowedTools")).toArray(),
             QJsonArray{QStringLiteral("olvara.speak")});
    // firstSeen is stored as a number of seconds; the expected value counts seconds from the same
    // reference instant to now, and the 60 s margin absorbs the time the test takes.
    const double seconds = record.value(QLatin1String("firstSeen")).toDouble();
    const double expected =
        QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).secsTo(QDateTime::currentDateTimeUtc());
    QVERIFY(qAbs(seconds - expected) < 60);

    // A store built over a freshly read Settings must rebuild both the record and its two
    // decisions from the stored form alone.
    Settings reread(m_settings->path());
    AgentPermissionStore again(&reread);
    QCOMPARE(again.records().size(), 1);
    QCOMPARE(again.decision(kAgent.apiKey, QStringLiteral("olvara.speak")), std::optional<bool>(true));
    QCOMPARE(again.decision(kAgent.apiKey, QStringLiteral("olvara.show_artifact")),
             std::optional<bool>(false));
}

void TestAgentPermissionStore::unreadableStoredValues_data()
{
    QTest::addColumn<QJsonValue>("stored");
    // A valid record (aggregate order: key, name, firstSeen, allowed tools, denied tools, tier)
    // with one allowed tool and the All tier; each broken row below changes exactly one thing in a
    // copy of it.
    const QJsonObject good = AgentPermissionStore::AgentRecord{kAgent.apiKey,
                                                               kAgent.name,
                                                               QDateTime::currentDateTimeUtc(),
                                                               {QStringLiteral("olvara.speak")},
                                                               {},
                                                               AgentPermissionStore::NotificationTier::All}
                                 .toJson();
    QJsonObject badTier = good;
    badTier.insert(QStringLiteral("notificationTier"), QStringLiteral("loud"));
    QJsonObject missingMember = good;
    missingMember.remove(QStringLiteral("deniedTools"));
    QJsonObject wrongType = good;
    wrongType.insert(QStringLiteral("firstSeen"), QStringLiteral("yesterday"));

    // One good record beside one bad one: the whole stored value is refused, so not even record
    // "a" is loaded.
    QTest::newRow("unknown tier") << QJsonValue(
        QJsonObject{{QStringLiteral("a"), good}, {QStringLiteral("b"), badTier}});
    QTest::newRow("missing member") << QJsonValue(QJsonObject{{QStringLiteral("a"), missingMember}});
    QTest::newRow("wrong member type") << QJsonValue(QJsonObject{{QStringLiteral("a"), wrongType}});
    // Not an object at all, so no member can be read.
    QTest::newRow("not an object") << QJsonValue(QStringLiteral("garbage"));
}

void TestAgentPermissionStore::unreadableStoredValues()
{
    QFETCH(QJsonValue, stored);
    // Stored before the store is built so the store meets it at construction.
    m_settings->setValue(kKey, stored);
    // Captures log output from here on, so the refusal message can be checked.
    LogCapture log;
    AgentPermissionStore store(m_settings.get());
    QVERIFY(store.records().isEmpty()); // every agent is asked again
    QVERIFY(log.contains(QStringLiteral("cannot be read")));

    // New answers count for this run but do not replace what the person may still mend.
    store.recordDecision(kAgent, QStringLiteral("olvara.speak"), false);
    // The new answer is held in memory and answers lookups for the rest of this run.
    QCOMPARE(store.decision(kAgent.apiKey, QStringLiteral("olvara.speak")), std::optional<bool>(false));
    // The file still holds exactly the value written above, so the store did not save its records
    // over it.
    QCOMPARE(Settings(m_settings->path()).value(kKey), stored);
}

// Four requests in turn on one store, each answered differently by the prompter.
void TestAgentPermissionStore::requestPermissionStoresLastingAnswersOnly()
{
    AgentPermissionStore store(m_settings.get());
    FixedPrompter prompter;
    store.setPrompter(&prompter);
    struct Case
    {
        PermissionPrompter::Answer answer;
        bool result;
        // Decision expected afterwards: nullopt for a one-off or dismissed answer, true or false
        // for a lasting one.
        std::optional<bool> stored;
    };
    // The two answers that store nothing come first, so the tool has no decision when they are
    // asked. The final count of 4 shows the prompter is asked on every call here, even the Deny
    // call made after Allow had been stored.
    const QList<Case> cases{{PermissionPrompter::Answer::AllowOnce, true, std::nullopt},
                            {PermissionPrompter::Answer::Dismissed, false, std::nullopt},
                            {PermissionPrompter::Answer::Allow, true, true},
                            {PermissionPrompter::Answer::Deny, false, false}};
    for (const Case &c : cases) {
        prompter.answer = c.answer;
        std::optional<bool> result;
        // The callback writes result by reference; result lives for the whole loop iteration,
        // during which the wait below runs.
        store.requestPermission(kAgent, QStringLiteral("olvara.speak"), [&](bool r) { result = r; });
        QVERIFY(!result); // never answered before the caller waits
        // Spins the event loop until the prompter's zero-delay timer fires and the store calls
        // back, failing after the default timeout.
        QTRY_VERIFY(result);
        QCOMPARE(*result, c.result);
        QCOMPARE(store.decision(kAgent.apiKey, QStringLiteral("olvara.speak")), c.stored);
    }
    QCOMPARE(prompter.asked, 4);
}

QTEST_GUILESS_MAIN(TestAgentPermissionStore)
#include "tst_agentpermissionstore.moc"
