#pragma once

// "olvara.get_connected_surfaces": lists the companion surfaces connected to the person's relay session.

#include "inbound/AgentToolBase.h"
#include "inbound/ConnectedSurfaceTracker.h"

#include <functional>

class GetConnectedSurfacesTool : public AgentToolBase
{
public:
    // Read afresh at every call.
    using SurfaceSource = std::function<QList<ConnectedSurface>()>;

    explicit GetConnectedSurfacesTool(SurfaceSource surfaceSource);

    void call(const JSONValue &arguments, const AgentIdentity &agent, Completion done) override;

private:
    SurfaceSource m_surfaceSource;
};
