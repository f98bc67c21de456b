#pragma once

// "olvara.speak": has the person's avatar speak a text, with the personality resolved for the caller.

#include "inbound/AgentToolBase.h"
#include "inbound/RelaySender.h"

class SpeakTool : public AgentToolBase
{
public:
    explicit SpeakTool(RelaySender sendRelay);

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;

private:
    RelaySender m_sendRelay;
};
