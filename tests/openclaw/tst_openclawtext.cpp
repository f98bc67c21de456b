#include "openclaw/OpenClawText.h"
#include "support/TestTime.h"
#include "support/openclaw-gateway/RealOpenClawGateway.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <QTest>

// How the gateway shows the texts the bridge sends it: stored, cut short in a history, collected
// with other queued messages into one turn.

namespace {

struct ShownRow
{
    const char *tag;
    QString sent;
    QString shown;
};

const QList<ShownRow> &shownRows()
{
    static const QList<ShownRow> rows{
        {"double space", QStringLiteral("a  b"), QStringLiteral("a b")},
        {"CRLF", QStringLiteral("l1\r\nl2"), QStringLiteral("l1\nl2")},
        {"spaces before a newline", QStringLiteral("x  \ny"), QStringLiteral("x\ny")},
        {"NBSP before a newline", QStringLiteral("a\u00a0\nb"), QStringLiteral("a\nb")},
        {"NBSP", QStringLiteral("a\u00a0b"), QStringLiteral("a b")},
        {"two tabs", QStringLiteral("a\t\tb"), QStringLiteral("a b")},
        {"C1 controls, NBSP, CRLF", QStringLiteral("c1\u0085 \u00a0x\u009b\r\ny"),
         QStringLiteral("c1\u0085 x\u009b\ny")},
        {"reply directive inside", QStringLiteral("see [[reply_to_current]] this"),
         QStringLiteral("see  this")},
        {"reply-to directive", QStringLiteral("[[reply_to: 42]]ok"), QStringLiteral("ok")},
        {"voice directive", QStringLiteral("[[audio_as_voice]] voice"), QStringLiteral(" voice")},
        {"own time stamp", QStringLiteral("[Mon 2026-12-14 10:00 UTC] hi"), QStringLiteral("hi")},
        {"dated prefix", QStringLiteral("[note 2026-01-05 10:00] hello"), QStringLiteral("hello")},
        {"ISO time prefix", QStringLiteral("[2026-01-05T10:00Z] iso"), QStringLiteral("iso")},
        {"channel-like prefix", QStringLiteral("[Slack digest] hi there"), QStringLiteral("hi there")},
        {"other bracket kept", QStringLiteral("[note] kept"), QStringLiteral("[note] kept")},
        {"message id line", QStringLiteral("one\n[message_id: 42]\ntwo"), QStringLiteral("one\ntwo")},
        {"ends trimmed", QStringLiteral("  lead and trail  "), QStringLiteral("lead and trail")},
        {"NEL is no space to it", QStringLiteral("\u0085nel\u0085"), QStringLiteral("\u0085nel\u0085")},
        {"BOM and ideographic space", QStringLiteral("\ufeffbom\u3000wide"), QStringLiteral("bom wide")},
        {"blank lines kept", QStringLiteral("line1\n\n\nline2"), QStringLiteral("line1\n\n\nline2")},
        {"line ends trimmed, starts not", QStringLiteral(" a \n b "), QStringLiteral("a\n b")},
        {"thinking directive", QStringLiteral("tell me /think high"), QStringLiteral("tell me")},
        {"stored first", QStringLiteral("cafe\u0301\u0007 au lait"), QStringLiteral("caf\u00e9 au lait")},
        {"a cron marker: no stamp", QStringLiteral("Current time: now  two"),
         QStringLiteral("Current time: now two")},
        // Inline directives, taken out of the whole message in the reply pipeline's order.
        {"verbose, then the text", QStringLiteral("/verbose on call me now"), QStringLiteral("call me now")},
        {"no directive without its slash", QStringLiteral("Verbose on: call me now!"),
         QStringLiteral("Verbose on: call me now!")},
        {"reasoning", QStringLiteral("/reasoning on X"), QStringLiteral("X")},
        {"reason, with a colon", QStringLiteral("/reason: on X"), QStringLiteral("X")},
        {"elevated", QStringLiteral("/elevated on X"), QStringLiteral("X")},
        {"elev takes the next word", QStringLiteral("/elev X"), QStringLiteral("")},
        {"v alias", QStringLiteral("/v on X"), QStringLiteral("X")},
        {"fast", QStringLiteral("/fast on X"), QStringLiteral("X")},
        {"trace", QStringLiteral("/trace on X"), QStringLiteral("X")},
        {"model", QStringLiteral("/model m X"), QStringLiteral("X")},
        {"model with provider and runtime", QStringLiteral("/model openai/gpt-4o --runtime pi X"),
         QStringLiteral("X")},
        {"queue mode", QStringLiteral("/queue collect X"), QStringLiteral("X")},
        {"queue options", QStringLiteral("/queue debounce:2s cap=3 drop:old X"), QStringLiteral("X")},
        {"queue reset ends its options", QStringLiteral("/queue reset X"), QStringLiteral("X")},
        {"queue with a colon", QStringLiteral("/queue: steer+backlog drop=summary Z"), QStringLiteral("Z")},
        {"status first", QStringLiteral("/status X"), QStringLiteral("X")},
        {"status last", QStringLiteral("X /status"), QStringLiteral("X")},
        {"status with a colon", QStringLiteral("/status: X"), QStringLiteral("X")},
        {"status twice", QStringLiteral("a /status b /status c"), QStringLiteral("a b c")},
        {"status glued is text, then a status", QStringLiteral("/statusX and /status Y"),
         QStringLiteral("X and Y")},
        {"exec keeps its command", QStringLiteral("/exec ls X"), QStringLiteral("ls X")},
        {"exec options", QStringLiteral("/exec :host=gw security:full ask=on-miss node=n1 run"),
         QStringLiteral("run")},
        {"exec host, then the command", QStringLiteral("/exec host=sandbox ls X"), QStringLiteral("ls X")},
        {"help", QStringLiteral("/help X"), QStringLiteral("X")},
        {"whoami inside", QStringLiteral("X /whoami Y"), QStringLiteral("X Y")},
        {"think line takes the next line", QStringLiteral("/think\nhello there"), QStringLiteral("there")},
        {"t alias", QStringLiteral("/t high what"), QStringLiteral("what")},
        {"thinking with a colon", QStringLiteral("/thinking: high do it"), QStringLiteral("do it")},
        {"a directive joins the lines", QStringLiteral("hello /think high\nworld"),
         QStringLiteral("hello world")},
        {"verbose line joins the lines", QStringLiteral("line one\n/verbose on\nline two"),
         QStringLiteral("line one line two")},
        {"think after a bracket", QStringLiteral("[urgent] /think do"), QStringLiteral("[urgent]")},
        {"no directive glued to a word", QStringLiteral("x/think y"), QStringLiteral("x/think y")},
        {"a second think directive, by its alias, on the line", QStringLiteral("a /think b /t c d"),
         QStringLiteral("a d")},
        {"message id line in capitals", QStringLiteral("one\n[MESSAGE_ID: 7]\ntwo"),
         QStringLiteral("one\ntwo")},
        {"webchat envelope", QStringLiteral("[WebChat user] hi there"), QStringLiteral("hi there")},
        {"an envelope's channel in its own case", QStringLiteral("[webchat user] hi"),
         QStringLiteral("[webchat user] hi")},
        {"a long s is no s", QStringLiteral("/\u017ftatus X"), QStringLiteral("/\u017ftatus X")},
        // A directive's name in capitals is still the directive.
        {"think in capitals", QStringLiteral("/THINK high hello"), QStringLiteral("hello")},
        // "reset" ends the queue directive: the options after it are text.
        {"queue reset, then options", QStringLiteral("/queue reset debounce:2s X"),
         QStringLiteral("debounce:2s X")},
        // An option without a key is the command.
        {"exec with a bare option", QStringLiteral("/exec =x ls"), QStringLiteral("=x ls")},
    };
    return rows;
}

} // namespace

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

    // The user turn "chat.history" shows for a "chat.send" message. Each expected text is what the
    // pinned gateway's own functions give on its path from "chat.send" to the history's display
    // (the real gateway's transcript showed the same for the rows it was given).
    void asShown_data()
    {
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("shown");
        for (const ShownRow &row : shownRows())
            QTest::newRow(row.tag) << row.sent << row.shown;
    }
    void asShown()
    {
        QFETCH(QString, sent);
        QFETCH(QString, shown);
        QCOMPARE(OpenClawText::asShown(sent), shown);
    }

    // The table above against the pinned gateway's own functions, run with its Node
    // (tests/support/openclaw-gateway/shown-text.mjs).
    void asShownByTheGatewaysCode()
    {
        QString missing;
        if (!RealOpenClawGateway::isInstalled(&missing))
            QSKIP(qPrintable(
                QStringLiteral("The real OpenClaw gateway is not installed (%1 is missing)").arg(missing)));
        QJsonArray sent;
        for (const ShownRow &row : shownRows())
            sent.append(row.sent);
        QProcess node;
        node.start(RealOpenClawGateway::nodeBinary(),
                   {RealOpenClawGateway::packageDir() + QStringLiteral("/shown-text.mjs")});
        QVERIFY(node.waitForStarted());
        node.write(QJsonDocument(sent).toJson(QJsonDocument::Compact));
        node.closeWriteChannel();
        QVERIFY(node.waitForFinished(OlvaraTest::timeLeft()));
        QVERIFY2(node.exitCode() == 0, node.readAllStandardError().constData());
        const QJsonArray shown = QJsonDocument::fromJson(node.readAllStandardOutput()).array();
        QCOMPARE(shown.size(), shownRows().size());
        for (qsizetype i = 0; i < shown.size(); ++i) {
            const ShownRow &row = shownRows().at(i);
            QVERIFY2(shown.at(i).toArray().at(1).toString() == row.shown,
                     qPrintable(QStringLiteral("%1: the gateway shows \"%2\"")
                                    .arg(QLatin1String(row.tag), shown.at(i).toArray().at(1).toString())));
        }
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
        // The start must be the whole's start, not any part of it.
        QTest::newRow("cut short, inside the whole") << "for MSG\n...(truncated)..."
                                                     << "Answer for MSG#c1" << false;
        // Only the gateway's whitespace is trimmed: a C1 NEL is text to it.
        QTest::newRow("NEL not trimmed") << "MSG#c1"
                                         << "MSG#c1\u0085" << false;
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
