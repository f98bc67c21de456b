/*
 * Tests how SoulFile decodes from and encodes to JSON, and how a relay's read reply is parsed into
 * SoulFileResponse. Two helpers give a full file with unknown members and very large counters, and
 * a decode() that never fails outright. The cases check that a round trip loses nothing, that
 * absent optional members are left out when encoding, and that malformed files fail with the
 * SoulFileDecodingError domain. They also check which reply shapes SoulFileResponse accepts, and
 * that makeNew encodes to the minimal valid file.
 */
#include "openclaw/SoulFile.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Returned as raw bytes so each test parses it itself; 9007199254740993 is 2^53+1, the first
// integer a double rounds, and 9223372036854775807 is the largest qint64.
QByteArray fullFileJson()
{
    // Unknown members at every level, and counters past what a double holds exactly.
    return R"({
        "version": "1.0",
        "avatar_id": "global",
        "schema_hint": {"nested": [1, 2.5, "x", null, 9007199254740993]},
        "relationship": {
            "user_name": "Sam",
            "facts": ["Lives in Lyon", "Has a cat"],
            "preferences": ["Short answers"],
            "last_updated": "2025-03-01T14:05:09Z",
            "trust_level": 3
        },
        "episodes": [{"date": "2025-02-28", "summary": "Planned a trip.", "mood": "happy"}],
        "metadata": {
            "total_sessions": 9223372036854775807,
            "total_messages": 9007199254740993,
            "first_seen": "2024-01-01"
        }
    })";
}

// On failure it warns with the error description and returns a default SoulFile. The caller still
// gets a value, and the failure shows up as the warning plus a failing comparison.
SoulFile decode(const QByteArray &json)
{
    const Result<SoulFile> file = SoulFile::fromJson(QJsonDocument::fromJson(json).object());
    if (!file.isOk())
        qWarning("decode failed: %s", qPrintable(file.error().description()));
    return file.isOk() ? file.value() : SoulFile();
}

} // namespace

class TestSoulFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The file is parsed into a QJsonObject first, so the same object serves as input and as the
    // expected result after encoding.
    void roundTripKeepsUnknownMembersAndExactCounters()
    {
        const QJsonObject original = QJsonDocument::fromJson(fullFileJson()).object();
        const Result<SoulFile> decoded = SoulFile::fromJson(original);
        QVERIFY(decoded.isOk());
        const SoulFile &file = decoded.value();
        QCOMPARE(file.relationship.userName, std::optional<QString>("Sam"));
        QCOMPARE(file.relationship.facts, (QStringList{"Lives in Lyon", "Has a cat"}));
        QCOMPARE(file.episodes.size(), 1);
        // A counter routed through a double would come back as 9223372036854775808 or similar, so
        // this equality shows it stays an integer.
        QCOMPARE(file.metadata.totalSessions, std::optional<qint64>(9223372036854775807LL));
        QCOMPARE(file.metadata.totalMessages, std::optional<qint64>(9007199254740993LL));

        // Encoded and serialised, then read back as text: nothing lost, nothing rounded.
        const QByteArray written = QJsonDocument(file.toJson()).toJson(QJsonDocument::Compact);
        // Checked on the text because a QJsonObject comparison alone cannot show whether the
        // number was written with every digit.
        QVERIFY(written.contains("\"total_sessions\":9223372036854775807"));
        QVERIFY(written.contains("\"total_messages\":9007199254740993"));
        // Equality with the original means the unknown members (top-level schema_hint and anything
        // nested) are written back unchanged.
        QCOMPARE(QJsonDocument::fromJson(written).object(), original);
        // Decoding the written bytes must give a SoulFile equal to the first one, so operator==
        // holds across a full cycle.
        QCOMPARE(decode(written), file);
    }

    void optionalMembers()
    {
        // user_name is given as an explicit null, which must decode the same as a missing member.
        const SoulFile file = decode(R"({"version":"1.0","avatar_id":"global",
            "relationship":{"facts":[],"preferences":[],"user_name":null},
            "episodes":[],"metadata":{}})");
        QVERIFY(!file.relationship.userName);
        QVERIFY(!file.relationship.lastUpdated);
        QVERIFY(!file.metadata.totalSessions && !file.metadata.totalMessages);
        const QJsonObject encoded = file.toJson();
        // Absent optional members are left out instead of written as null; QJsonObject::keys() is
        // sorted, hence this order.
        QCOMPARE(encoded.value("relationship").toObject().keys(), (QStringList{"facts", "preferences"}));
        QCOMPARE(encoded.value("metadata").toObject(), QJsonObject());
    }

    // Each row is the minimal valid file with one text replacement, so every row breaks exactly
    // one rule.
    void invalidFilesFail_data()
    {
        QTest::addColumn<QByteArray>("json");
        const QByteArray ok = R"({"version":"1.0","avatar_id":"global",
            "relationship":{"facts":[],"preferences":[]},"episodes":[],"metadata":{}})";
        // The copy matters because QByteArray::replace changes the array in place, and ok must
        // stay intact for the next row.
        auto with = [&](const char *from, const char *to) { return QByteArray(ok).replace(from, to); };
        QTest::newRow("no episodes") << with(R"("episodes":[],)", "");
        QTest::newRow("facts null") << with(R"("facts":[])", R"("facts":null)");
        QTest::newRow("fact not a string") << with(R"("facts":[])", R"("facts":["a",1])");
        QTest::newRow("version a number") << with(R"("version":"1.0")", R"("version":1.0)");
        QTest::newRow("user_name a number") << with(R"("facts":[])", R"("facts":[],"user_name":5)");
        QTest::newRow("counter a fraction")
            << with(R"("metadata":{})", R"("metadata":{"total_sessions":1.5})");
        QTest::newRow("counter a string") << with(R"("metadata":{})", R"("metadata":{"total_messages":"7"})");
        QTest::newRow("counter past 64 bits")
            << with(R"("metadata":{})", R"("metadata":{"total_messages":18446744073709551616})");
        QTest::newRow("episode without summary")
            << with(R"("episodes":[])", R"("episodes":[{"date":"2025-01-01"}])");
        // Replaces the relationship object with an empty array, leaving the rest of the file
        // valid.
        QTest::newRow("relationship a list") << with(R"({"facts":[],"preferences":[]})", "[]");
    }
    void invalidFilesFail()
    {
        QFETCH(QByteArray, json);
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        // Ensures each row is still a parsable object, so the failure below comes from SoulFile
        // and not from the JSON parser.
        QVERIFY(doc.isObject());
        const Result<SoulFile> file = SoulFile::fromJson(doc.object());
        QVERIFY(!file.isOk());
        QCOMPARE(file.error().domain, QStringLiteral("SoulFileDecodingError"));
        QVERIFY(!file.error().description().isEmpty());
    }

    void relayReadReply()
    {
        // Unlike SoulFile::fromJson, this takes raw bytes and does the parsing itself.
        const Result<SoulFileResponse> notFound = SoulFileResponse::fromJson(R"({"found": false})");
        QVERIFY(notFound.isOk());
        QVERIFY(!notFound.value().found);
        QVERIFY(!notFound.value().data);

        // "found" is not consulted for the file: a file that came is the file.
        const Result<SoulFileResponse> odd = SoulFileResponse::fromJson(
            "{\"found\": false, \"updated_at\": \"2025-01-01T00:00:00Z\", \"data\": " + fullFileJson() + "}");
        QVERIFY(odd.isOk());
        QVERIFY(odd.value().data);
        QCOMPARE(odd.value().data->metadata.totalSessions, std::optional<qint64>(9223372036854775807LL));

        // A reply with no "found" is rejected even though data is null, while a reply with found
        // true and data null is accepted.
        QVERIFY(!SoulFileResponse::fromJson(R"({"data": null})").isOk());
        // "found" must be a JSON boolean; a string is an error.
        QVERIFY(!SoulFileResponse::fromJson(R"({"found": "yes"})").isOk());
        // Text that is not JSON becomes an error result.
        QVERIFY(!SoulFileResponse::fromJson("not json").isOk());
        QVERIFY(SoulFileResponse::fromJson(R"({"found": true, "data": null})").isOk());
    }

    void newFile()
    {
        // The expected object is the same minimal file that invalidFilesFail_data starts from, so
        // a new file is itself valid input.
        const SoulFile file = SoulFile::makeNew(QStringLiteral("global"));
        const QJsonObject expected = QJsonDocument::fromJson(R"({"version":"1.0","avatar_id":"global",
            "relationship":{"facts":[],"preferences":[]},"episodes":[],"metadata":{}})")
                                         .object();
        QCOMPARE(file.toJson(), expected);
    }
};

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestSoulFile)
#include "tst_soulfile.moc"
