// The HTTP/1.1 framing of the inbound endpoint: parsing, the response bytes, and one request read
// over a real loopback socket in every way a peer can deliver (or fail to deliver) it.
#include "inbound/HTTPConnection.h"
#include "inbound/HTTPFrame.h"
#include "inbound/HTTPFrameError.h"

#include "EndpointTestClient.h"

#include <QTcpServer>
#include <QTest>

#include <fcntl.h>
#include <memory>

// Registers std::optional<qint64> as a metatype so that declaredLength_data can use it as a column
// type and QFETCH can read it back.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// Accepts connections and reads one request from each with HTTPConnection, answering "ok".
class FramingServer : public QTcpServer
{
public:
    // Read time limit in milliseconds given to each new HTTPConnection; slowPeerTimesOut lowers it
    // to 100 before listening, so it only affects connections accepted afterwards.
    int timeoutMs = 30000;
    // Counts finished reads across all connections; the tests open one connection each and wait
    // for this to reach 1.
    int readsFinished = 0;
    // Holds the result of the most recent read, success or failure, for the test to inspect after
    // readsFinished moves.
    std::optional<Result<HTTPFrame::Request>> last;

protected:
    // The descriptor is switched to non-blocking before HTTPConnection takes it; the existing
    // flags are read with F_GETFL and O_NONBLOCK is OR-ed in, so no other flag is lost.
    void incomingConnection(qintptr fd) override
    {
        ::fcntl(int(fd), F_SETFL, ::fcntl(int(fd), F_GETFL, 0) | O_NONBLOCK);
        // Parented to the server, and on every outcome released with deleteLater, which defers
        // destruction to the event loop so the connection is not destroyed while its own callback
        // is still running.
        auto *connection = new HTTPConnection(fd, this);
        connection->requestTimeout = std::chrono::milliseconds(timeoutMs);
        connection->readRequest([this, connection](Result<HTTPFrame::Request> result) {
            ++readsFinished;
            last = result;
            // A failed read is cancelled without writing anything, which is why readOverSocket and
            // slowPeerTimesOut expect the client to get no answer.
            if (!result.isOk()) {
                connection->cancel();
                connection->deleteLater();
                return;
            }
            // Cancel and delete wait for the write's completion, so the "ok" response is sent
            // before the socket goes away; the write's own result is ignored.
            connection->write(HTTPFrame::textResponse(200, QStringLiteral("ok")), [connection](Result<void>) {
                connection->cancel();
                connection->deleteLater();
            });
        });
    }
};

// extra must bring its own CRLF. Example: head("Content-Length: 2\r\n") gives "POST /mcp
// HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n", ending at the blank line with no
// body.
QByteArray head(const QByteArray &extra = {})
{
    return "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

} // namespace

class TestHTTPFrame : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parseRequestLine_data();
    void parseRequestLine();
    void parseHeaders();
    void manyDistinctHeaderNames();
    void declaredLength_data();
    void declaredLength();
    void responseBytes();

    void readOverSocket_data();
    void readOverSocket();
    void halfClosedPeerStillGetsTheAnswer();
    void slowPeerTimesOut();
};

// The rows pin how the request line splits: the method is the text before the first space and
// keeps its case, extra spaces after it are skipped, the path ends at the next space, and the
// version is everything after that one space, kept verbatim. The version must not be empty, so
// "GET /mcp " fails while "GET /mcp  " passes with " " as its version.
void TestHTTPFrame::parseRequestLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("version");

    QTest::newRow("single spaces") << QByteArray("POST /mcp?x=1 HTTP/1.1") << true << "POST"
                                   << "/mcp?x=1"
                                   << "HTTP/1.1";
    QTest::newRow("two spaces") << QByteArray("get  /mcp HTTP/1.1") << true << "get"
                                << "/mcp"
                                << "HTTP/1.1";
    QTest::newRow("version keeps the rest") << QByteArray("PUT / HTTP/1.1 extra") << true << "PUT"
                                            << "/"
                                            << "HTTP/1.1 extra";
    QTest::newRow("two spaces before the version") << QByteArray("GET /mcp  HTTP/1.1") << true << "GET"
                                                   << "/mcp"
                                                   << " HTTP/1.1";
    QTest::newRow("two words and two spaces") << QByteArray("GET /mcp  ") << true << "GET"
                                              << "/mcp"
                                              << " ";
    QTest::newRow("two words") << QByteArray("GET /mcp") << false << ""
                               << ""
                               << "";
    QTest::newRow("two words and a space") << QByteArray("GET /mcp ") << false << ""
                                           << ""
                                           << "";
    QTest::newRow("empty") << QByteArray("") << false << ""
                           << ""
                           << "";
}

