#include "bridge/InboundStartup.h"

#include "bridge/BridgeManager.h"
#include "core/RelayWebSocket.h"
#include "inbound/AgentPermissionStore.h"
#include "inbound/ConnectedSurfaceTracker.h"
#include "inbound/GetConnectedSurfacesTool.h"
#include "inbound/GetUserPresenceTool.h"
#include "inbound/MCPEndpoint.h"
#include "inbound/MCPToolRegistry.h"
#include "inbound/NotifyUserTool.h"
#include "inbound/OlvaraMCPDispatcher.h"
#include "inbound/ReadUserMemoryTool.h"
#include "inbound/SendMessageTool.h"
#include "inbound/SetPersonalityHintTool.h"
#include "inbound/ShowArtifactTool.h"
#include "inbound/SpeakTool.h"
#include "inbound/StreamSpeakTool.h"
#include "inbound/WriteUserMemoryTool.h"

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

    const RelaySender sendRelay = relaySenderFor(bridgeManager);
    const auto surfaceSource = [] { return ConnectedSurfaceTracker::shared().surfaces(); };
    const std::shared_ptr<OlvaraMCPTool> tools[] = {
        std::make_shared<SpeakTool>(sendRelay),
        std::make_shared<GetConnectedSurfacesTool>(surfaceSource),
        std::make_shared<GetUserPresenceTool>(),
        std::make_shared<StreamSpeakTool>(sendRelay),
        std::make_shared<ShowArtifactTool>(sendRelay),
        std::make_shared<SetPersonalityHintTool>(),
        std::make_shared<NotifyUserTool>(sendRelay),
        std::make_shared<SendMessageTool>(sendRelay),
        std::make_shared<ReadUserMemoryTool>(sendRelay),
        std::make_shared<WriteUserMemoryTool>(sendRelay),
    };
    MCPToolRegistry &registry = MCPToolRegistry::shared();
    for (const auto &tool : tools)
        registry.registerTool(tool);

    // A listener that cannot be created is logged by the endpoint; the tools stay registered.
    (void)endpoint.start();
}
