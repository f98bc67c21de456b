#pragma once

// Wires the inbound MCP endpoint together and switches it on: a new dispatcher, port 18790, the ten
// agent tools (their relay messages go out through the bridge manager's relay link), then the
// listener. Safe to run again: the listener stays, the dispatcher and tools are replaced.

#include "core/StoredNames.h"

class BridgeManager;

// The settings key that makes the bridge manager run startInboundMCP() at start.
inline constexpr const char *inboundMCPEnabledKey = SettingsKey::inboundMCPEnabled.latin1();

void startInboundMCP(BridgeManager *bridgeManager);
