#pragma once

// Wires the inbound MCP endpoint together and switches it on: a new dispatcher, port 18790, the ten
// agent tools (their relay messages go out through the bridge manager's relay link), then the
// listener. Safe to run again: the listener stays, the dispatcher and tools are replaced.

class BridgeManager;

void startInboundMCP(BridgeManager *bridgeManager);
