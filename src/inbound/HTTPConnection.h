#pragma once

// One accepted loopback TCP connection of the inbound endpoint: reads exactly one request (within
// the time limit and the size bounds), writes one response, closes. Works on the raw socket so
// that a peer that half-closes after its request still gets the answer.

#include "inbound/HTTPFrame.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class QSocketNotifier;

class HTTPConnection : public QObject
{
    Q_OBJECT
public:
    // Takes ownership of the connected socket.
    explicit HTTPConnection(qintptr socketDescriptor, QObject *parent = nullptr);
    ~HTTPConnection() override;

    // Time for the whole request to arrive, from the start of readRequest().
    std::chrono::milliseconds requestTimeout{30000};

    // Runs `done` exactly once, on the main thread, never before this returns. A body shorter than
    // its Content-Length (the peer closed) is a failure.
    void readRequest(std::function<void(Result<HTTPFrame::Request>)> done);
    // Sends all bytes; `done` exactly once, never before this returns.
    void write(const QByteArray &bytes, std::function<void(Result<void>)> done);
    // Closes the socket; pending callbacks are dropped. Idempotent.
    void cancel();
    bool isOpen() const { return m_fd >= 0; }

private:
    void onReadable();
    void onWritable();
    void failRead(const Error &error);
    void finishRead(Result<HTTPFrame::Request> result);
    bool tryCompleteRequest();

    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer m_timer;

    QByteArray m_buffer;
    bool m_headParsed = false;
    HTTPFrame::Request m_request;
    qint64 m_declaredLength = 0;
    std::function<void(Result<HTTPFrame::Request>)> m_readDone;

    QByteArray m_outgoing;
    qsizetype m_written = 0;
    std::function<void(Result<void>)> m_writeDone;
};