void TestHTTPFrame::parseRequestLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, ok);
    // A Host line is appended so that only the request line varies between rows.
    const auto parsed = HTTPFrame::parseHead(line + "\r\nHost: localhost");
    QCOMPARE(parsed.isOk(), ok);
    if (!ok) {
        // Every malformed line gives the same description, so the test does not tell which part of
        // the line was wrong.
        QCOMPARE(parsed.error().description(), QStringLiteral("Malformed HTTP request"));
        return;
    }
    QTEST(parsed.value().method, "method");
    QTEST(parsed.value().path, "path");
    QTEST(parsed.value().httpVersion, "version");
}

void TestHTTPFrame::parseHeaders()
{
    // The head mixes spaces and tabs around a name and value, a line with no colon, a value
    // containing colons, one name in two cases and non-UTF-8 bytes.
    const auto parsed = HTTPFrame::parseHead("POST /mcp HTTP/1.1\r\n"
                                             " \tHost \t:  localhost \t\r\n"
                                             "no colon here\r\n"
                                             "X-Time: 12:30:00\r\n"
                                             "x-dup: one\r\n"
                                             "X-Dup: two\r\n"
                                             "\xe9t\xe9: latin1");
    QVERIFY(parsed.isOk());
    const HTTPFrame::Request &r = parsed.value();
    // Four entries: the colon-less line is dropped and the two x-dup lines merge into one.
    QCOMPARE(r.headers.size(), 4);
    QCOMPARE(r.headers.first().first, QStringLiteral("Host"));
    QCOMPARE(r.headers.first().second, QStringLiteral("localhost"));
    QCOMPARE(r.header(QStringLiteral("HOST")), QStringLiteral("localhost"));
    // The value splits only at the first colon, so "12:30:00" survives intact.
    QCOMPARE(r.header(QStringLiteral("x-time")), QStringLiteral("12:30:00"));
    QCOMPARE(r.header(QStringLiteral("X-DUP")), QStringLiteral("two"));
    // Not UTF-8: read as Latin-1 rather than refused.
    QCOMPARE(r.header(QString::fromUtf8("été")), QStringLiteral("latin1"));
    // A head with nothing after it yields no body at all, rather than an empty one.
    QVERIFY(!r.body);
}

void TestHTTPFrame::manyDistinctHeaderNames()
{
    // Up to 100 header lines are merged, a later line of a name in another case replacing the value
    // where the name first stood; one line more is refused before any merging.
    const auto headOf = [](int names) {
        QByteArray head = "POST /mcp HTTP/1.1\r\nHost: localhost";
        for (int i = 0; i < names; ++i)
            head += "\r\nh" + QByteArray::number(i) + ": " + QByteArray::number(i);
        return head + "\r\nH7: again\r\nHOST: 127.0.0.1";
    };
    // With the 100-line limit named in the comment above, names is 97: Host, h0 to h96, H7 and
    // HOST make exactly 100 lines.
    const int names = HTTPFrame::maxHeaderLines - 3; // plus Host and the two repeats
    const auto parsed = HTTPFrame::parseHead(headOf(names));
    QVERIFY(parsed.isOk());
    const HTTPFrame::Request &r = parsed.value();
    // 98 entries: Host plus the 97 generated names; the H7 and HOST lines merge into existing
    // entries instead of adding new ones.
    QCOMPARE(r.headers.size(), names + 1);
    // The later line replaces the name's spelling as well as its value, still at index 0.
    QCOMPARE(r.headers[0], std::pair(QStringLiteral("HOST"), QStringLiteral("127.0.0.1")));
    // h0 sits at index 1 after Host, so h7, replaced by H7, is at index 8.
    QCOMPARE(r.headers[8], std::pair(QStringLiteral("H7"), QStringLiteral("again")));
    // The last generated name, h96, sits at index 97, which equals names.
    QCOMPARE(r.headers[names], std::pair(QStringLiteral("h%1").arg(names - 1), QString::number(names - 1)));
    QCOMPARE(r.header(QStringLiteral("h42")), QStringLiteral("42"));

    // names + 1 gives 101 lines, one over the limit; 200000 shows that a far larger head fails
    // with the same error.
    for (int over : {names + 1, 200000}) {
        const auto refused = HTTPFrame::parseHead(headOf(over));
        QVERIFY(!refused.isOk());
        QCOMPARE(refused.error(), HTTPFrameError::tooManyHeaders());
    }
}

