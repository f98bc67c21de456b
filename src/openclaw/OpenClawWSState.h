#pragma once
// State of the gateway WebSocket link (tray, bridge manager, tests).

#include <QMetaType>
#include <QString>

struct OpenClawWSState
{
    enum Kind { Error, Disconnected, Connecting, Authenticating, Connected };

    Kind kind = Disconnected;
    QString message; // only for Error: a short reason

    static OpenClawWSState error(const QString &message) { return {Error, message}; }
    static OpenClawWSState disconnected() { return {Disconnected, {}}; }
    static OpenClawWSState connecting() { return {Connecting, {}}; }
    static OpenClawWSState authenticating() { return {Authenticating, {}}; }
    static OpenClawWSState connected() { return {Connected, {}}; }

    bool isConnected() const { return kind == Connected; }
    // "error(<text>)", "disconnected", "connecting", "authenticating" or "connected".
    QString description() const;

    bool operator==(const OpenClawWSState &other) const
    {
        return kind == other.kind && (kind != Error || message == other.message);
    }
    bool operator!=(const OpenClawWSState &other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(OpenClawWSState)
