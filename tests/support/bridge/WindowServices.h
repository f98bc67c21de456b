#pragma once
// The account session and the inbound switch that the application hands its windows, built as
// src/app/main.cpp builds them: over the shared relay client and keychain, for one bridge manager.

#include "bridge/AccountSession.h"
#include "bridge/InboundSwitch.h"
#include "core/KeychainManager.h"
#include "core/RelayAuthService.h"

class WindowServices
{
public:
    explicit WindowServices(BridgeManager *bridgeManager = nullptr) : inbound(bridgeManager) {}

    AccountSession account{RelayAuthService::shared(), KeychainManager::shared()};
    InboundSwitch inbound;
};
