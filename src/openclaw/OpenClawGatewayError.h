#pragma once
// The "error" of a gateway answer ({"code", "message"}), read in one place.

#include <QJsonObject>
#include <QString>

struct OpenClawGatewayError
{
    QString code;    // empty when the gateway gave none
    QString message; // "Unknown error" when the gateway gave none

    // From a "res" frame that is not ok.
    static OpenClawGatewayError of(const QJsonObject &frame);
    // "[<code>] <message>", the gateway's words escaped for a log line.
    QString loggable() const;
};
