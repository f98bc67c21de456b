#pragma once

// The process-wide table of inbound tools by name: filled by the inbound start-up routine, read by
// the dispatcher. Main thread only.

#include "inbound/OlvaraMCPTool.h"

#include <QHash>
#include <QString>

#include <memory>

class MCPToolRegistry
{
public:
    static MCPToolRegistry &shared();
    MCPToolRegistry() = default; // tests make their own

    // Stores the tool under its own name(), replacing a tool of the same name.
    void registerTool(std::shared_ptr<OlvaraMCPTool> tool);
    // Exact, case-sensitive name; nullptr when none.
    std::shared_ptr<OlvaraMCPTool> tool(const QString &named) const;
    const QHash<QString, std::shared_ptr<OlvaraMCPTool>> &tools() const { return m_tools; }
    // Changes whenever a tool is registered: what is built from the list stays valid until then.
    quint64 generation() const { return m_generation; }

private:
    QHash<QString, std::shared_ptr<OlvaraMCPTool>> m_tools;
    quint64 m_generation = 0;
};
