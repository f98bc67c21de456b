#pragma once

// "olvara.read_user_memory": asks the relay for facts about the person matching a query; only for
// agents on the memory-access list. Waits at most 10 s for the reply.

#include "inbound/AgentToolBase.h"
#include "inbound/RelaySender.h"

#include <chrono>

class ReadUserMemoryTool : public AgentToolBase
{
public:
    explicit ReadUserMemoryTool(RelaySender sendRelay);

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;

    // The reply as the agent's text: a JSON array or object (also one sent as text) as compact JSON,
    // any other text as it is.
    static QString resultText(const QJsonValue &value);

    std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};

private:
    RelaySender m_sendRelay;
};