// The rows show that declaredLength returns a value only for a positive decimal Content-Length,
// with the name matched in any case and an optional leading plus; zero, negative, non-decimal,
// sign-only or beyond-64-bit values and a missing header all give none.
void TestHTTPFrame::declaredLength_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<std::optional<qint64>>("length");

    QTest::newRow("plain") << QByteArray("Content-Length: 12") << std::optional<qint64>(12);
    QTest::newRow("lower-case name") << QByteArray("content-length: 12") << std::optional<qint64>(12);
    QTest::newRow("odd case name") << QByteArray("CONTENT-length: 7") << std::optional<qint64>(7);
    QTest::newRow("plus sign") << QByteArray("Content-Length: +12") << std::optional<qint64>(12);
    QTest::newRow("zero") << QByteArray("Content-Length: 0") << std::optional<qint64>();
    QTest::newRow("negative") << QByteArray("Content-Length: -5") << std::optional<qint64>();
    QTest::newRow("not a number") << QByteArray("Content-Length: ten") << std::optional<qint64>();
    QTest::newRow("hex") << QByteArray("Content-Length: 0x10") << std::optional<qint64>();
    QTest::newRow("beyond 64 bits") << QByteArray("Content-Length: 99999999999999999999")
                                    << std::optional<qint64>();
    QTest::newRow("sign only") << QByteArray("Content-Length: +") << std::optional<qint64>();
    QTest::newRow("absent") << QByteArray("X-Other: 1") << std::optional<qint64>();
}

void TestHTTPFrame::declaredLength()
{
    QFETCH(QByteArray, header);
    QFETCH(std::optional<qint64>, length);
    // No Host line is sent here, and parsing still has to succeed, so each row checks only the
    // length rule.
    const auto parsed = HTTPFrame::parseHead("POST /mcp HTTP/1.1\r\n" + header);
    QVERIFY(parsed.isOk());
    QCOMPARE(HTTPFrame::declaredLength(parsed.value()), length);
}

void TestHTTPFrame::responseBytes()
{
    // 9 is the byte length of "Not found"; the status line's "Not Found" comes from the code, not
    // from the body text.
    QCOMPARE(HTTPFrame::textResponse(404, QStringLiteral("Not found")),
             QByteArray("HTTP/1.1 404 Not Found\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "Content-Length: 9\r\n"
                        "Connection: close\r\n"
                        "\r\n"
                        "Not found"));
    // An empty body still gets Content-Length: 0 from textResponse.
    QCOMPARE(HTTPFrame::textResponse(200, QString()),
             QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
                        "Connection: close\r\n\r\n"));
    // "Connection: close" is added only when the caller gave no "Connection" header.
    QCOMPARE(HTTPFrame::response(202, {{QStringLiteral("X-A"), QStringLiteral("1")}}, "b"),
             QByteArray("HTTP/1.1 202 Accepted\r\nX-A: 1\r\nConnection: close\r\n\r\nb"));
    // 418 has no known phrase, so "Unknown" is used; the caller's Connection header replaces the
    // default close.
    QCOMPARE(HTTPFrame::response(418, {{QStringLiteral("Connection"), QStringLiteral("keep-alive")}}, {}),
             QByteArray("HTTP/1.1 418 Unknown\r\nConnection: keep-alive\r\n\r\n"));
    // Each of these codes, used elsewhere in the endpoint, has a phrase of its own.
    for (int code : {200, 202, 204, 400, 401, 403, 404, 405, 500})
        QVERIFY(HTTPFrame::reasonPhrase(code) != QLatin1String("Unknown"));
}

