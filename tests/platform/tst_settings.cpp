#include "platform/Settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

class TestSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void valueTypesSurviveARestart();
    void missingKeysGiveDefaults();
    void fileIsPrivate();
    void unreadableFileIsKeptAside();
    void changesAreSignalledOnce();
    void typedReadsCarryTheirDefaults_data();
    void typedReadsCarryTheirDefaults();
    void typedWritesUseTheStoredKeys();
    void unfinishedWritesAreRemovedAtStart();
};

namespace {
using Read = std::function<QVariant(const Settings &)>;
} // namespace
Q_DECLARE_METATYPE(Read)

namespace {
QVariant optional(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant();
}
} // namespace

void TestSettings::valueTypesSurviveARestart()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sub/settings.json"));
    {
        Settings s(path);
        QVERIFY(s.setValue(QStringLiteral("bridgeEnabled"), false));
        QVERIFY(s.setValue(QStringLiteral("bridgeName"), QStringLiteral("Desk")));
        QVERIFY(s.setValue(QStringLiteral("count"), 42));
        QVERIFY(s.setValue(QStringLiteral("record.v1"), QJsonArray{QJsonObject{{QStringLiteral("a"), 1}}}));
    }
    Settings s(path);
    QVERIFY(s.value(QStringLiteral("bridgeEnabled")).isBool());
    QCOMPARE(s.boolValue(QStringLiteral("bridgeEnabled"), true), false);
    QCOMPARE(s.stringValue(QStringLiteral("bridgeName")), QStringLiteral("Desk"));
    QCOMPARE(s.doubleValue(QStringLiteral("count")), 42.0);
    QCOMPARE(
        s.value(QStringLiteral("record.v1")).toArray().first().toObject().value(QStringLiteral("a")).toInt(),
        1);
}

void TestSettings::missingKeysGiveDefaults()
{
    QTemporaryDir dir;
    Settings s(dir.filePath(QStringLiteral("settings.json")));
    QCOMPARE(s.boolValue(QStringLiteral("bridgeEnabled"), true), true);
    QVERIFY(!s.contains(QStringLiteral("bridgeEnabled")));
    // A value of another type reads as absent, as a stored string "false" must not read as true.
    s.setValue(QStringLiteral("flag"), QStringLiteral("false"));
    QCOMPARE(s.boolValue(QStringLiteral("flag"), true), true);
    QVERIFY(s.remove(QStringLiteral("flag")));
    QVERIFY(!s.contains(QStringLiteral("flag")));
}

void TestSettings::fileIsPrivate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    Settings s(path);
    s.setValue(QStringLiteral("k"), 1);
    QCOMPARE(QFile(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());
}

void TestSettings::unreadableFileIsKeptAside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("{ not json");
    f.close();
    Settings s(path);
    QVERIFY(!s.contains(QStringLiteral("k")));
    s.setValue(QStringLiteral("k"), 1);
    const auto aside = QDir(dir.path()).entryList({QStringLiteral("settings.json.broken-*")});
    QCOMPARE(aside.size(), 1);
    QFile kept(dir.filePath(aside.first()));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("{ not json"));
}

void TestSettings::changesAreSignalledOnce()
{
    QTemporaryDir dir;
    Settings s(dir.filePath(QStringLiteral("settings.json")));
    QSignalSpy spy(&s, &Settings::valueChanged);
    s.setValue(QStringLiteral("k"), true);
    s.setValue(QStringLiteral("k"), true);
    s.setValue(QStringLiteral("k"), false);
    QCOMPARE(spy.count(), 2);
}

