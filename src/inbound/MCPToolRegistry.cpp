/*
 * Keeps inbound tools by name. Every accepted registration, a replacement included, bumps the
 * generation, so lists built from the table are rebuilt; a null tool is ignored.
 */
#include "inbound/MCPToolRegistry.h"

MCPToolRegistry &MCPToolRegistry::shared()
{
    static MCPToolRegistry registry;
    return registry;
}

void MCPToolRegistry::registerTool(std::shared_ptr<OlvaraMCPTool> tool)
{
    if (!tool)
        return;
    const QString name = tool->name();
    m_tools.insert(name, std::move(tool));
    ++m_generation;
}

std::shared_ptr<OlvaraMCPTool> MCPToolRegistry::tool(const QString &named) const
{
    return m_tools.value(named);
}
