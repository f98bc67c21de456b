/*
 * Tests the logging setup: the default levels of the app's categories, and how loggablePeerText
 * escapes and cuts text received from a peer. For the level cases, the test binary starts itself
 * as a child that runs only reportLevels. The child gets its own QT_LOGGING_RULES and
 * XDG_CONFIG_HOME plus a marker variable, and prints a LEVELS line that the parent searches for.
 * The text cases cover escaping of controls, format, invisible, private-use and unassigned
 * characters and lone surrogates. They also cover cutting with a mark, both by character count and
 * by the byte bound maxPeerTextBytes, without splitting an escape.
 */
#include "platform/Logging.h"
#include "support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// The app's categories log at info unless the logging rules say otherwise. The rules are read once
// per process, so each case runs in a child started without the test run's own rules.
class TestLogging : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The expected string has the exact format that reportLevels prints after "LEVELS ".
    void defaultLevel_data()
    {
        QTest::addColumn<QString>("environmentRules"); // empty: QT_LOGGING_RULES unset
        QTest::addColumn<QString>("iniRules");         // empty: no qtlogging.ini
        QTest::addColumn<QString>("expected");         // debug,info of two categories
        QTest::newRow("no rules") << ""
                                  << ""
                                  << "OC-WS debug=0 info=1; Bridge debug=0 info=1";
        // The wildcard turns debug on for both categories, while info is on by default anyway.
        QTest::newRow("QT_LOGGING_RULES") << "chat.olvara.bridge.*.debug=true"
                                          << ""
                                          << "OC-WS debug=1 info=1; Bridge debug=1 info=1";
        // The ini names only OC-WS, so Bridge keeps its default.
        QTest::newRow("qtlogging.ini") << ""
                                       << "[Rules]\nchat.olvara.bridge.OC-WS.debug=true\n"
                                       << "OC-WS debug=1 info=1; Bridge debug=0 info=1";
        // Shows the default info level is only a default, and a rule can switch it off.
        QTest::newRow("info switched off") << "chat.olvara.bridge.Bridge.info=false"
                                           << ""
                                           << "OC-WS debug=0 info=1; Bridge debug=0 info=0";
    }
    void defaultLevel()
    {
        QFETCH(QString, environmentRules);
        QFETCH(QString, iniRules);
        QFETCH(QString, expected);
        QTemporaryDir config;
        QVERIFY(config.isValid());
        // Qt reads QtProject/qtlogging.ini from the generic config location, which on Unix-like
        // systems follows XDG_CONFIG_HOME as set below.
        if (!iniRules.isEmpty()) {
            QVERIFY(QDir(config.path()).mkpath(QStringLiteral("QtProject")));
            QFile ini(config.path() + QStringLiteral("/QtProject/qtlogging.ini"));
            QVERIFY(ini.open(QIODevice::WriteOnly));
            // The file is closed, and so flushed, when ini goes out of scope at the end of this
            // block, before the child starts.
            ini.write(iniRules.toUtf8());
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Drops any rules the test run itself was started with, so only the row's rules reach the
        // child.
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        if (!environmentRules.isEmpty())
            env.insert(QStringLiteral("QT_LOGGING_RULES"), environmentRules);
        // Points the config location at the temporary directory, so a qtlogging.ini from the real
        // user config is never read.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        // Without this marker the child's reportLevels skips itself, as it does in an ordinary
        // run.
        env.insert(QStringLiteral("OLVARA_LOGGING_CHILD"), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(env);
        // Giving the slot name as an argument makes QTest run only that function in the child.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("reportLevels")});
        QVERIFY(OlvaraTest::hasEnded(child, 30000));
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        // contains() is used because the child also prints QTest's own report; the whole output is
        // shown if the line is missing.
        QVERIFY2(output.contains(QStringLiteral("LEVELS ") + expected), qPrintable(output));
    }

    void peerTextIsMadeLoggable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxLength");
        QTest::addColumn<QString>("logged");
        QTest::newRow("plain") << QStringLiteral("Cursor 1.2 (ünïcode)") << 256
                               << QStringLiteral("Cursor 1.2 (ünïcode)");
        QTest::newRow("terminal sequences") << QStringLiteral("a\x1b[2J\x1b]0;t\x07"
                                                              "b")
                                            << 256 << QStringLiteral("a\\x1b[2J\\x1b]0;t\\x07b");
        QTest::newRow("line breaks, DEL, C1")
            << QStringLiteral("a\r\nb\x7f\u009b") << 256 << QStringLiteral("a\\x0d\\x0ab\\x7f\\x9b");
        // The backslash itself is escaped as \x5c, so a literal "\x41" in peer text cannot be
        // mistaken for an escape.
        QTest::newRow("a backslash is never taken for ours")
            << QStringLiteral("\\x41") << 256 << QStringLiteral("\\x5cx41");
        QTest::newRow("direction override, line separator")
            << QStringLiteral("a\u202eb\u2028") << 256 << QStringLiteral("a\\u202eb\\u2028");
        QTest::newRow("a pair of surrogates is kept, a lone half is not")
            << QString::fromUtf8("\xf0\x9f\x98\x80") + QChar(0xd800) << 256
            << QString::fromUtf8("\xf0\x9f\x98\x80") + QStringLiteral("\\ud800");
        // Builds a one-character string from a code point above U+FFFF, which QChar cannot hold.
        const auto astral = [](char32_t code) { return QString::fromUcs4(&code, 1); };
        QTest::newRow("tag characters, the block whole")
            << astral(0xe0001) + QStringLiteral("hi") + astral(0xe0041) + astral(0xe007f) + astral(0xe0000)
            << 256 << QStringLiteral("\\U000e0001hi\\U000e0041\\U000e007f\\U000e0000");
        QTest::newRow("other format characters beyond the first plane")
            << astral(0x110bd) + astral(0x1bca0) + astral(0x1d173) + astral(0x13430) << 256
            << QStringLiteral("\\U000110bd\\U0001bca0\\U0001d173\\U00013430");
        QTest::newRow("emoji and letters beyond the first plane are kept")
            << astral(0x1f600) + astral(0x1f3f3) + astral(0x1d400) + astral(0x10330) + astral(0x20000) << 256
            << astral(0x1f600) + astral(0x1f3f3) + astral(0x1d400) + astral(0x10330) + astral(0x20000);
        QTest::newRow("a flag's tag sequence: the flag stays, its tags do not")
            << astral(0x1f3f4) + astral(0xe0067) + astral(0xe0062) + astral(0xe007f) << 256
            << astral(0x1f3f4) + QStringLiteral("\\U000e0067\\U000e0062\\U000e007f");
        QTest::newRow("lone halves, either order")
            << QString(QChar(0xdc00)) + QStringLiteral("a") + QChar(0xd83d) + QStringLiteral("b") << 256
            << QStringLiteral("\\udc00a\\ud83db");
        QTest::newRow("invisible characters that are not format characters")
            << QStringLiteral("a\ufe0fb\u034f\u115f\u3164\u2800") + astral(0xe0100) + astral(0xe01ef) +
                   astral(0xe0080)
            << 256
            << QStringLiteral("a\\ufe0fb\\u034f\\u115f\\u3164\\u2800\\U000e0100\\U000e01ef\\U000e0080");
        QTest::newRow("unassigned in the first plane")
            << QString(QChar(0x0378)) << 256 << QStringLiteral("\\u0378");
        // Each default-ignorable code point that is not a format character, and private use in
        // every plane that has it.
        QTest::newRow("default-ignorable letters and marks, private use")
            << QStringLiteral("a\u1160\u17b4\u17b5\u180b\u180c\u180d\u180f\uffa0\ue000\uf8ff") +
                   astral(0xe0fff) + astral(0xf0000) + astral(0xffffd) + astral(0x10fffd) +
                   QStringLiteral("b")
            << 256
            << QStringLiteral("a\\u1160\\u17b4\\u17b5\\u180b\\u180c\\u180d\\u180f\\uffa0\\ue000\\uf8ff"
                              "\\U000e0fff\\U000f0000\\U000ffffd\\U0010fffdb");
        QTest::newRow("default-ignorable format characters, and those not yet assigned")
            << QStringLiteral("\u00ad\u061c\u180e\u200b\u2065\u206f\ufeff\ufff0\ufff8") + astral(0x1bca3) +
                   astral(0x1d17a)
            << 256
            << QStringLiteral("\\u00ad\\u061c\\u180e\\u200b\\u2065\\u206f\\ufeff\\ufff0\\ufff8\\U0001bca3"
                              "\\U0001d17a");
        // maxLength counts input characters, and an escape counts as one: "a" plus the tag
        // character uses the 2 allowed, so "bc" is replaced by the mark.
        QTest::newRow("an escaped character counts once")
            << QStringLiteral("a") + astral(0xe0041) + QStringLiteral("bc") << 2
            << QStringLiteral("a\\U000e0041…");
        // Eight characters with room for five: the first five are kept and … is appended.
        QTest::newRow("cut, and marked") << QStringLiteral("abcdefgh") << 5 << QStringLiteral("abcde…");
        // Text exactly at the limit is not cut and gets no mark.
        QTest::newRow("not cut at the length") << QStringLiteral("abcde") << 5 << QStringLiteral("abcde");
        // maxLength is larger than the text here, so only the byte bound could cut it, and text
        // exactly at that bound passes whole.
        QTest::newRow("the bound in bytes is kept whole")
            << QString(maxPeerTextBytes, QLatin1Char('a')) << 2000
            << QString(maxPeerTextBytes, QLatin1Char('a'));
        // The … mark is three bytes in UTF-8, so maxPeerTextBytes-3 letters plus the mark fill the
        // bound exactly.
        QTest::newRow("a byte over it: cut with room for the mark")
            << QString(maxPeerTextBytes + 1, QLatin1Char('a')) << 2000
            << QString(maxPeerTextBytes - 3, QLatin1Char('a')) + QStringLiteral("…");
        // The emoji's surrogate pair counts as one character, so a, b and the emoji use the 3
        // allowed.
        QTest::newRow("cut after a whole pair")
            << QStringLiteral("ab") + QString::fromUtf8("\xf0\x9f\x98\x80") + QStringLiteral("cd") << 3
            << QStringLiteral("ab") + QString::fromUtf8("\xf0\x9f\x98\x80") + QStringLiteral("…");
    }
    void peerTextIsMadeLoggable()
    {
        QFETCH(QString, text);
        QFETCH(int, maxLength);
        QFETCH(QString, logged);
        QCOMPARE(loggablePeerText(text, maxLength), logged);
    }

    // Every row, escaped or not, encodes to far more bytes than the bound allows, whatever
    // maxLength is.
    void peerTextIsBoundedInBytes_data()
    {
        QTest::addColumn<QString>("text");
        const auto repeated = [](char32_t code, int times) {
            QString text;
            for (int i = 0; i < times; ++i)
                text += QString::fromUcs4(&code, 1);
            return text;
        };
        QTest::newRow("tag characters") << repeated(0xe0041, 2000);
        QTest::newRow("control characters") << QString(3000, QChar(0x1b));
        QTest::newRow("emoji") << repeated(0x1f600, 2000);
        QTest::newRow("variation selectors") << repeated(0xe0100, 2000);
        QTest::newRow("three-byte letters") << QString(3000, QChar(0x4e00));
        QTest::newRow("private use") << QString(3000, QChar(0xe000));
        // A three-byte letter straddles the bound, so the cut has to stop before it rather than
        // overshoot.
        QTest::newRow("one byte short of the bound, then three-byte letters")
            << QString(1023, QLatin1Char('a')) + QString(10, QChar(0x4e00));
    }
    void peerTextIsBoundedInBytes()
    {
        // Whatever a peer sends and however many characters a caller allows, its part of a line
        // stays within the bound in bytes, the mark included, and no escape is cut in two.
        QFETCH(QString, text);
        const QRegularExpression partEscape(QStringLiteral("\\\\(?!x[0-9a-f]{2}|u[0-9a-f]{4}|U[0-9a-f]{8})"));
        // 256 and 1024 are below every row's character count; 100000 is above all of them, so the
        // byte bound alone does the cutting.
        for (const qsizetype length : {qsizetype(256), qsizetype(1024), qsizetype(100000)}) {
            const QString logged = loggablePeerText(text, length);
            // The size is checked on the UTF-8 bytes, since that is what reaches the log, and the
            // last check requires the 100000 case to fill the bound to within 10 bytes.
            const QByteArray written = logged.toUtf8();
            // (With room for any number of characters, only the bytes cut it.)
            QVERIFY2(written.size() <= maxPeerTextBytes && written.endsWith("…") &&
                         (length < 100000 || written.size() > maxPeerTextBytes - 10),
                     qPrintable(QString::number(written.size())));
            QVERIFY(!partEscape.match(logged).hasMatch());
        }
    }

    // In an ordinary run this skips; only a child started by defaultLevel prints the levels.
    void reportLevels()
    {
        if (qEnvironmentVariableIsEmpty("OLVARA_LOGGING_CHILD"))
            QSKIP("run by defaultLevel in a process of its own");
        const auto levels = [](const QLoggingCategory &category, const char *name) {
            return QStringLiteral("%1 debug=%2 info=%3")
                .arg(QLatin1String(name))
                .arg(int(category.isDebugEnabled()))
                .arg(int(category.isInfoEnabled()));
        };
        const QString line = levels(lcOCWS(), "OC-WS") + QStringLiteral("; ") + levels(lcBridge(), "Bridge");
        // Prints the line that defaultLevel looks for in the child's standard output.
        std::printf("LEVELS %s\n", qPrintable(line));
        // Standard output to a pipe is block-buffered, so flushing writes the line out at once
        // instead of at exit.
        std::fflush(stdout);
    }
};

// Without a GUI, so the same binary can be started as a child with only a test function name as
// argument.
QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
