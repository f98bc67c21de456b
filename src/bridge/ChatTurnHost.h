#pragma once

// What a chat turn needs from whoever runs it: the one route for its answer's pieces and its
// closing message to the companion app, and the gateway WebSocket, which carries one turn at a time.

#include "platform/Error.h"

#include <QString>

#include <chrono>

class ChatTurn;

class ChatTurnHost
{
public:
    // One "chat_stream_chunk" of the turn `replyTo`.
    virtual void sendChunk(const QString &replyTo, const QString &appUserId, const QString &delta,
                           const QString &accumulated) = 0;
    // The turn's one closing message: "chat_stream_end" with the answer, or "chat_response" with the
    // failure.
    virtual void sendEnd(const QString &replyTo, const QString &appUserId, const Result<QString> &answer) = 0;
    // False while another turn holds the gateway WebSocket: `turn` then waits and is routed again
    // once it is released.
    virtual bool acquireFastPath(ChatTurn *turn) = 0;
    // Lets go of the gateway WebSocket (or of the wait for it).
    virtual void releaseFastPath(ChatTurn *turn) = 0;
    // How long a turn waits for its backend to finish starting before it asks it all the same.
    virtual std::chrono::milliseconds backendStartWait() const = 0;

protected:
    ~ChatTurnHost() = default;
};
