/*
 * Checks MemorySyncService's static rules without any network: the exact extraction prompt built
 * from the known facts, how an agent's answer is parsed into facts, preferences and recent
 * activity, how an unparsable answer is logged, and how mergeSoulFile combines new items with an
 * existing or absent soul file. Each test calls one static function and compares the whole result,
 * so any change in wording, parsing or merging shows as an exact mismatch.
 */
#include "openclaw/MemorySyncService.h"
#include "platform/Logging.h"

#include <QDateTime>
#include <QtTest>

using Facts = MemorySyncService::ExtractedFacts;

class TestMemorySyncRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The prompt is head, then the known facts joined with "\n- ", then tail; the rows show that
    // the placeholder "(none yet)" appears only when that joined text is empty.
    void promptIsExact()
    {
        // Read with fromUtf8 so the non-ASCII bytes in the rules compare as the same characters
        // the service produces.
        const QString tail = QString::fromUtf8(
            "\n\nReturn ONLY valid JSON in this exact format, with no other text before or after:\n"
            "{\n"
            "  \"new_facts\": [\"fact 1\", \"fact 2\"],\n"
            "  \"new_preferences\": [\"preference 1\"],\n"
            "  \"recent_activity\": \"One sentence about what the user has been working on recently, or "
            "null\"\n"
            "}\n"
            "\n"
            "Rules:\n"
            "- new_facts: Short statements (under 15 words each) about the user \xE2\x80\x94 name, location, "
            "job, "
            "hobbies, family, projects, etc.\n"
            "- new_preferences: Communication style, interests, likes/dislikes.\n"
            "- ONLY include facts NOT already in the existing list. If nothing is new, return empty arrays.\n"
            "- recent_activity: A single sentence about what they've been doing lately, or null.\n"
            "- If you don't know anything about the user, return empty arrays and null.");
        const QString head = QString::fromUtf8(
            "This is a system memory sync request, not a user message. Do not treat this as conversation.\n"
            "\n"
            "Return a JSON object summarizing what you know about the user from your conversations.\n"
            "\n"
            "EXISTING KNOWN FACTS (do NOT repeat these):\n"
            "- ");
        QCOMPARE(MemorySyncService::extractionPrompt({"Lives in Lyon", "Has a cat"}),
                 head + "Lives in Lyon\n- Has a cat" + tail);
        QCOMPARE(MemorySyncService::extractionPrompt({}), head + "(none yet)" + tail);
        // One empty fact joins to an empty text, so the placeholder is used.
        QCOMPARE(MemorySyncService::extractionPrompt({""}), head + "(none yet)" + tail);
        // Two empty facts join to "\n- ", which is not empty, so no placeholder appears.
        QCOMPARE(MemorySyncService::extractionPrompt({"", ""}), head + "\n- " + tail);
    }

    // Each row gives an answer and the facts, preferences and activity expected from it, plus
    // whether the parse failure line must be logged.
    void parseAnswer_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("facts");
        QTest::addColumn<QStringList>("preferences");
        QTest::addColumn<std::optional<QString>>("activity");
        QTest::addColumn<bool>("unparsable");
        const std::optional<QString> none;
        QTest::newRow("plain")
            << R"({"new_facts":["a","b"],"new_preferences":["p"],"recent_activity":"Coding."})"
            << QStringList{"a", "b"} << QStringList{"p"} << std::optional<QString>("Coding.") << false;
        // A markdown code fence around the JSON is stripped before parsing.
        QTest::newRow("code fence") << "```json\n{\"new_facts\":[\"a\"]}\n```" << QStringList{"a"}
                                    << QStringList{} << none << false;
        // Text before the object is skipped.
        QTest::newRow("sentence before") << "Sure! Here it is: {\"new_preferences\":[\"tea\"]}"
                                         << QStringList{} << QStringList{"tea"} << none << false;
        // Text after the object makes the whole answer unparsable: everything comes back empty and
        // the failure is logged.
        QTest::newRow("sentence after")
            << "{\"new_facts\":[\"a\"]} Hope that helps." << QStringList{} << QStringList{} << none << true;
        // One non-string element empties the whole facts list, not only that element, while
        // preferences are still read.
        QTest::newRow("number among facts") << R"({"new_facts":["a",1],"new_preferences":["p"]})"
                                            << QStringList{} << QStringList{"p"} << none << false;
        QTest::newRow("activity null") << R"({"new_facts":[],"recent_activity":null})" << QStringList{}
                                       << QStringList{} << none << false;
        // An empty string is kept as an empty activity, unlike null or a missing member, which
        // give no activity.
        QTest::newRow("activity empty") << R"({"recent_activity":""})" << QStringList{} << QStringList{}
                                        << std::optional<QString>("") << false;
        // A non-string activity is dropped without logging a parse failure.
        QTest::newRow("activity not a string")
            << R"({"recent_activity":5})" << QStringList{} << QStringList{} << none << false;
        // A top-level array is valid JSON but not an object, so it counts as unparsable.
        QTest::newRow("array") << R"(["a"])" << QStringList{} << QStringList{} << none << true;
        QTest::newRow("prose") << "I don't know anything yet." << QStringList{} << QStringList{} << none
                               << true;
        QTest::newRow("empty") << "" << QStringList{} << QStringList{} << none << true;
    }
    void parseAnswer()
    {
        QFETCH(QString, answer);
        QFETCH(QStringList, facts);
        QFETCH(QStringList, preferences);
        QFETCH(std::optional<QString>, activity);
        QFETCH(bool, unparsable);
        // Collects the log lines written while it exists, so each row sees only its own lines.
        LogCapture log;
        const Facts parsed = MemorySyncService::parseExtractionAnswer(answer);
        QCOMPARE(parsed.newFacts, facts);
        QCOMPARE(parsed.newPreferences, preferences);
        QCOMPARE(parsed.recentActivity, activity);
        QCOMPARE(log.contains(QStringLiteral("Failed to parse response as JSON: ")), unparsable);
    }

    // A 250-character answer is logged as its first 200 characters followed by "…".
    void unparsableAnswerIsLoggedShortened()
    {
        LogCapture log;
        const QString answer = QString(250, QLatin1Char('x'));
        MemorySyncService::parseExtractionAnswer(answer);
        // Cut as every peer's text in a log line is, marked with "…".
        QVERIFY(log.containsExactly(QStringLiteral("Failed to parse response as JSON: ") + QString(200, 'x') +
                                    QStringLiteral("…")));
    }

    // With no existing file the merge starts a new one: version "1.0" and avatar "global", the
    // duplicate "a" kept once, and an empty activity still adding one episode with an empty
    // summary.
    void mergeIntoNothing()
    {
        // The first 10 characters of an ISO date-time are the date, the form an episode's date
        // takes.
        const QString today = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).left(10);
        const SoulFile merged =
            MemorySyncService::mergeSoulFile(std::nullopt, {"a", "a"}, {"p"}, QStringLiteral(""));
        QCOMPARE(merged.version, QStringLiteral("1.0"));
        QCOMPARE(merged.avatarId, QStringLiteral("global"));
        QCOMPARE(merged.relationship.facts, QStringList{"a"});
        QCOMPARE(merged.relationship.preferences, QStringList{"p"});
        QCOMPARE(merged.episodes.size(), 1);
        QCOMPARE(merged.episodes.first().date, today);
        QCOMPARE(merged.episodes.first().summary, QString());
        QVERIFY(merged.relationship.lastUpdated);
        QVERIFY(QDateTime::fromString(*merged.relationship.lastUpdated, Qt::ISODate).isValid());
        QVERIFY(merged.relationship.lastUpdated->endsWith(QLatin1Char('Z')));
        // Twenty characters is a UTC ISO date-time in seconds with the trailing Z and no fraction.
        QCOMPARE(merged.relationship.lastUpdated->size(), 20);
    }

    // Known facts (also in another Unicode form) are not added again; everything else is kept.
    void mergeKeepsExistingAndAddsOnlyNew()
    {
        SoulFile existing = SoulFile::makeNew(QStringLiteral("global"));
        existing.relationship.userName = QStringLiteral("Sam");
        existing.relationship.facts = {QString::fromUtf8("Likes caf\xC3\xA9"), "Has a cat"};
        existing.relationship.preferences = {"Short answers"};
        existing.episodes = {Episode{"2025-01-01", "Old.", QJsonObject{{"mood", "ok"}}}};
        // A count above 2^53, which a double cannot hold exactly, checks that metadata passes
        // through the merge unchanged.
        existing.metadata.totalMessages = 9007199254740993LL;
        // A member the soul file does not model, which must survive the merge.
        existing.otherMembers.insert("extra", true);

        // The same text as the stored first fact in decomposed form: it is not added, and "Plays
        // chess" is added only once despite appearing twice.
        const QString decomposed = QString::fromUtf8("Likes cafe\xCC\x81");
        const SoulFile merged =
            MemorySyncService::mergeSoulFile(existing, {decomposed, "Plays chess", "Plays chess"},
                                             {"Short answers", "Likes jazz"}, std::nullopt);
        QCOMPARE(merged.relationship.facts,
                 (QStringList{QString::fromUtf8("Likes caf\xC3\xA9"), "Has a cat", "Plays chess"}));
        QCOMPARE(merged.relationship.preferences, (QStringList{"Short answers", "Likes jazz"}));
        QCOMPARE(merged.episodes, existing.episodes);
        QCOMPARE(merged.relationship.userName, existing.relationship.userName);
        QCOMPARE(merged.metadata, existing.metadata);
        QCOMPARE(merged.otherMembers, existing.otherMembers);
        QVERIFY(merged.relationship.lastUpdated);
    }
};

QTEST_GUILESS_MAIN(TestMemorySyncRules)
#include "tst_memorysyncrules.moc"
