#include "platform/LoginItem.h"

#include "support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The autostart entry as a desktop's session reads it: GLib's launcher (`gio launch`, as GNOME's
// session starts autostart entries) runs the entry, whatever the program's path holds.
class TestLoginItem : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void theEntryStartsTheProgram_data()
    {
        QTest::addColumn<QString>("folder"); // the program's folder, in a folder of the test's own
        QTest::newRow("plain") << QStringLiteral("bin");
        QTest::newRow("a percent sign") << QStringLiteral("100% sure");
        QTest::newRow("what a shell would read") << QStringLiteral("a \"quoted\" $HOME `id` \\ and \\\\ two");
        QTest::newRow("reserved characters") << QStringLiteral("x'y;z&|<>(){}*?#~=[]");
        QTest::newRow("control characters") << QStringLiteral("tab\there, new\nline, cr\rend %%u %f");
    }
    void theEntryStartsTheProgram()
    {
        QFETCH(QString, folder);
        const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
        if (gio.isEmpty())
            QSKIP("no gio (GLib's tools) here");
        QTemporaryDir home;
        QVERIFY(home.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
        QVERIFY(QDir(home.path()).mkpath(folder));
        const QString program = home.filePath(folder + QStringLiteral("/olvara-bridge"));
        const QString marker = home.filePath(QStringLiteral("started"));
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s' \"$0\" > '" + QFile::encodeName(marker) + "'\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QVERIFY(LoginItem::registerItem(program));
        QVERIFY(LoginItem::isRegistered());
        QProcess launch;
        launch.start(gio, {QStringLiteral("launch"), LoginItem::entryPath()});
        QVERIFY(OlvaraTest::hasEnded(launch, 30000));
        QVERIFY2(launch.exitCode() == 0, launch.readAllStandardError().constData());
        // The program runs on its own once launched: its mark says it started, and as what.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(marker).size() > 0, 30000);
        QFile started(marker);
        QVERIFY(started.open(QIODevice::ReadOnly));
        QCOMPARE(QFile::decodeName(started.readAll()), program);
        QVERIFY(LoginItem::unregisterItem());
        QVERIFY(!LoginItem::isRegistered());
    }
};

QTEST_GUILESS_MAIN(TestLoginItem)
#include "tst_loginitem.moc"
