#pragma once

// One agent backend typed in by hand (an OpenAI-compatible server or a remote MCP server), as the
// add-backend form hands it to the agent backends window and the wizard's agent step.

#include "backends/BackendConfig.h"

#include <QMetaType>
#include <QUuid>

struct ManualBackendDraft
{
    QUuid id; // new and random for every draft
    BackendConfig config;

    static ManualBackendDraft make(const BackendConfig &config);
};

Q_DECLARE_METATYPE(ManualBackendDraft)
