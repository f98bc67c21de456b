#pragma once

// Failures of the bridge core: the relay account calls, the relay host setting, the OpenClaw link
// and the chat routing. Each factory returns an `Error` whose description is the readable text.

#include "platform/Error.h"

#include <QString>

class BridgeError
{
public:
    enum Kind {
        NetworkError,
        ApiError,
        OpenClawUnreachable,
        OpenClawWebSocketNotConnected,
        NotConfigured,
        InvalidRelayHost,
    };
    static inline const QString domain = QStringLiteral("BridgeError");

    static Error networkError(const QString &detail); // "Network error: <detail>"
    static Error apiError(const QString &message);    // the relay's text, unchanged
    static Error openClawUnreachable();               // "OpenClaw is not reachable"
    static Error openClawWebSocketNotConnected();     // "OpenClaw WebSocket not connected"
    static Error notConfigured();                     // "Bridge is not configured"
    // The "relayHost" setting is empty or no URL can be formed from it; the text says which.
    static Error invalidRelayHost(const QString &reason);
};
