/*
 * Spells out each link state as text, an error carrying its reason in parentheses.
 */
#include "openclaw/OpenClawWSState.h"

QString OpenClawWSState::description() const
{
    switch (kind) {
    case Error:
        return QStringLiteral("error(%1)").arg(message);
    case Disconnected:
        return QStringLiteral("disconnected");
    case Connecting:
        return QStringLiteral("connecting");
    case Authenticating:
        return QStringLiteral("authenticating");
    case Connected:
        return QStringLiteral("connected");
    }
    // Reached only for a value outside Kind.
    return {};
}