void TestHTTPFrame::readOverSocket_data()
{
    // pieces are written by the client in order, halfClose shuts the client's writing side after
    // the last piece, and body is the expected body on success.
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("halfClose");
    QTest::addColumn<int>("errorKind"); // -1: read succeeds
    QTest::addColumn<QByteArray>("body");

    const QByteArray json("{\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"id\":1}");
    const QByteArray whole = head("Content-Length: " + QByteArray::number(json.size()) + "\r\n") + json;
    // crlf is the offset of the blank line's first CR, so the body starts at crlf + 4.
    const qsizetype crlf = whole.indexOf("\r\n\r\n");

    QTest::newRow("one piece") << QList<QByteArray>{whole} << false << -1 << json;
    // The first piece ends after "\r\n", the second holds the lone "\r" and the third the rest, so
    // the end of the head has to be found across pieces.
    QTest::newRow("blank line split across pieces")
        << QList<QByteArray>{whole.left(crlf + 2), whole.mid(crlf + 2, 1), whole.mid(crlf + 3)} << false << -1
        << json;
    // Every byte of the head arrives as its own piece, then the body in one.
    QTest::newRow("byte by byte head") << [&] {
        QList<QByteArray> bytes;
        for (qsizetype i = 0; i < crlf + 4; ++i)
            bytes << whole.mid(i, 1);
        bytes << json;
        return bytes;
    }() << false << -1 << json;

    // A 300 KiB body in three pieces, the middle one 70000 bytes, checks that a body larger than
    // one read is gathered in full.
    const QByteArray big(300 * 1024, 'x');
    const QByteArray bigRequest = head("Content-Length: " + QByteArray::number(big.size()) + "\r\n") + big;
    QTest::newRow("large body in many pieces")
        << QList<QByteArray>{bigRequest.left(100), bigRequest.mid(100, 70000), bigRequest.mid(70100)} << false
        << -1 << big;
    // Without Content-Length no body is read and the request is still answered.
    QTest::newRow("no content length, no body") << QList<QByteArray>{head()} << false << -1 << QByteArray();

    // Only 3 of the 10 declared bytes arrive before the close, which gives ConnectionClosed rather
    // than a short body.
    QTest::newRow("short body, peer closes") << QList<QByteArray>{head("Content-Length: 10\r\n") + "abc"}
                                             << true << int(HTTPFrameError::ConnectionClosed) << QByteArray();
    QTest::newRow("closed before the blank line")
        << QList<QByteArray>{QByteArray("POST /mcp HTTP/1.1\r\nHost: local")} << true
        << int(HTTPFrameError::ConnectionClosed) << QByteArray();
    // Only CRLF CRLF ends the head, so with LF-only line endings the blank line is never found and
    // the peer's close decides the result.
    QTest::newRow("LF-only lines never end the head")
        << QList<QByteArray>{QByteArray("POST /mcp HTTP/1.1\nHost: localhost\nContent-Length: 2\n\n{}")}
        << true << int(HTTPFrameError::ConnectionClosed) << QByteArray();
    QTest::newRow("two-word request line")
        << QList<QByteArray>{QByteArray("POST /mcp\r\nHost: localhost\r\n\r\n")} << false
        << int(HTTPFrameError::MalformedRequest) << QByteArray();
    // The head is complete, but its single 70 KiB header line makes it too large.
    QTest::newRow("head over 64 KiB")
        << QList<QByteArray>{head("X-Fill: " + QByteArray(70 * 1024, 'a') + "\r\n")} << false
        << int(HTTPFrameError::MalformedRequest) << QByteArray();
    // The client neither ends the head nor closes, so MalformedRequest has to come from the size
    // check while the head is still arriving.
    QTest::newRow("endless head without blank line")
        << QList<QByteArray>{"POST /mcp HTTP/1.1\r\nX-Fill: " + QByteArray(80 * 1024, 'a')} << false
        << int(HTTPFrameError::MalformedRequest) << QByteArray();
    // Bytes after the declared length are not the body's.
    QTest::newRow("bytes past the declared length")
        << QList<QByteArray>{head("Content-Length: 2\r\n") + "{}EXTRA"} << false << -1 << QByteArray("{}");
    // With 4 declared bytes, the body is "{" plus the first three bytes "}  " of the second piece;
    // "MORE" is ignored.
    QTest::newRow("bytes past the declared length, later piece")
        << QList<QByteArray>{head("Content-Length: 4\r\n") + "{", QByteArray("}  MORE")} << false << -1
        << QByteArray("{}  ");
    QByteArray lines;
    // i runs from 0 to maxHeaderLines inclusive, making maxHeaderLines + 1 lines, 101 with a limit
    // of 100.
    for (int i = 0; i <= HTTPFrame::maxHeaderLines; ++i)
        lines += "X-" + QByteArray::number(i) + ": v\r\n";
    QTest::newRow("101 header lines") << QList<QByteArray>{"POST /mcp HTTP/1.1\r\n" + lines + "\r\n"} << false
                                      << int(HTTPFrameError::TooManyHeaders) << QByteArray();
    // Refused while the head is still coming, not when it ends or its time is up.
    QTest::newRow("101 header lines, head not ended")
        << QList<QByteArray>{"POST /mcp HTTP/1.1\r\n" + lines + "X-more: v"} << false
        << int(HTTPFrameError::TooManyHeaders) << QByteArray();
    // Only the head is sent: a declared 4 MiB + 1 is refused from the header alone, before any
    // body byte.
    QTest::newRow("declared body over 4 MiB")
        << QList<QByteArray>{head("Content-Length: " + QByteArray::number(4 * 1024 * 1024 + 1) + "\r\n")}
        << false << int(HTTPFrameError::BodyTooLarge) << QByteArray();
}

