#pragma once
// State of the relay link as the person sees it (tray icon, menu, wizard).

#include <QMetaType>
#include <QString>

struct BridgeConnectionState
{
    enum Kind { Error, Disconnected, Connecting, Connected };

    Kind kind = Disconnected;
    QString message; // only for Error: a text for the person

    static BridgeConnectionState error(const QString &message) { return {Error, message}; }
    static BridgeConnectionState disconnected() { return {Disconnected, {}}; }
    static BridgeConnectionState connecting() { return {Connecting, {}}; }
    static BridgeConnectionState connected() { return {Connected, {}}; }
    // The relay refuses the bridge's token: only a new pairing (the setup wizard) mends it.
    static BridgeConnectionState tokenRefused()
    {
        return error(QStringLiteral("the relay refused this bridge's token: pair it again"));
    }

    bool isConnected() const { return kind == Connected; }
    // "error(<text>)", "disconnected", "connecting" or "connected"; for logs and tests.
    QString description() const;

    bool operator==(const BridgeConnectionState &other) const
    {
        return kind == other.kind && (kind != Error || message == other.message);
    }
    bool operator!=(const BridgeConnectionState &other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(BridgeConnectionState)
