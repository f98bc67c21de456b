#pragma once

// One accepted loopback TCP connection of the inbound endpoint: reads exactly one request (within
// the time limit and the size bounds), writes one response, closes. The head is handed over as soon
// as it is complete, so that a request can be refused before its body is read. Works on the raw
// socket so that a peer that half-closes after its request still gets the answer.

#include "inbound/HTTPFrame.h"
#include "inbound/SocketPoller.h"

#include <QObject>

#include <chrono>
#include <functional>

class HTTPConnection : public QObject, private SocketPoller::Client
{
    Q_OBJECT
public:
    using ReadDone = std::function<void(Result<HTTPFrame::Request>)>;

    // Takes ownership of the connected socket, which must be non-blocking.
    explicit HTTPConnection(qintptr socketDescriptor, QObject *parent = nullptr);
    ~HTTPConnection() override;

    // Time for the whole request to arrive, from the start of reading.
    std::chrono::milliseconds requestTimeout{30000};
    // Time for the head to arrive, from the start of reading: a peer that connects and sends little
    // or nothing holds its slot no longer than this.
    std::chrono::milliseconds headTimeout{5000};
    // How long finish() goes on reading away a body that was never read, so that the peer gets the
    // answer rather than a reset, and how much of it: past that the peer is sending more than a
    // refusal is worth, and the connection is closed (a reset).
    std::chrono::milliseconds lingerTime{2000};
    qint64 lingerBudget = 64 * 1024;
    // Time for an answer to be taken by the peer, from the start of writing it: a peer that never
    // reads holds its slot no longer than this.
    std::chrono::milliseconds writeTimeout{10000};

    // The request line and headers, with the body left absent, as soon as the blank line has come; a
    // declared length over the maximum fails here. `done` runs exactly once, on the main thread; at
    // once when what has arrived already decides it.
    void readHead(ReadDone done);
    // After readHead(): the request with its body read to the declared length (absent without a
    // usable Content-Length). A body shorter than its Content-Length (the peer closed) is a failure.
    void readBody(ReadDone done);
    // Both of the above.
    void readRequest(ReadDone done);
    // After the body is read: `gone` runs once if the peer closes or resets the connection before
    // the answer is written (also a peer that only half-closes: both look the same from here).
    void watchForPeerGone(std::function<void()> gone);
    // Sends all bytes; `done` exactly once, at once when they could all be sent at once.
    void write(const QByteArray &bytes, std::function<void(Result<void>)> done);
    // Closes the socket at once; pending callbacks are dropped. Idempotent.
    void cancel();
    // Ends the connection after its answer and deletes it: at once, or, while the peer is still
    // sending a body that was never read, once it has stopped (within lingerTime).
    void finish();
    // Closes at once and deletes the connection soon (never under the caller's feet).
    void dispose();
    // Runs once when the socket closes (at the latest when the connection object goes).
    std::function<void()> released;
    // Answered without being served (no key, a bad head): at the cap such a connection goes first,
    // whether its answer is still being written or it lingers.
    bool refused = false;
    bool isOpen() const { return m_fd >= 0; }
    // Where the connection is in its one exchange, for counting at the cap.
    enum class State { WaitingForHead, ReadingBody, Serving, Answering, Lingering, Closed };
    State state() const;
    // An answer is on its way out.
    bool isWriting() const { return bool(m_writeDone); }
    // The bytes of the answer held while the peer has not taken all of it.
    qsizetype heldAnswerBytes() const { return m_writeDone ? m_outgoing.size() : 0; }
    // When reading began: for a connection served as it is accepted, when it came.
    SocketPoller::Clock::time_point readingSince() const { return m_readStarted; }
    // Open, and its head has not yet come whole.
    bool isWaitingForHead() const { return m_fd >= 0 && !m_headParsed; }
    // While waiting for the head: whether bytes have come that are not read yet.
    bool hasUnreadBytes() const;
    // While waiting for the head: reads what has come now, rather than when the poller gets to it;
    // the head may be whole then, and handed over at once.
    void readArrived();
    // Sends what fits into the socket at once, without waiting or keeping the rest; for a refusal
    // written just before the connection is cancelled.
    void writeNow(const QByteArray &bytes);

private:
    void socketReady(uint32_t events) override;
    void deadlinePassed() override;
    // Watches the socket for what the current state waits for; when that is nothing, the socket is
    // silenced only with `silenceWhenIdle`.
    void updateWatch(bool silenceWhenIdle = false);
    void startReading(ReadDone done);
    void onReadable();
    void onWritable();
    void onLingerReadable();
    void onPeerReadable();
    // Reads and drops what the peer sent, counting it off `budget` when one is given; true once it
    // has ended (closed or failed) or the budget is spent.
    bool readAwayUntilEnd(qint64 *budget = nullptr);
    void failRead(const Error &error);
    void finishRead(Result<HTTPFrame::Request> result);
    bool tryCompleteHead();
    bool tryCompleteBody();
    void closeNow();

    SocketPoller &m_poller;
    int m_fd = -1;
    SocketPoller::Clock::time_point m_readStarted{};
    bool m_readStartedOnce = false;
    bool m_lingering = false;
    qint64 m_lingerLeft = 0;
    bool m_disposed = false;
    // The last read took less than it asked for: nothing was left unread at that moment.
    bool m_drained = false;

    QByteArray m_buffer; // the head until it is complete, then the body
    bool m_headParsed = false;
    bool m_readingBody = false;
    bool m_bodyComplete = false;
    HTTPFrame::Request m_request;
    qint64 m_declaredLength = 0;
    ReadDone m_readDone;

    QByteArray m_outgoing;
    qsizetype m_written = 0;
    std::function<void(Result<void>)> m_writeDone;
    std::function<void()> m_peerGone;
};
