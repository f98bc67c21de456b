/*
 * Builds the bridge core's Error values. Each factory passes through one helper, so every one
 * carries BridgeError::domain, its own Kind and the readable text.
 */
#include "core/BridgeError.h"

namespace {
Error make(BridgeError::Kind kind, const QString &message)
{
    return Error{BridgeError::domain, kind, message};
}
} // namespace

// The detail follows a fixed prefix, e.g. "connection refused" gives "Network error: connection
// refused".
Error BridgeError::networkError(const QString &detail)
{
    return make(NetworkError, QStringLiteral("Network error: ") + detail);
}

Error BridgeError::apiError(const QString &message)
{
    return make(ApiError, message);
}

Error BridgeError::openClawUnreachable()
{
    return make(OpenClawUnreachable, QStringLiteral("OpenClaw is not reachable"));
}

Error BridgeError::openClawWebSocketNotConnected()
{
    return make(OpenClawWebSocketNotConnected, QStringLiteral("OpenClaw WebSocket not connected"));
}

Error BridgeError::notConfigured()
{
    return make(NotConfigured, QStringLiteral("Bridge is not configured"));
}

Error BridgeError::invalidRelayHost(const QString &reason)
{
    return make(InvalidRelayHost, reason);
}
