#include "inbound/HTTPConnection.h"

#include "inbound/HTTPFrameError.h"

#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {
// Whether a new connection's request has mostly come by the time it is accepted: under load it has,
// and reading at once saves a round through the poller; a lone client sends only once its connect()
// has returned, and the read would find nothing. A small score, tried now and then when low.
struct EarlyReads
{
    int score = 8; // 0..16
    unsigned skipped = 0;
    bool worthTrying() { return score >= 4 || ++skipped % 16 == 0; }
    void record(bool found) { score = found ? qMin(16, score + 1) : qMax(0, score - 2); }
};
thread_local EarlyReads t_earlyReads;
} // namespace

HTTPConnection::HTTPConnection(qintptr socketDescriptor, QObject *parent)
    : QObject(parent), m_poller(SocketPoller::forCurrentThread()), m_fd(int(socketDescriptor))
{
    // Non-blocking already (accept4 with SOCK_NONBLOCK): no more system calls on every connection.
    Q_ASSERT(::fcntl(m_fd, F_GETFL, 0) & O_NONBLOCK);
}

HTTPConnection::~HTTPConnection()
{
    cancel();
    if (auto gone = std::exchange(released, nullptr))
        gone();
}

void HTTPConnection::cancel()
{
    m_readDone = nullptr;
    m_writeDone = nullptr;
    m_peerGone = nullptr;
    m_lingering = false;
    m_poller.clearDeadline(this);
    closeNow();
}

void HTTPConnection::dispose()
{
    cancel();
    if (!std::exchange(m_disposed, true))
        m_poller.deleteSoon(this);
}

