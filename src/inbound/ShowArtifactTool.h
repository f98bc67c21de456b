#pragma once

// "olvara.show_artifact": shows a document (text, markdown, code, table) in the person's desktop app.
// An artifact belongs to the agent that first showed it: another agent cannot update it by its id.

#include "inbound/AgentToolBase.h"
#include "inbound/RelaySender.h"

#include <QHash>

class ShowArtifactTool : public AgentToolBase
{
public:
    explicit ShowArtifactTool(RelaySender sendRelay);

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;

    // artifact id → agent key of its owner
    QHash<QString, QString> owners() const { return m_owners; }

private:
    RelaySender m_sendRelay;
    QHash<QString, QString> m_owners;
};
