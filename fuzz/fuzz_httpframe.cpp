// The inbound HTTP framing: the head parser, the declared length and the response bytes on any
// input, and one HTTPConnection reading the same bytes as a peer would send them, cut into pieces.
// A request that is read must agree with what the parser makes of its head, whether the poller or
// the endpoint itself reads what has come.

#include "inbound/HTTPConnection.h"
#include "inbound/HTTPFrame.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QCoreApplication *app()
{
    static int argc = 1;
    static char name[] = "fuzz_httpframe";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *instance = new QCoreApplication(argc, argv);
    return instance;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    app();
    // Bigger inputs add nothing the bounds do not already cut off.
    if (size > 96 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    // The pure parts.
    const qsizetype end = HTTPFrame::headEnd(bytes);
    const QByteArray head = end < 0 ? bytes : bytes.left(end);
    const Result<HTTPFrame::Request> parsed = HTTPFrame::parseHead(head);
    if (parsed.isOk()) {
        const HTTPFrame::Request &request = parsed.value();
        const std::optional<qint64> length = HTTPFrame::declaredLength(request);
        check(!length || *length >= 1);
        // Names are merged without regard to case: each one finds its own entry.
        for (const auto &[name, value] : request.headers)
            check(request.header(name) == value);
        const QByteArray answer = HTTPFrame::response(200, request.headers, QByteArray("x"));
        check(answer.startsWith("HTTP/1.1 200 OK\r\n") && answer.endsWith("\r\n\r\nx"));
    }

    // The same bytes through a connection, in pieces whose sizes come from the first byte.
    int pair[2];
    // Non-blocking, as accepted sockets are.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    const qsizetype piece = size > 0 ? 1 + data[0] % 64 * 97 : 1;
    // Now and then the endpoint reads what has come before the poller does (making room at its cap).
    const bool readEarly = size > 1 && (data[1] & 1);
    std::optional<Result<HTTPFrame::Request>> outcome;
    auto *connection = new HTTPConnection(pair[0]);
    connection->requestTimeout = std::chrono::milliseconds(1000);
    connection->readRequest([&](Result<HTTPFrame::Request> r) { outcome = std::move(r); });
    qsizetype sent = 0;
    QElapsedTimer clock;
    clock.start();
    while (!outcome && clock.elapsed() < 2000) {
        if (sent < bytes.size()) {
            const ssize_t n = ::send(pair[1], bytes.constData() + sent,
                                     size_t(qMin(piece, bytes.size() - sent)), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
        } else if (sent == bytes.size()) {
            ::shutdown(pair[1], SHUT_WR); // the peer is done: an unfinished request must end now
            ++sent;
        }
        if (readEarly && connection->hasUnreadBytes())
            connection->readArrived();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    check(outcome.has_value()); // every request ends, read or refused, long before its time limit
    if (outcome->isOk()) {
        const HTTPFrame::Request &request = outcome->value();
        const Result<HTTPFrame::Request> again = HTTPFrame::parseHead(bytes.left(HTTPFrame::headEnd(bytes)));
        check(again.isOk() && again.value().method == request.method && again.value().path == request.path &&
              again.value().headers == request.headers);
        const std::optional<qint64> length = HTTPFrame::declaredLength(request);
        check(request.body.has_value() == length.has_value());
        check(!length || request.body->size() == *length); // exactly the declared bytes
    }
    connection->cancel();
    delete connection;
    ::close(pair[1]);
    return 0;
}
