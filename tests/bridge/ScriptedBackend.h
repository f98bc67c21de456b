#pragma once
// An agent backend that answers every chat turn with a fixed script of chunks, and records what it
// was asked and how often it was connected and disconnected.

#include "core/AgentBackend.h"

#include <QList>
#include <QTimer>

#include <chrono>

class ScriptedBackend : public AgentBackend
{
public:
    ScriptedBackend(const QString &id, const QString &name) : m_id(id), m_name(name) {}

    // Yielded in order; a Final chunk ends the stream, a Failure chunk fails it.
    QList<ChatChunk> script{ChatChunk::delta(QStringLiteral("Hel")), ChatChunk::delta(QStringLiteral("lo"))};

    // When set, connect() stays connecting this long, then ends connected or with `startFailure`;
    // until it has connected a chat fails, as one to an MCP server that is still starting does.
    std::optional<std::chrono::milliseconds> startTakes;
    std::optional<Error> startFailure;

    QList<ChatRequest> requests;
    int connectCalls = 0;
    int disconnectCalls = 0;

    QString backendId() const override { return m_id; }
    QString displayName() const override { return m_name; }
    AgentCard agentCard() const override
    {
        return AgentCard{m_id, m_name, QStringLiteral("1.0"), {}, {}, {}};
    }
    BackendStatePublisher *statePublisher() override { return &m_state; }

    void connect(std::function<void(Result<void>)> done) override
    {
        ++connectCalls;
        if (!startTakes) {
            m_state.setState(BackendConnectionState::connected());
            done(Result<void>::ok());
            return;
        }
        m_state.setState(BackendConnectionState::connecting());
        QTimer::singleShot(*startTakes, &m_state, [this, done] {
            m_state.setState(startFailure ? BackendConnectionState::error(startFailure->description())
                                          : BackendConnectionState::connected());
            done(startFailure ? Result<void>::failure(*startFailure) : Result<void>::ok());
        });
    }

    void disconnect(std::function<void()> done) override
    {
        ++disconnectCalls;
        m_state.setState(BackendConnectionState::disconnected());
        if (done)
            done();
    }

    ChatStream *streamChat(const ChatRequest &request) override
    {
        requests.append(request);
        auto *stream = new ChatStream;
        if (startTakes && m_state.state().kind != BackendConnectionState::Connected) {
            stream->fail(BackendError::notStarted());
            return stream;
        }
        for (const ChatChunk &chunk : std::as_const(script)) {
            if (chunk.kind == ChatChunk::Final) {
                stream->yieldFinal(chunk.text);
                return stream;
            }
            if (chunk.kind == ChatChunk::Failure) {
                stream->fail(chunk.error);
                return stream;
            }
            stream->yieldDelta(chunk.text);
        }
        stream->finish();
        return stream;
    }

private:
    QString m_id;
    QString m_name;
    BackendStatePublisher m_state;
};
