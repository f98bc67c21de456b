#pragma once

// "olvara.stream_speak": streams a text to the avatar piece by piece. Streams belong to the agent that
// opened them (keyed by agent key and stream id) and are dropped 600 s after they were opened.

#include "inbound/AgentToolBase.h"
#include "inbound/RelaySender.h"

#include <QDateTime>
#include <QHash>
#include <QPair>

#include <chrono>
#include <functional>

class StreamSpeakTool : public AgentToolBase
{
public:
    struct StreamState
    {
        QString accumulated;
        QString targetSurface;
        QDateTime openedAt;
    };
    using StreamKey = QPair<QString, QString>; // agent key, stream id

    explicit StreamSpeakTool(RelaySender sendRelay);

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;

    QHash<StreamKey, StreamState> activeStreams() const { return m_activeStreams; }

    // Streams older than this are dropped at the next call (600 s).
    std::chrono::milliseconds maxStreamAge{std::chrono::seconds(600)};
    // Tests move time by hand.
    std::function<QDateTime()> clock;

private:
    RelaySender m_sendRelay;
    QHash<StreamKey, StreamState> m_activeStreams;
};
