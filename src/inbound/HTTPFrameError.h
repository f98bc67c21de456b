#pragma once

// The failures of reading one HTTP request. A broken request is not answered (the endpoint logs the
// description and closes the connection), except for a body or a head over its limit.

#include "platform/Error.h"

class HTTPFrameError
{
public:
    enum Kind {
        ConnectionClosed,
        MalformedRequest,
        BodyTooLarge,
        TimedOut,
        ConnectionFailed,
        TooManyHeaders,
        AnswerNotRead,
        AnswersPiledUp
    };

    static constexpr const char *domain = "HTTPFrameError";

    // "Connection closed before request was complete" (also a body cut short by the peer)
    static Error connectionClosed();
    // "Malformed HTTP request" (also a header block over the size limit)
    static Error malformedRequest();
    // "Request body exceeds maximum size"
    static Error bodyTooLarge();
    // "Request not received in time"
    static Error timedOut();
    // "Too many header lines"
    static Error tooManyHeaders();
    // "Answer not read in time"
    static Error answerNotRead();
    // "Answer not read while too many others wait"
    static Error answersPiledUp();
    // The socket's own failure, e.g. "Connection reset by peer"
    static Error connectionFailed(const QString &reason);
};
