#pragma once

// "olvara.notify_user": notifies the person with an urgency, within the agent's budget and tier, and
// waits for the relay's answer. The wait is bounded: the ring time plus a grace period, or a longer
// fixed wait when the agent asks for the person's response.

#include "inbound/AgentToolBase.h"
#include "inbound/RelaySender.h"

#include <chrono>

class NotifyUserTool : public AgentToolBase
{
public:
    explicit NotifyUserTool(RelaySender sendRelay);

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;

    // Longest ring time honoured for the wait (a day); larger values are still sent as given.
    static constexpr qint64 maxRingWaitSeconds = 86400;

    // Added to the ring time while waiting for the relay's reply (60 s).
    std::chrono::milliseconds replyGrace{std::chrono::seconds(60)};
    // The whole wait when "require_response" is true (10 minutes).
    std::chrono::milliseconds responseWait{std::chrono::minutes(10)};

private:
    RelaySender m_sendRelay;
};