// Each row: the key as it stands in the file, what is stored there (undefined: nothing), and what
// the typed read gives.
void TestSettings::typedReadsCarryTheirDefaults_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<Read>("read");
    QTest::addColumn<QVariant>("expected");

    const Read bridgeName = [](const Settings &s) { return QVariant(s.bridgeName()); };
    const Read bridgeEnabled = [](const Settings &s) { return QVariant(s.bridgeEnabled()); };
    const Read memorySync = [](const Settings &s) { return QVariant(s.memorySyncEnabled()); };
    const Read maxConnections = [](const Settings &s) { return QVariant(s.inboundMCPMaxConnections()); };
    const QJsonValue absent(QJsonValue::Undefined);
    const QString maxKey = QStringLiteral("chat.olvara.bridge.inbound-mcp.max-connections");

    QTest::newRow("name absent") << "bridgeName" << absent << bridgeName << QVariant("My Computer");
    QTest::newRow("name not text") << "bridgeName" << QJsonValue(5) << bridgeName << QVariant("My Computer");
    QTest::newRow("name empty") << "bridgeName" << QJsonValue("") << bridgeName << QVariant("");
    QTest::newRow("name stored") << "bridgeName" << QJsonValue("Desk") << bridgeName << QVariant("Desk");
    QTest::newRow("stored name absent")
        << "bridgeName" << absent << Read([](const Settings &s) { return optional(s.storedBridgeName()); })
        << QVariant();
    QTest::newRow("enabled absent") << "bridgeEnabled" << absent << bridgeEnabled << QVariant(true);
    QTest::newRow("enabled as text") << "bridgeEnabled" << QJsonValue("false") << bridgeEnabled
                                     << QVariant(true);
    QTest::newRow("enabled off") << "bridgeEnabled" << QJsonValue(false) << bridgeEnabled << QVariant(false);
    QTest::newRow("memory sync absent") << "memorySyncEnabled" << absent << memorySync << QVariant(false);
    QTest::newRow("memory sync as text")
        << "memorySyncEnabled" << QJsonValue("true") << memorySync << QVariant(false);
    QTest::newRow("memory sync on") << "memorySyncEnabled" << QJsonValue(true) << memorySync
                                    << QVariant(true);
    QTest::newRow("bridge id absent")
        << "bridgeId" << absent << Read([](const Settings &s) { return optional(s.bridgeId()); })
        << QVariant();
    QTest::newRow("account e-mail absent")
        << "accountEmail" << absent << Read([](const Settings &s) { return QVariant(s.accountEmail()); })
        << QVariant("");
    QTest::newRow("relay host stored")
        << "relayHost" << QJsonValue("127.0.0.1:8787")
        << Read([](const Settings &s) { return optional(s.relayHost()); }) << QVariant("127.0.0.1:8787");
    QTest::newRow("personality absent")
        << "activePersonalityId" << absent
        << Read([](const Settings &s) { return QVariant(s.activePersonalityId()); }) << QVariant("default");
    QTest::newRow("web origin absent")
        << "chat.olvara.bridge.inbound-mcp.allowed-web-origin" << absent
        << Read([](const Settings &s) { return QVariant(s.inboundMCPAllowedWebOrigin()); })
        << QVariant("https://claude.ai");
    QTest::newRow("silence stored") << "chat.olvara.bridge.inbound-mcp.silence-all" << QJsonValue(true)
                                    << Read([](const Settings &s) {
                                           return QVariant(s.inboundMCPSilenceAll());
                                       })
                                    << QVariant(true);
    QTest::newRow("connections absent") << maxKey << absent << maxConnections << QVariant(256);
    QTest::newRow("connections stored") << maxKey << QJsonValue(3) << maxConnections << QVariant(3);
    QTest::newRow("connections zero") << maxKey << QJsonValue(0) << maxConnections << QVariant(256);
    QTest::newRow("connections too many") << maxKey << QJsonValue(2e6) << maxConnections << QVariant(256);
    QTest::newRow("connections as text") << maxKey << QJsonValue("5") << maxConnections << QVariant(256);
}

void TestSettings::typedReadsCarryTheirDefaults()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, stored);
    QFETCH(Read, read);
    QFETCH(QVariant, expected);
    QTemporaryDir dir;
    Settings s(dir.filePath(QStringLiteral("settings.json")));
    if (!stored.isUndefined())
        s.setValue(key, stored);
    QCOMPARE(read(s), expected);
}

void TestSettings::typedWritesUseTheStoredKeys()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    {
        Settings s(path);
        QSignalSpy changed(&s, &Settings::valueChanged);
        QVERIFY(s.setBridgeName(QStringLiteral("Desk")));
        QVERIFY(s.setInboundMCPEnabled(true));
        QVERIFY(s.setAllowPersonalityHints(true));
        QVERIFY(s.setStartAtLogin(false));
        QCOMPARE(changed.count(), 4);
        QCOMPARE(changed.first().first().toString(), QStringLiteral("bridgeName"));
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject written = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(written, (QJsonObject{{QStringLiteral("bridgeName"), QStringLiteral("Desk")},
                                   {QStringLiteral("chat.olvara.bridge.inbound-mcp.enabled"), true},
                                   {QStringLiteral("chat.olvara.bridge.allow-personality-hints"), true},
                                   {QStringLiteral("startAtLogin"), false}}));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"

void TestSettings::unfinishedWritesAreRemovedAtStart()
{
    // What a write killed before its rename leaves beside the file goes at the next start, once it
    // is a minute old (a fresh one may be another copy's write in progress); nothing else does.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    const auto make = [&dir](const QString &name, int ageSeconds) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"half\":");
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                                 QFileDevice::FileModificationTime));
    };
    make(QStringLiteral("settings.json.aZ09xQ"), 120);
    make(QStringLiteral("settings.json.Fresh1"), 0);
    make(QStringLiteral("settings.json.broken-20260101000000"), 120);
    make(QStringLiteral("settings.json.ab-cd!"), 120);
    make(QStringLiteral("other.json.aZ09xQ"), 120);
    Settings settings(path);
    QStringList left = QDir(dir.path()).entryList(QDir::Files);
    left.sort();
    QCOMPARE(left, (QStringList{QStringLiteral("other.json.aZ09xQ"), QStringLiteral("settings.json.Fresh1"),
                                QStringLiteral("settings.json.ab-cd!"),
                                QStringLiteral("settings.json.broken-20260101000000")}));
}