void TestHTTPFrame::readOverSocket()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, halfClose);
    QFETCH(int, errorKind);
    QFETCH(QByteArray, body);

    FramingServer server;
    // Port 0 lets the system choose a free loopback port.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const HttpReply reply = EndpointTestClient::exchange(server.serverPort(), pieces, halfClose);
    // QTRY_COMPARE runs the event loop until the server's callback has fired, because the read may
    // finish after exchange returns.
    QTRY_COMPARE(server.readsFinished, 1);
    QVERIFY(server.last.has_value());
    if (errorKind < 0) {
        // The message is built even when the check passes: never touch error() of a success.
        QVERIFY2(server.last->isOk(),
                 qPrintable(server.last->isOk() ? QString() : server.last->error().description()));
        QCOMPARE(server.last->value().body.value_or(QByteArray()), body);
        // Success rows with an empty expected body are the ones without Content-Length, so they
        // must have no body at all.
        QCOMPARE(server.last->value().body.has_value(), !body.isEmpty());
        QCOMPARE(reply.status, 200);
    } else {
        QVERIFY(!server.last->isOk());
        QCOMPARE(server.last->error().domain, QString::fromLatin1(HTTPFrameError::domain));
        // The kind is compared as the raw code within the HTTPFrameError domain, matching the int
        // column.
        QCOMPARE(server.last->error().code, errorKind);
        QVERIFY(!reply.answered()); // a broken request is never answered
    }
}

void TestHTTPFrame::halfClosedPeerStillGetsTheAnswer()
{
    FramingServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // After sending, the client shuts down its writing side; the full body is still read and the
    // answer still reaches it.
    const HttpReply reply =
        EndpointTestClient::exchange(server.serverPort(), {head("Content-Length: 2\r\n") + "{}"}, true);
    QVERIFY(server.last && server.last->isOk());
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, QByteArray("ok"));
}

void TestHTTPFrame::slowPeerTimesOut()
{
    FramingServer server;
    server.timeoutMs = 100;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // The client keeps its side open; only the time limit ends the read.
    const HttpReply reply =
        EndpointTestClient::exchange(server.serverPort(), {QByteArray("POST /mcp HTTP/1.1\r\n")});
    // Checked without waiting: exchange returned only after the server gave up on the 100 ms limit
    // and dropped the connection.
    QCOMPARE(server.readsFinished, 1);
    QVERIFY(!server.last->isOk());
    QCOMPARE(server.last->error().description(), QStringLiteral("Request not received in time"));
    QVERIFY(!reply.answered());
}

// GUI-less main: the test needs an event loop for the sockets but no GUI application.
QTEST_GUILESS_MAIN(TestHTTPFrame)
#include "tst_httpframe.moc"
