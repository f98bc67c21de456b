#pragma once

// "olvara.write_user_memory": adds one fact to the person's memory through the relay; only for agents
// on the memory-access list. Waits at most 10 s for the reply.

#include "inbound/AgentToolBase.h"
#include "inbound/RelaySender.h"

#include <chrono>

class WriteUserMemoryTool : public AgentToolBase
{
public:
    explicit WriteUserMemoryTool(RelaySender sendRelay);

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;

    std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};

private:
    RelaySender m_sendRelay;
};
