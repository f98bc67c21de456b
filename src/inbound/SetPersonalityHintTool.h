#pragma once

// "olvara.set_personality_hint": records the caller's suggested personality in AgentPersonalityStore
// ("none" clears it). Hints take effect only when the person allows them.

#include "inbound/AgentToolBase.h"

class SetPersonalityHintTool : public AgentToolBase
{
public:
    SetPersonalityHintTool();

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;
};
