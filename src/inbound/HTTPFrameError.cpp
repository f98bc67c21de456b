/*
 * Builds the Error values for failed request reads: each factory pairs one Kind with fixed text
 * under the HTTPFrameError domain, which the endpoint matches on domain and code to answer 413 or
 * 431 rather than close silently.
 */
#include "inbound/HTTPFrameError.h"

namespace {
// The Kind becomes the Error's code, and every error shares one domain string.
Error make(HTTPFrameError::Kind kind, const QString &message)
{
    return Error{QString::fromLatin1(HTTPFrameError::domain), kind, message};
}
} // namespace

Error HTTPFrameError::connectionClosed()
{
    return make(ConnectionClosed, QStringLiteral("Connection closed before request was complete"));
}

Error HTTPFrameError::malformedRequest()
{
    return make(MalformedRequest, QStringLiteral("Malformed HTTP request"));
}

Error HTTPFrameError::bodyTooLarge()
{
    return make(BodyTooLarge, QStringLiteral("Request body exceeds maximum size"));
}

Error HTTPFrameError::timedOut()
{
    return make(TimedOut, QStringLiteral("Request not received in time"));
}

Error HTTPFrameError::answerNotRead()
{
    return make(AnswerNotRead, QStringLiteral("Answer not read in time"));
}

Error HTTPFrameError::answersPiledUp()
{
    return make(AnswersPiledUp, QStringLiteral("Answer not read while too many others wait"));
}

Error HTTPFrameError::connectionFailed(const QString &reason)
{
    // The only factory without fixed text: the socket's own description becomes the message.
    return make(ConnectionFailed, reason);
}

Error HTTPFrameError::tooManyHeaders()
{
    return make(TooManyHeaders, QStringLiteral("Too many header lines"));
}