void HTTPConnection::closeNow()
{
    if (m_fd < 0)
        return;
    // Leftovers the peer sent are read away first: closing with unread bytes would reset the
    // connection, and the peer could lose the answer with it. A last read that emptied the socket
    // saves the look.
    if (!m_drained) {
        char sink[4096];
        for (int i = 0; i < 16 && ::recv(m_fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
    }
    m_poller.unwatch(m_fd, true);
    ::close(m_fd);
    m_fd = -1;
    // The slot is free from now on, not only once the object has gone: under load many closed
    // connections wait for the end of the poller's batch to be deleted.
    if (auto gone = std::exchange(released, nullptr))
        gone();
}

HTTPConnection::State HTTPConnection::state() const
{
    if (m_fd < 0)
        return State::Closed;
    if (m_lingering)
        return State::Lingering;
    if (m_writeDone)
        return State::Answering;
    if (!m_headParsed)
        return State::WaitingForHead;
    if (m_readingBody && !m_bodyComplete)
        return State::ReadingBody;
    return State::Serving;
}

bool HTTPConnection::hasUnreadBytes() const
{
    int unread = 0;
    return isWaitingForHead() && ::ioctl(m_fd, FIONREAD, &unread) == 0 && unread > 0;
}

void HTTPConnection::readArrived()
{
    if (!isWaitingForHead() || !m_readDone)
        return;
    onReadable();
    updateWatch();
}

void HTTPConnection::updateWatch(bool silenceWhenIdle)
{
    if (m_fd < 0)
        return;
    uint32_t wanted = 0;
    if (m_readDone || m_peerGone || m_lingering)
        wanted |= EPOLLIN;
    if (m_writeDone)
        wanted |= EPOLLOUT;
    // A socket no longer waited for stays registered until it is closed, which is usually next:
    // it is silenced only if it speaks up before then (see socketReady).
    if ((wanted == 0 && !silenceWhenIdle) || wanted == m_poller.watchedEvents(m_fd))
        return;
    if (!m_poller.watch(m_fd, wanted, this)) {
        const Error error = HTTPFrameError::connectionFailed(QString::fromLocal8Bit(std::strerror(errno)));
        if (m_readDone)
            failRead(error);
    }
}

void HTTPConnection::socketReady(uint32_t events)
{
    constexpr uint32_t failed = EPOLLERR | EPOLLHUP;
    if (m_writeDone && (events & (EPOLLOUT | failed)))
        onWritable();
    if (m_fd < 0)
        return;
    if (events & (EPOLLIN | failed)) {
        if (m_readDone)
            onReadable();
        else if (m_peerGone)
            onPeerReadable();
        else if (m_lingering)
            onLingerReadable();
    }
    updateWatch(true);
}

void HTTPConnection::deadlinePassed()
{
    if (m_lingering) {
        dispose();
        return;
    }
    if (m_writeDone) {
        auto done = std::exchange(m_writeDone, nullptr);
        done(Result<void>::failure(HTTPFrameError::answerNotRead()));
        return;
    }
    if (m_readDone)
        failRead(HTTPFrameError::timedOut());
}

void HTTPConnection::finish()
{
    const bool bodyUnread =
        m_headParsed && !m_bodyComplete && m_fd >= 0 && m_buffer.size() < m_declaredLength;
    if (!bodyUnread) {
        dispose();
        return;
    }
    m_readDone = nullptr;
    m_writeDone = nullptr;
    m_peerGone = nullptr;
    // The answer went out before the body was read: closing now, with the body still arriving,
    // would reset the connection and could take the answer with it. The body is read away in small
    // pieces, never kept, until the peer stops or the time is up.
    ::shutdown(m_fd, SHUT_WR);
    m_lingering = true;
    m_lingerLeft = lingerBudget;
    m_drained = false;
    m_poller.setDeadline(this, SocketPoller::Clock::now() + lingerTime);
    updateWatch();
}

bool HTTPConnection::readAwayUntilEnd(qint64 *budget)
{
    // A bounded amount per turn, so that a peer sending without pause cannot hold the event loop.
    m_drained = false;
    char sink[16384];
    for (int i = 0; i < 16; ++i) {
        // Never past the budget, so that it bounds what is read exactly.
        const size_t want = budget ? size_t(qBound<qint64>(1, *budget, qint64(sizeof sink))) : sizeof sink;
        const ssize_t got = ::recv(m_fd, sink, want, 0);
        if (got > 0) {
            if (budget && (*budget -= got) <= 0)
                return true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    return false;
}

void HTTPConnection::onLingerReadable()
{
    if (!readAwayUntilEnd(&m_lingerLeft))
        return;
    // The peer is done (or gone), or sends more than its refusal is worth: closed without reading
    // any more of it.
    m_drained = true;
    dispose();
}

void HTTPConnection::startReading(ReadDone done)
{
    m_readDone = std::move(done);
    if (m_fd < 0) {
        QTimer::singleShot(0, this, [this] { failRead(HTTPFrameError::connectionClosed()); });
        return;
    }
    // What has arrived already is read at once; only a request still on its way waits for the
    // socket (and the time limit).
    if (m_readingBody && tryCompleteBody())
        return;
    const bool fresh = !m_readStartedOnce;
    if (fresh) {
        m_readStartedOnce = true;
        m_readStarted = SocketPoller::Clock::now();
    }
    if (!fresh || t_earlyReads.worthTrying()) {
        const qsizetype before = m_buffer.size();
        onReadable();
        if (fresh)
            t_earlyReads.record(!m_readDone || m_fd < 0 || m_buffer.size() > before);
    }
    if (!m_readDone || m_fd < 0)
        return;
    m_poller.setDeadline(this,
                         m_readStarted + (m_headParsed ? requestTimeout : qMin(headTimeout, requestTimeout)));
    updateWatch();
}

void HTTPConnection::readHead(ReadDone done)
{
    startReading(std::move(done));
}

void HTTPConnection::readBody(ReadDone done)
{
    m_readingBody = true;
    startReading(std::move(done));
}

void HTTPConnection::readRequest(ReadDone done)
{
    readHead([this, done](Result<HTTPFrame::Request> head) {
        if (!head.isOk()) {
            done(std::move(head));
            return;
        }
        readBody(done);
    });
}

void HTTPConnection::onReadable()
{
    // Head in pieces of at most 8 KiB, body in pieces of at most 64 KiB.
    char chunk[HTTPFrame::bodyReadSize];
    while (m_readDone) {
        qsizetype want = HTTPFrame::headerReadSize;
        if (m_headParsed)
            want = qsizetype(qMin<qint64>(m_declaredLength - m_buffer.size(), HTTPFrame::bodyReadSize));
        const ssize_t got = ::recv(m_fd, chunk, size_t(want), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_drained = true;
                return;
            }
            failRead(HTTPFrameError::connectionFailed(QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        if (got == 0) {
            // The peer has closed its side before the request was whole: never dispatched.
            failRead(HTTPFrameError::connectionClosed());
            return;
        }
        m_drained = got < want;
        m_buffer.append(chunk, got);
        if (m_headParsed ? tryCompleteBody() : tryCompleteHead())
            return;
    }
}

bool HTTPConnection::tryCompleteHead()
{
    const qsizetype end = HTTPFrame::headEnd(m_buffer);
    if (end < 0) {
        // Bound before authentication: a head that never ends is refused, and so is one that has
        // already more lines than a head may have (the last line break may be the end's first half).
        if (m_buffer.size() > HTTPFrame::maxHeaderBlockSize + 3) {
            failRead(HTTPFrameError::malformedRequest());
            return true;
        }
        if (HTTPFrame::headerLineCount(m_buffer) > HTTPFrame::maxHeaderLines + 1) {
            failRead(HTTPFrameError::tooManyHeaders());
            return true;
        }
        return false;
    }
    if (end > HTTPFrame::maxHeaderBlockSize) {
        failRead(HTTPFrameError::malformedRequest());
        return true;
    }
    Result<HTTPFrame::Request> head = HTTPFrame::parseHead(QByteArrayView(m_buffer.constData(), end));
    if (!head.isOk()) {
        failRead(head.error());
        return true;
    }
    m_request = std::move(head.value());
    m_headParsed = true;
    const std::optional<qint64> length = HTTPFrame::declaredLength(m_request);
    m_declaredLength = length.value_or(0);
    if (length && *length > HTTPFrame::maxBodySize) {
        // The body is never read; finish() reads it away while the refusal goes out.
        m_buffer.clear();
        failRead(HTTPFrameError::bodyTooLarge());
        return true;
    }
    // From here the rest of the request's time limit applies, not the head's (a head read at once
    // has none yet).
    if (m_poller.hasDeadline(this))
        m_poller.setDeadline(this, m_readStarted + requestTimeout);
    // What came after the blank line is the start of the body; without a usable length it is dropped.
    if (length)
        m_buffer.remove(0, end + 4);
    else
        m_buffer.clear();
    finishRead(Result<HTTPFrame::Request>::ok(m_request));
    return true;
}

bool HTTPConnection::tryCompleteBody()
{
    if (m_declaredLength > 0 && m_buffer.size() < m_declaredLength)
        return false;
    m_bodyComplete = true;
    HTTPFrame::Request request = std::move(m_request);
    if (m_declaredLength > 0) {
        // Bytes past the declared length (sent with the head) are not part of the body.
        m_buffer.truncate(qsizetype(m_declaredLength));
        request.body = std::exchange(m_buffer, {});
    }
    finishRead(Result<HTTPFrame::Request>::ok(std::move(request)));
    return true;
}

void HTTPConnection::failRead(const Error &error)
{
    finishRead(Result<HTTPFrame::Request>::failure(error));
}

void HTTPConnection::finishRead(Result<HTTPFrame::Request> result)
{
    if (m_readingBody || !result.isOk())
        m_poller.clearDeadline(this);
    auto done = std::move(m_readDone);
    m_readDone = nullptr;
    if (done)
        done(std::move(result));
}

void HTTPConnection::watchForPeerGone(std::function<void()> gone)
{
    if (m_fd < 0 || m_readDone || m_peerGone)
        return;
    m_peerGone = std::move(gone);
    updateWatch();
}

void HTTPConnection::onPeerReadable()
{
    // Anything the peer sends after its request is read away, never kept; only its end matters.
    if (!readAwayUntilEnd())
        return;
    if (auto gone = std::exchange(m_peerGone, nullptr))
        gone();
}

void HTTPConnection::writeNow(const QByteArray &bytes)
{
    if (m_fd >= 0) [[maybe_unused]]
        const ssize_t sent =
            ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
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
    // Usually all of it fits at once; the socket is waited for only when it does not, and no longer
    // than the time limit.
    onWritable();
    if (m_writeDone) {
        m_poller.setDeadline(this, SocketPoller::Clock::now() + writeTimeout);
        updateWatch();
    }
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
            auto done = std::move(m_writeDone);
            m_writeDone = nullptr;
            done(Result<void>::failure(error));
            return;
        }
        m_written += sent;
    }
    auto done = std::move(m_writeDone);
    m_writeDone = nullptr;
    m_outgoing = QByteArray();
    if (!done)
        return;
    m_poller.clearDeadline(this);
    done(Result<void>::ok());
}
