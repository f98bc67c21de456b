#include "openclaw/OpenClawText.h"

#include <QTest>

// How the gateway shows the texts the bridge sends it: stored, cut short in a history, collected
// with other queued messages into one turn.

class TestOpenClawText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each expected text is what the pinned gateway's own sanitising of a "chat.send" message gives
    // for the input (run on its code with Node).
    void asStored_data()
    {
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("stored");
        QTest::newRow("decomposed accent") << QStringLiteral("cafe\u0301") << QStringLiteral("caf\u00e9");
        QTest::newRow("BEL, ESC") << QStringLiteral("a\u0007b\u001bc[31m") << QStringLiteral("abc[31m");
        QTest::newRow("CR, LF and tab stay")
            << QStringLiteral("line1\r\nline2\tend") << QStringLiteral("line1\r\nline2\tend");
        QTest::newRow("DEL") << QStringLiteral("del\u007fhere") << QStringLiteral("delhere");
        QTest::newRow("C1 controls stay")
            << QStringLiteral("c1\u0085x\u009b") << QStringLiteral("c1\u0085x\u009b");
        QTest::newRow("two marks, reordered")
            << QStringLiteral("e\u0301\u0327") << QStringLiteral("\u0229\u0301");
        QTest::newRow("angstrom sign") << QStringLiteral("\u212b") << QStringLiteral("\u00c5");
        QTest::newRow("compatibility ligature stays")
            << QStringLiteral("\ufb01 ligature") << QStringLiteral("\ufb01 ligature");
        QTest::newRow("Hangul jamo") << QStringLiteral("\u1100\u1161") << QStringLiteral("\uac00");
        QTest::newRow("tag character stays")
            << QStringLiteral("tag\U000E0001x") << QStringLiteral("tag\U000E0001x");
        QTest::newRow("bidi override stays") << QStringLiteral("\u202eabc") << QStringLiteral("\u202eabc");
        QTest::newRow("VT, FF") << QStringLiteral("\u000b\u000cvt") << QStringLiteral("vt");
        QTest::newRow("spaces kept") << QStringLiteral("  spaced  ") << QStringLiteral("  spaced  ");
        QTest::newRow("emoji with skin tone")
            << QStringLiteral("\U0001F44D\U0001F3FD") << QStringLiteral("\U0001F44D\U0001F3FD");
        QTest::newRow("A, ring, acute") << QStringLiteral("A\u030a\u0301") << QStringLiteral("\u01fa");
        QTest::newRow("composition exclusion stays")
            << QStringLiteral("\u0915\u093c") << QStringLiteral("\u0915\u093c");
    }
    void asStored()
    {
        QFETCH(QString, sent);
        QFETCH(QString, stored);
        QCOMPARE(OpenClawText::asStored(sent), stored);
    }

    void sameShownText_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("whole");
        QTest::addColumn<bool>("same");
        QTest::newRow("equal") << "MSG#c1"
                               << "MSG#c1" << true;
        QTest::newRow("whole trimmed") << "MSG#c1"
                                       << "  MSG#c1\n"
                                       << true;
        QTest::newRow("longer") << "MSG#c10"
                                << "MSG#c1" << false;
        QTest::newRow("cut short") << "Answer for\n...(truncated)..."
                                   << "Answer for MSG#c1" << true;
        QTest::newRow("cut short, another text") << "Answer to\n...(truncated)..."
                                                 << "Answer for MSG#c1" << false;
        QTest::newRow("nothing left but the mark") << "\n...(truncated)..."
                                                   << "Anything" << false;
    }
    void sameShownText()
    {
        QFETCH(QString, shown);
        QFETCH(QString, whole);
        QFETCH(bool, same);
        QCOMPARE(OpenClawText::sameShownText(shown, whole), same);
    }

    // As the gateway's queue builds the turn: the heading, an optional summary, then one block per
    // message numbered from 1, with the sender when it is known.
    void collectedMessages_data()
    {
        QTest::addColumn<QString>("turn");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("collected");
        const QString heading = QStringLiteral("[Queued messages while agent was busy]");
        QTest::newRow("two") << heading + "\n\n---\nQueued #1\nMSG#c10\n\n---\nQueued #2\nok"
                             << QStringList{"MSG#c10", "ok"} << true;
        QTest::newRow("with senders and a summary")
            << heading + "\n\nSummary:\n- dropped one\n\n---\nQueued #1 (from Ann)\nfirst\nline two"
                         "\n\n---\nQueued #2 (from Bob)\n  second  "
            << QStringList{"first\nline two", "second"} << true;
        QTest::newRow("a message quoting a block out of order")
            << heading + "\n\n---\nQueued #1\nsee:\n\n---\nQueued #5\nnot a block\n\n---\nQueued #2\nlast"
            << QStringList{"see:\n\n---\nQueued #5\nnot a block", "last"} << true;
        QTest::newRow("not a collected turn") << "MSG#c1" << QStringList() << false;
        QTest::newRow("heading without blocks") << heading + "\n\nSummary:\n- x" << QStringList() << false;
    }
    void collectedMessages()
    {
        QFETCH(QString, turn);
        QFETCH(QStringList, messages);
        QFETCH(bool, collected);
        const std::optional<QStringList> found = OpenClawText::collectedMessages(turn);
        QCOMPARE(found.has_value(), collected);
        if (found)
            QCOMPARE(*found, messages);
    }
};

QTEST_GUILESS_MAIN(TestOpenClawText)
#include "tst_openclawtext.moc"
