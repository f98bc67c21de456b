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

    // The user turn "chat.history" shows for a "chat.send" message. Each expected text is what the
    // pinned gateway's own functions give on its path from "chat.send" to the history's display
    // (tests/support/openclaw-gateway/shown-text.mjs runs them with Node; the real gateway's
    // transcript showed the same for the rows it was given).
    void asShown_data()
    {
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("shown");
        QTest::newRow("double space") << QStringLiteral("a  b") << QStringLiteral("a b");
        QTest::newRow("CRLF") << QStringLiteral("l1\r\nl2") << QStringLiteral("l1\nl2");
        QTest::newRow("spaces before a newline") << QStringLiteral("x  \ny") << QStringLiteral("x\ny");
        QTest::newRow("NBSP before a newline") << QStringLiteral("a\u00a0\nb") << QStringLiteral("a\nb");
        QTest::newRow("NBSP") << QStringLiteral("a\u00a0b") << QStringLiteral("a b");
        QTest::newRow("two tabs") << QStringLiteral("a\t\tb") << QStringLiteral("a b");
        QTest::newRow("C1 controls, NBSP, CRLF")
            << QStringLiteral("c1\u0085 \u00a0x\u009b\r\ny") << QStringLiteral("c1\u0085 x\u009b\ny");
        QTest::newRow("reply directive inside")
            << QStringLiteral("see [[reply_to_current]] this") << QStringLiteral("see  this");
        QTest::newRow("reply-to directive") << QStringLiteral("[[reply_to: 42]]ok") << QStringLiteral("ok");
        QTest::newRow("voice directive")
            << QStringLiteral("[[audio_as_voice]] voice") << QStringLiteral(" voice");
        QTest::newRow("own time stamp")
            << QStringLiteral("[Mon 2026-12-14 10:00 UTC] hi") << QStringLiteral("hi");
        QTest::newRow("dated prefix")
            << QStringLiteral("[note 2026-01-05 10:00] hello") << QStringLiteral("hello");
        QTest::newRow("ISO time prefix")
            << QStringLiteral("[2026-01-05T10:00Z] iso") << QStringLiteral("iso");
        QTest::newRow("channel-like prefix")
            << QStringLiteral("[Slack digest] hi there") << QStringLiteral("hi there");
        QTest::newRow("other bracket kept") << QStringLiteral("[note] kept") << QStringLiteral("[note] kept");
        QTest::newRow("message id line")
            << QStringLiteral("one\n[message_id: 42]\ntwo") << QStringLiteral("one\ntwo");
        QTest::newRow("ends trimmed")
            << QStringLiteral("  lead and trail  ") << QStringLiteral("lead and trail");
        QTest::newRow("NEL is no space to it")
            << QStringLiteral("\u0085nel\u0085") << QStringLiteral("\u0085nel\u0085");
        QTest::newRow("BOM and ideographic space")
            << QStringLiteral("\ufeffbom\u3000wide") << QStringLiteral("bom wide");
        QTest::newRow("blank lines kept")
            << QStringLiteral("line1\n\n\nline2") << QStringLiteral("line1\n\n\nline2");
        QTest::newRow("line ends trimmed, starts not")
            << QStringLiteral(" a \n b ") << QStringLiteral("a\n b");
        QTest::newRow("thinking directive")
            << QStringLiteral("tell me /think high") << QStringLiteral("tell me");
        QTest::newRow("stored first")
            << QStringLiteral("cafe\u0301\u0007 au lait") << QStringLiteral("caf\u00e9 au lait");
        QTest::newRow("a cron marker: no stamp")
            << QStringLiteral("Current time: now  two") << QStringLiteral("Current time: now two");
        // Inline directives, taken out of the whole message in the reply pipeline's order.
        QTest::newRow("verbose, then the text")
            << QStringLiteral("/verbose on call me now") << QStringLiteral("call me now");
        QTest::newRow("no directive without its slash")
            << QStringLiteral("Verbose on: call me now!") << QStringLiteral("Verbose on: call me now!");
        QTest::newRow("reasoning") << QStringLiteral("/reasoning on X") << QStringLiteral("X");
        QTest::newRow("reason, with a colon") << QStringLiteral("/reason: on X") << QStringLiteral("X");
        QTest::newRow("elevated") << QStringLiteral("/elevated on X") << QStringLiteral("X");
        QTest::newRow("elev takes the next word") << QStringLiteral("/elev X") << QStringLiteral("");
        QTest::newRow("v alias") << QStringLiteral("/v on X") << QStringLiteral("X");
        QTest::newRow("fast") << QStringLiteral("/fast on X") << QStringLiteral("X");
        QTest::newRow("trace") << QStringLiteral("/trace on X") << QStringLiteral("X");
        QTest::newRow("model") << QStringLiteral("/model m X") << QStringLiteral("X");
        QTest::newRow("model with provider and runtime")
            << QStringLiteral("/model openai/gpt-4o --runtime pi X") << QStringLiteral("X");
        QTest::newRow("queue mode") << QStringLiteral("/queue collect X") << QStringLiteral("X");
        QTest::newRow("queue options")
            << QStringLiteral("/queue debounce:2s cap=3 drop:old X") << QStringLiteral("X");
        QTest::newRow("queue reset ends its options")
            << QStringLiteral("/queue reset X") << QStringLiteral("X");
        QTest::newRow("queue with a colon")
            << QStringLiteral("/queue: steer+backlog drop=summary Z") << QStringLiteral("Z");
        QTest::newRow("status first") << QStringLiteral("/status X") << QStringLiteral("X");
        QTest::newRow("status last") << QStringLiteral("X /status") << QStringLiteral("X");
        QTest::newRow("status with a colon") << QStringLiteral("/status: X") << QStringLiteral("X");
        QTest::newRow("status twice") << QStringLiteral("a /status b /status c") << QStringLiteral("a b c");
        QTest::newRow("status glued is text, then a status")
            << QStringLiteral("/statusX and /status Y") << QStringLiteral("X and Y");
        QTest::newRow("exec keeps its command") << QStringLiteral("/exec ls X") << QStringLiteral("ls X");
        QTest::newRow("exec options")
            << QStringLiteral("/exec :host=gw security:full ask=on-miss node=n1 run")
            << QStringLiteral("run");
        QTest::newRow("exec host, then the command")
            << QStringLiteral("/exec host=sandbox ls X") << QStringLiteral("ls X");
        QTest::newRow("help") << QStringLiteral("/help X") << QStringLiteral("X");
        QTest::newRow("whoami inside") << QStringLiteral("X /whoami Y") << QStringLiteral("X Y");
        QTest::newRow("think line takes the next line")
            << QStringLiteral("/think\nhello there") << QStringLiteral("there");
        QTest::newRow("t alias") << QStringLiteral("/t high what") << QStringLiteral("what");
        QTest::newRow("thinking with a colon")
            << QStringLiteral("/thinking: high do it") << QStringLiteral("do it");
        QTest::newRow("a directive joins the lines")
            << QStringLiteral("hello /think high\nworld") << QStringLiteral("hello world");
        QTest::newRow("verbose line joins the lines")
            << QStringLiteral("line one\n/verbose on\nline two") << QStringLiteral("line one line two");
        QTest::newRow("think after a bracket")
            << QStringLiteral("[urgent] /think do") << QStringLiteral("[urgent]");
        QTest::newRow("no directive glued to a word")
            << QStringLiteral("x/think y") << QStringLiteral("x/think y");
        QTest::newRow("a second think directive, by its alias, on the line")
            << QStringLiteral("a /think b /t c d") << QStringLiteral("a d");
        QTest::newRow("message id line in capitals")
            << QStringLiteral("one\n[MESSAGE_ID: 7]\ntwo") << QStringLiteral("one\ntwo");
        QTest::newRow("webchat envelope")
            << QStringLiteral("[WebChat user] hi there") << QStringLiteral("hi there");
        QTest::newRow("an envelope's channel in its own case")
            << QStringLiteral("[webchat user] hi") << QStringLiteral("[webchat user] hi");
        QTest::newRow("a long s is no s")
            << QStringLiteral("/\u017ftatus X") << QStringLiteral("/\u017ftatus X");
    }
    void asShown()
    {
        QFETCH(QString, sent);
        QFETCH(QString, shown);
        QCOMPARE(OpenClawText::asShown(sent), shown);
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
