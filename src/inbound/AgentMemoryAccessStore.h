#pragma once

// The agent keys (MCP session ids) that the person granted access to their memory. Read once from the
// settings; nothing in the bridge writes it.

#include <QSet>
#include <QString>

class AgentMemoryAccessStore
{
public:
    static AgentMemoryAccessStore &shared();

    QSet<QString> allowed() const { return m_allowed; }
    bool isAllowed(const QString &agentKey) const { return m_allowed.contains(agentKey); }

    // Reads the list of texts under its settings key; anything else leaves the set empty.
    void load();

private:
    AgentMemoryAccessStore();

    QSet<QString> m_allowed;
};
