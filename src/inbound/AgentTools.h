#pragma once

// The ten agent tools, made in the order they are registered: relay-bound tools send through
// `relay`, olvara.get_connected_surfaces asks `surfaceSource`.

#include "inbound/GetConnectedSurfacesTool.h"
#include "inbound/OlvaraMCPTool.h"
#include "inbound/RelaySender.h"

#include <memory>
#include <vector>

std::vector<std::shared_ptr<OlvaraMCPTool>>
makeAgentTools(const RelaySender &relay, const GetConnectedSurfacesTool::SurfaceSource &surfaceSource);
