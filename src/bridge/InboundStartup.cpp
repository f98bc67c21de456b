#include "bridge/InboundStartup.h"

#include "bridge/BridgeManager.h"
#include "core/RelayWebSocket.h"
#include "inbound/AgentPermissionStore.h"
#include "inbound/AgentPersonalityStore.h"
#include "inbound/AgentTools.h"
#include "inbound/ConnectedSurfaceTracker.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "inbound/MCPToolRegistry.h"
#include "inbound/OlvaraMCPDispatcher.h"

#include <QPointer>

namespace {

// The relay link is looked up at every call: the bridge manager may replace it.
RelaySender relaySenderFor(BridgeManager *bridgeManager)
{
    const QPointer<BridgeManager> manager(bridgeManager);
    return RelaySender(
        [manager](const QJsonObject &message) {
            // A message the link cannot send is dropped there, as for every other relay message.
            if (manager && manager->relayWebSocket())
                manager->relayWebSocket()->sendJSON(message);
            return Result<void>::ok();
        },
        [manager] {
            return manager && manager->relayWebSocket() && manager->relayWebSocket()->isConnected();
        });
}

} // namespace

void startInboundMCP(BridgeManager *bridgeManager)
{
    MCPEndpoint &endpoint = MCPEndpoint::shared();
    endpoint.configure(
        MCPEndpoint::defaultPort,
        std::make_shared<OlvaraMCPDispatcher>(MCPToolRegistry::shared(), AgentPermissionStore::shared()));

    const auto surfaceSource = [] { return ConnectedSurfaceTracker::shared().surfaces(); };
    MCPToolRegistry &registry = MCPToolRegistry::shared();
    for (const auto &tool : makeAgentTools(relaySenderFor(bridgeManager), surfaceSource))
        registry.registerTool(tool);

    // A hint is kept per session: it goes with its session.
    QObject::connect(&endpoint, &MCPEndpoint::sessionEnded, &AgentPersonalityStore::shared(),
                     &AgentPersonalityStore::removeHint, Qt::UniqueConnection);

    // The key is read in the background from now, so that the first agent's request finds it.
    MCPAPIKeyManager::shared().readKey();

    // A listener that cannot be created is logged by the endpoint; the tools stay registered.
    (void)endpoint.start();
}
