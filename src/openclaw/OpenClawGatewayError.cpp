/*
 * Reads a gateway answer's error object in one place and formats it for logs, escaping both
 * fields.
 */
#include "openclaw/OpenClawGatewayError.h"

#include "platform/Logging.h"

// A missing "error" or "code" gives an empty code.
OpenClawGatewayError OpenClawGatewayError::of(const QJsonObject &frame)
{
    const QJsonObject error = frame.value(QLatin1String("error")).toObject();
    const QJsonValue message = error.value(QLatin1String("message"));
    return {error.value(QLatin1String("code")).toString(),
            message.isString() ? message.toString() : QStringLiteral("Unknown error")};
}

QString OpenClawGatewayError::loggable() const
{
    return QLatin1Char('[') + loggablePeerText(code, 64) + QStringLiteral("] ") + loggablePeerText(message);
}
