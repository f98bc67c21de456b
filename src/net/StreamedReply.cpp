/*
 * Ties one network reply to one ChatStream. start connects the reply's signals to lambdas that
 * hold a shared pointer to this object, so the object lives as long as those connections do.
 * Nothing is passed to the handlers until statusAccepted has passed once. fail, yieldFinal and
 * finish all go through end, and the m_ended flag makes the first of them the only one that
 * reaches the stream.
 */
#include "net/StreamedReply.h"

#include "net/BackendHTTP.h"

#include <QNetworkReply>

StreamedReply::StreamedReply(QNetworkReply *reply, ChatStream *stream) : m_reply(reply), m_stream(stream) {}

// Built with new because the constructor is private; it has to be owned by a shared_ptr before
// start, because start calls shared_from_this.
std::shared_ptr<StreamedReply> StreamedReply::follow(QNetworkReply *reply, ChatStream *stream)
{
    return std::shared_ptr<StreamedReply>(new StreamedReply(reply, stream));
}

void StreamedReply::start(Handlers handlers)
{
    m_handlers = std::move(handlers);
    // The connections hold the turn; they go with the reply.
    const std::shared_ptr<StreamedReply> self = shared_from_this();
    QNetworkReply *reply = m_reply;
    // Each of these lambdas first checks the status, so the first piece of body that arrives both
    // checks the status and is read.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, self] {
        if (m_ended || !statusAccepted())
            return;
        m_handlers.read(BackendHTTP::readAvailable(m_reply));
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, self] {
        if (m_ended || !statusAccepted())
            return;
        std::optional<Error> broken;
        if (m_reply->error() != QNetworkReply::NoError)
            broken = BackendHTTP::networkError(m_reply);
        m_handlers.finished(BackendHTTP::readAvailable(m_reply), broken);
    });
    QObject::connect(reply, &QObject::destroyed, m_stream, [this, self] {
        if (!m_ended && m_stream) {
            m_ended = true;
            m_stream->fail(BackendError::cancelled());
        }
    });
}

bool StreamedReply::statusAccepted()
{
    if (m_statusChecked)
        return true;
    const auto status = BackendHTTP::httpStatus(m_reply);
    // While the headers have not arrived yet, the reply is left waiting without failing; only a
    // reply that has finished without any status ends the turn.
    if (!status) {
        if (m_reply->isFinished())
            fail(m_reply->error() != QNetworkReply::NoError
                     ? BackendHTTP::networkError(m_reply)
                     : BackendError::invalidResponse(m_handlers.noStatusText));
        return false;
    }
    if (const std::optional<Error> refused = m_handlers.refuse(*status)) {
        fail(*refused);
        return false;
    }
    m_statusChecked = true;
    return true;
}

void StreamedReply::end(const std::function<void(ChatStream *)> &finishStream)
{
    if (m_ended)
        return;
    // The flag is set before the stream is told, so signals fired while the stream is finishing
    // are already dropped.
    m_ended = true;
    if (m_stream)
        finishStream(m_stream);
    BackendHTTP::discard(m_reply);
}

void StreamedReply::fail(const Error &error)
{
    end([error](ChatStream *s) { s->fail(error); });
}

void StreamedReply::yieldFinal(const QString &text)
{
    end([text](ChatStream *s) { s->yieldFinal(text); });
}

void StreamedReply::finish()
{
    end([](ChatStream *s) { s->finish(); });
}
