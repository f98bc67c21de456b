#include "inbound/HTTPConnection.h"

#include "inbound/HTTPFrameError.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Notifiers may be dropped from inside their own signal: never delete them there.
void dropNotifier(QSocketNotifier *&notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}
} // namespace

HTTPConnection::HTTPConnection(qintptr socketDescriptor, QObject *parent)
    : QObject(parent), m_fd(int(socketDescriptor))
{
    const int flags = ::fcntl(m_fd, F_GETFL, 0);
    ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { failRead(HTTPFrameError::timedOut()); });
}

HTTPConnection::~HTTPConnection()
{
    cancel();
}

void HTTPConnection::cancel()
{
    m_readDone = nullptr;
    m_writeDone = nullptr;
    m_timer.stop();
    dropNotifier(m_readNotifier);
    dropNotifier(m_writeNotifier);
    if (m_fd >= 0) {
        // Our side is done; leftovers the peer sent are read away so that closing does not reset
        // the connection before the peer has read the answer.
        ::shutdown(m_fd, SHUT_WR);
        char sink[4096];
        for (int i = 0; i < 16 && ::recv(m_fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
        ::close(m_fd);
        m_fd = -1;
    }
}

void HTTPConnection::readRequest(std::function<void(Result<HTTPFrame::Request>)> done)
{
    m_readDone = std::move(done);
    if (m_fd < 0) {
        QTimer::singleShot(0, this, [this] {
            finishRead(Result<HTTPFrame::Request>::failure(HTTPFrameError::connectionClosed()));
        });
        return;
    }
    m_timer.start(requestTimeout);
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &HTTPConnection::onReadable);
}

void HTTPConnection::onReadable()
{
    // Head in pieces of at most 8 KiB, body in pieces of at most 64 KiB.
    char chunk[HTTPFrame::bodyReadSize];
    while (m_readDone) {
        qsizetype want = HTTPFrame::headerReadSize;
        if (m_headParsed) {
            const qint64 missing = m_declaredLength - m_request.body->size();
            want = qsizetype(qMin<qint64>(missing, HTTPFrame::bodyReadSize));
        }
        const ssize_t got = ::recv(m_fd, chunk, size_t(want), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            failRead(HTTPFrameError::connectionFailed(QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        if (got == 0) {
            // The peer has closed its side before the request was whole: never dispatched.
            failRead(HTTPFrameError::connectionClosed());
            return;
        }
        if (m_headParsed)
            m_request.body->append(chunk, got);
        else
            m_buffer.append(chunk, got);
        if (tryCompleteRequest())
            return;
    }
}

bool HTTPConnection::tryCompleteRequest()
{
    if (!m_headParsed) {
        const qsizetype end = HTTPFrame::headEnd(m_buffer);
        if (end < 0) {
            // Bound before authentication: a head that never ends is refused.
            if (m_buffer.size() > HTTPFrame::maxHeaderBlockSize + 3) {
                failRead(HTTPFrameError::malformedRequest());
                return true;
            }
            return false;
        }
        if (end > HTTPFrame::maxHeaderBlockSize) {
            failRead(HTTPFrameError::malformedRequest());
            return true;
        }
        Result<HTTPFrame::Request> head = HTTPFrame::parseHead(m_buffer.left(end));
        if (!head.isOk()) {
            failRead(head.error());
            return true;
        }
        m_request = head.value();
        m_headParsed = true;
        const std::optional<qint64> length = HTTPFrame::declaredLength(m_request);
        if (!length) {
            finishRead(Result<HTTPFrame::Request>::ok(m_request));
            return true;
        }
        if (*length > HTTPFrame::maxBodySize) {
            failRead(HTTPFrameError::bodyTooLarge());
            return true;
        }
        m_declaredLength = *length;
        m_request.body = m_buffer.mid(end + 4);
        m_buffer.clear();
    }
    if (m_request.body->size() >= m_declaredLength) {
        finishRead(Result<HTTPFrame::Request>::ok(m_request));
        return true;
    }
    return false;
}

void HTTPConnection::failRead(const Error &error)
{
    finishRead(Result<HTTPFrame::Request>::failure(error));
}

void HTTPConnection::finishRead(Result<HTTPFrame::Request> result)
{
    m_timer.stop();
    dropNotifier(m_readNotifier);
    auto done = std::move(m_readDone);
    m_readDone = nullptr;
    if (done)
        done(std::move(result));
}

void HTTPConnection::write(const QByteArray &bytes, std::function<void(Result<void>)> done)
{
    m_outgoing = bytes;
    m_written = 0;
    m_writeDone = std::move(done);
    if (m_fd < 0) {
        QTimer::singleShot(0, this, [this] {
            if (auto d = std::move(m_writeDone)) {
                m_writeDone = nullptr;
                d(Result<void>::failure(
                    HTTPFrameError::connectionFailed(QStringLiteral("Connection is closed"))));
            }
        });
        return;
    }
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &HTTPConnection::onWritable);
}

void HTTPConnection::onWritable()
{
    while (m_writeDone && m_written < m_outgoing.size()) {
        const ssize_t sent = ::send(m_fd, m_outgoing.constData() + m_written,
                                    size_t(m_outgoing.size() - m_written), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            const Error error =
                HTTPFrameError::connectionFailed(QString::fromLocal8Bit(std::strerror(errno)));
            dropNotifier(m_writeNotifier);
            auto done = std::move(m_writeDone);
            m_writeDone = nullptr;
            done(Result<void>::failure(error));
            return;
        }
        m_written += sent;
    }
    dropNotifier(m_writeNotifier);
    auto done = std::move(m_writeDone);
    m_writeDone = nullptr;
    if (done)
        done(Result<void>::ok());
}
