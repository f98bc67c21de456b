/*
 * Checks the relay host setting and builds its base URLs. resolve() takes a bare host with an
 * optional port and rejects schemes, paths, queries, user info and bad ports. It then picks
 * http/ws for loopback hosts and https/wss for all others, and current() applies it to the setting
 * or the build default.
 */
#include "core/RelayHost.h"

#include "core/BridgeError.h"
#include "platform/Settings.h"

#include <QHostAddress>

#ifndef OLVARA_DEFAULT_RELAY_HOST
// A build may set the default relay host by defining this macro.
#define OLVARA_DEFAULT_RELAY_HOST ""
#endif

QString RelayHost::defaultHost()
{
    return QStringLiteral(OLVARA_DEFAULT_RELAY_HOST);
}

QString RelayHost::configuredHost()
{
    return Settings::shared().relayHost().value_or(defaultHost());
}

bool RelayHost::isLoopback(const QString &hostName)
{
    QString name = hostName.toLower();
    // Strips IPv6 brackets, e.g. "[::1]" becomes "::1" so QHostAddress can parse it.
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return true;
    // A name that is not an address, such as "relay.example.com", parses to a null address and
    // counts as not loopback; no name lookup is made.
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

Result<RelayHost::BaseUrls> RelayHost::resolve(const QString &host)
{
    using R = Result<BaseUrls>;
    const QString trimmed = host.trimmed();
    if (trimmed.isEmpty())
        return R::failure(BridgeError::invalidRelayHost(QStringLiteral("Relay host is not set")));

    const auto invalid = [&](const QString &why) {
        return R::failure(BridgeError::invalidRelayHost(
            QStringLiteral("Relay host \"%1\" is not valid: %2").arg(trimmed, why)));
    };
    if (trimmed.contains(QLatin1String("://")))
        return invalid(QStringLiteral("give the host name and an optional port, without a scheme"));
    for (const QChar c : trimmed) {
        if (c.isSpace() || c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#') ||
            c == QLatin1Char('@') || c == QLatin1Char('\\'))
            return invalid(QStringLiteral("it may hold only a host name and an optional port"));
    }

    QUrl probe;
    probe.setScheme(QStringLiteral("http"));
    // StrictMode makes QUrl reject a malformed authority instead of repairing it.
    probe.setAuthority(trimmed, QUrl::StrictMode);
    if (!probe.isValid() || probe.host().isEmpty())
        return invalid(probe.errorString().isEmpty() ? QStringLiteral("no host name") : probe.errorString());
    // An explicit ":" with no number, or a port out of range, leaves QUrl's port unset.
    const qsizetype colon = trimmed.lastIndexOf(QLatin1Char(':'));
    const bool bracketed = trimmed.startsWith(QLatin1Char('['));
    // A colon inside the brackets belongs to the IPv6 address: "[::1]" has no port text, while
    // "[::1]:8080" has.
    const bool hasPortText = colon >= 0 && (!bracketed || colon > trimmed.lastIndexOf(QLatin1Char(']')));
    // Also catches "host:0", which QUrl accepts with port 0.
    if (hasPortText && probe.port() <= 0)
        return invalid(QStringLiteral("the port must be a number from 1 to 65535"));

    const bool loopback = isLoopback(probe.host());
    BaseUrls urls;
    urls.http.setScheme(loopback ? QStringLiteral("http") : QStringLiteral("https"));
    urls.http.setHost(probe.host());
    urls.http.setPort(probe.port());
    urls.webSocket = urls.http;
    urls.webSocket.setScheme(loopback ? QStringLiteral("ws") : QStringLiteral("wss"));
    return R::ok(urls);
}
