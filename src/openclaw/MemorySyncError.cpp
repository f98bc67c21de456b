/*
 * Builds the Error values of the relay memory calls, each in the MemorySyncError domain, with its
 * Kind as the code and a fixed message.
 */
#include "openclaw/MemorySyncError.h"

namespace {
const QString kDomain = QStringLiteral("MemorySyncError");
}

Error MemorySyncError::relayError(int status)
{
    return Error{kDomain, RelayError, QStringLiteral("Relay error (HTTP %1)").arg(status)};
}

Error MemorySyncError::noRelayAuth()
{
    return Error{kDomain, NoRelayAuth, QStringLiteral("No relay authentication token")};
}

Error MemorySyncError::networkError()
{
    return Error{kDomain, NetworkError, QStringLiteral("Network error")};
}
