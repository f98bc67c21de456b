/*
 * Renders a connection state as text for logs and tests.
 */
#include "bridge/BridgeConnectionState.h"

QString BridgeConnectionState::description() const
{
    switch (kind) {
    case Error:
        return QStringLiteral("error(%1)").arg(message);
    case Disconnected:
        return QStringLiteral("disconnected");
    case Connecting:
        return QStringLiteral("connecting");
    case Connected:
        return QStringLiteral("connected");
    }
    // Reached only for a value outside the enum: gives an empty string.
    return {};
}
