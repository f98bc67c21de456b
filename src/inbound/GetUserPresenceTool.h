#pragma once

// "olvara.get_user_presence": a coarse presence word (active, idle, dnd, offline) from the person's
// last chat message and the do-not-disturb flag.

#include "inbound/AgentToolBase.h"

#include <functional>

class GetUserPresenceTool : public AgentToolBase
{
public:
    GetUserPresenceTool();

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;

    // "dnd" when set; else by seconds since the last activity: < 30 "active", < 300 "idle", else
    // "offline" (a last activity in the future counts as "active").
    static QString presence(const QDateTime &lastActivity, bool dnd, const QDateTime &now);

    // Tests move time by hand.
    std::function<QDateTime()> clock;
};
