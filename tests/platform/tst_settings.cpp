#include "platform/Settings.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void valueTypesSurviveARestart();
    void missingKeysGiveDefaults();
    void fileIsPrivate();
    void unreadableFileIsKeptAside();
    void changesAreSignalledOnce();
};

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

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
