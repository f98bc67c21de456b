#pragma once

// One HTTP reply that answers a chat turn, followed as it streams in: the status is checked before
// any of the body is read, each piece of the body is handed on as it arrives, the turn ends exactly
// once (later signals are dropped and the transfer is stopped), and a backend destroyed mid-turn
// still ends its stream with "cancelled".

#include "core/AgentBackend.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

class StreamedReply : public std::enable_shared_from_this<StreamedReply>
{
public:
    struct Handlers
    {
        // The failure when the reply ends with neither an HTTP status nor a transport error.
        QString noStatusText;
        // A failure for a status the turn cannot use; nothing accepts it.
        std::function<std::optional<Error>(int status)> refuse;
        // Each piece of the body once the status is accepted.
        std::function<void(const QByteArray &data)> read;
        // The rest of the body at the end, with the transport's failure when the body broke off.
        std::function<void(const QByteArray &rest, const std::optional<Error> &broken)> finished;
    };

    // The turn of `reply` for `stream`. start() hands it the handlers, which end the turn through it
    // (they hold it by plain pointer: the reply's connections keep it alive).
    static std::shared_ptr<StreamedReply> follow(QNetworkReply *reply, ChatStream *stream);
    void start(Handlers handlers);

    bool ended() const { return m_ended; }
    // The stream while the turn runs (nothing once it ended or the stream is gone).
    ChatStream *stream() const { return m_ended ? nullptr : m_stream.data(); }
    void fail(const Error &error);
    void yieldFinal(const QString &text);
    void finish();

private:
    StreamedReply(QNetworkReply *reply, ChatStream *stream);
    void end(const std::function<void(ChatStream *)> &finishStream);
    bool statusAccepted();

    QNetworkReply *m_reply;
    QPointer<ChatStream> m_stream;
    Handlers m_handlers;
    bool m_statusChecked = false;
    bool m_ended = false;
};
