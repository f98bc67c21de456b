#pragma once

// "olvara.set_personality_hint": records the caller's suggested personality in AgentPersonalityStore
// ("none" clears it). Hints take effect only when the person allows them.

#include "inbound/AgentToolBase.h"
#include "inbound/QuietLog.h"

#include <chrono>

class SetPersonalityHintTool : public AgentToolBase
{
public:
    SetPersonalityHintTool();

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;

    // Any keyed agent can call as fast as it likes: a settings file that cannot be written is
    // warned about at most once in this time, the rest counted and logged at debug.
    std::chrono::milliseconds warningInterval{60000};

private:
    QuietLog m_failedWrites{QtWarningMsg};
};
