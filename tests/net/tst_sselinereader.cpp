#include "net/SSELineReader.h"

#include <QTest>

// Every streamed reply is read through SSELineReader: the same bytes must give the same payloads
// whichever line ending the server uses and wherever the network cuts them.
class TestSSELineReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void payloadsWhereverCut_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<QByteArray>>("expected");
        const QList<QByteArray> abc{"a", "b", "[DONE]"};
        QTest::newRow("LF") << QByteArray("data: a\n\ndata: b\n\ndata: [DONE]\n\n") << abc;
        QTest::newRow("CR LF") << QByteArray("data: a\r\n\r\ndata: b\r\n\r\ndata: [DONE]\r\n\r\n") << abc;
        QTest::newRow("CR") << QByteArray("data: a\r\rdata: b\r\rdata: [DONE]\r\r") << abc;
        QTest::newRow("mixed") << QByteArray("data: a\r\ndata: b\rdata: [DONE]\n") << abc;
        // Comments, other fields, "data:" without its space and empty lines carry nothing.
        QTest::newRow("other lines") << QByteArray(": ping\r\nevent: message\nid: 7\rdata:x\n\ndata: a\n")
                                     << QList<QByteArray>{"a"};
        QTest::newRow("empty payload") << QByteArray("data: \n") << QList<QByteArray>{""};
        // A CR LF is one line end: the LF after a CR never makes an empty line of its own, and a CR
        // inside a payload ends it.
        QTest::newRow("CR inside") << QByteArray("data: a\rb\r\n") << QList<QByteArray>{"a"};
    }
    void payloadsWhereverCut()
    {
        QFETCH(QByteArray, body);
        QFETCH(QList<QByteArray>, expected);
        QCOMPARE(SSELineReader::readAll(body), expected);
        // Cut into pieces of every size, so that a CR LF pair falls apart at some piece end.
        for (qsizetype size = 1; size < body.size(); ++size) {
            SSELineReader reader;
            QList<QByteArray> payloads;
            for (qsizetype at = 0; at < body.size(); at += size)
                payloads += reader.feed(body.mid(at, size));
            payloads += reader.finish();
            QVERIFY2(payloads == expected, qPrintable(QStringLiteral("pieces of %1 bytes").arg(size)));
        }
    }

    // An unfinished last line counts only when the body ends; feed() holds it back.
    void unfinishedLineWaitsForTheEnd()
    {
        SSELineReader reader;
        QCOMPARE(reader.feed("data: a\ndata: b"), QList<QByteArray>{"a"});
        QCOMPARE(reader.feed("c"), QList<QByteArray>{});
        QCOMPARE(reader.finish(), QList<QByteArray>{"bc"});
    }

    // A line that never ends stops the reader at the bound instead of filling memory.
    void endlessLineOverflows()
    {
        SSELineReader reader;
        QCOMPARE(reader.feed("data: a\n"), QList<QByteArray>{"a"});
        reader.feed("data: " + QByteArray(LineSplitter::maxLineSize, 'x'));
        QVERIFY(reader.overflowed());
        QCOMPARE(reader.feed("\ndata: b\n"), QList<QByteArray>{});
    }
};

QTEST_GUILESS_MAIN(TestSSELineReader)
#include "tst_sselinereader.moc"
