#pragma once

// Turns the "relayHost" setting (host with an optional port) into the relay service's base URLs:
// a loopback host is reached over http/ws, any other over https/wss.

#include "platform/Error.h"
#include "platform/StoredNames.h"

#include <QString>
#include <QUrl>

class RelayHost
{
public:
    struct BaseUrls
    {
        QUrl http;      // "http(s)://host[:port]", no path
        QUrl webSocket; // "ws(s)://host[:port]", no path
    };

    // The setting, or the build's default when it is not set.
    static QString configuredHost();
    static QString defaultHost();

    // Fails with BridgeError::invalidRelayHost ("Relay host is not set", or what is wrong).
    static Result<BaseUrls> resolve(const QString &host);
    static Result<BaseUrls> current() { return resolve(configuredHost()); }

    static bool isLoopback(const QString &hostName);
};
