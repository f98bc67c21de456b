#pragma once

// "olvara.send_message": sends the person an ordinary text message and returns at once.

#include "inbound/AgentToolBase.h"
#include "inbound/RelaySender.h"

class SendMessageTool : public AgentToolBase
{
public:
    explicit SendMessageTool(RelaySender sendRelay);

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;

private:
    RelaySender m_sendRelay;
};
