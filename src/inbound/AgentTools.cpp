/*
 * Builds the agent tools in the order they are registered, each its own shared instance. The
 * relay-bound ones are each given the same `relay`, the surfaces tool gets `surfaceSource`, and
 * the presence and personality-hint tools take no arguments.
 */
#include "inbound/AgentTools.h"

#include "inbound/GetUserPresenceTool.h"
#include "inbound/NotifyUserTool.h"
#include "inbound/ReadUserMemoryTool.h"
#include "inbound/SendMessageTool.h"
#include "inbound/SetPersonalityHintTool.h"
#include "inbound/ShowArtifactTool.h"
#include "inbound/SpeakTool.h"
#include "inbound/StreamSpeakTool.h"
#include "inbound/WriteUserMemoryTool.h"

std::vector<std::shared_ptr<OlvaraMCPTool>>
makeAgentTools(const RelaySender &relay, const GetConnectedSurfacesTool::SurfaceSource &surfaceSource)
{
    return {
        std::make_shared<SpeakTool>(relay),
        std::make_shared<GetConnectedSurfacesTool>(surfaceSource),
        std::make_shared<GetUserPresenceTool>(),
        std::make_shared<StreamSpeakTool>(relay),
        std::make_shared<ShowArtifactTool>(relay),
        std::make_shared<SetPersonalityHintTool>(),
        std::make_shared<NotifyUserTool>(relay),
        std::make_shared<SendMessageTool>(relay),
        std::make_shared<ReadUserMemoryTool>(relay),
        std::make_shared<WriteUserMemoryTool>(relay),
    };
}
