/*
 * Builds the JSON text of the pairing QR code from the bridge name, an optional gateway address
 * and token, and an optional relay route. The gateway part swaps a loopback host for the LAN
 * address, and the relay part derives its URL from the relay host setting. Tests can replace both
 * lookups through the two file-level globals, which are read each time a payload is built.
 */
#include "bridge/PairingQRPayload.h"

#include "core/RelayHost.h"
#include "openclaw/OpenClawGateway.h"
#include "platform/Logging.h"
#include "platform/SystemInfo.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// An empty provider means the real localIPv4Address() lookup is used.
std::function<std::optional<QString>()> g_addressProvider;
// When unset, the configured relay host is used.
std::optional<QString> g_relayHost;

std::optional<QString> lanAddress()
{
    return g_addressProvider ? g_addressProvider() : localIPv4Address();
}

// The relay route's URL, by the link's own rule: a loopback relay is reached as "ws://host[:port]",
// any other as the secure origin "wss://host" (no port, no path).
QString relayURL()
{
    const QString host = g_relayHost ? *g_relayHost : RelayHost::configuredHost();
    const auto urls = RelayHost::resolve(host);
    if (!urls.isOk())
        return QStringLiteral("wss://") + host.section(QLatin1Char(':'), 0, 0);
    QUrl url = urls.value().webSocket;
    // Only a plain ws URL keeps its port; a URL with any other scheme loses it.
    if (url.scheme() != QLatin1String("ws"))
        url.setPort(-1);
    return url.toString();
}

bool usableToken(const std::optional<QString> &token)
{
    // A missing token, an empty token or a redacted placeholder token all count as unusable.
    return token && !token->isEmpty() && !token->startsWith(QStringLiteral("__OPENCLAW_REDACTED"));
}

} // namespace

void setQRLocalAddressProviderForTesting(std::function<std::optional<QString>()> provider)
{
    g_addressProvider = std::move(provider);
}

void setQRRelayHostForTesting(const std::optional<QString> &host)
{
    g_relayHost = host;
}

QString buildUnifiedQRPayload(const QString &name, const std::optional<QUrl> &gatewayURL,
                              const std::optional<QString> &gatewayToken,
                              const std::optional<QString> &pairingCode,
                              const std::optional<QString> &bridgeId)
{
    // QJsonObject keeps its keys sorted and QJsonDocument::Compact writes no spaces: the wire form.
    QJsonObject payload{
        {QStringLiteral("type"), QStringLiteral("olvara")},
        {QStringLiteral("version"), 1},
        {QStringLiteral("name"), name},
    };
    // A gateway part needs both a URL and a usable token; otherwise the "gateway" key is left out
    // entirely.
    if (gatewayURL && usableToken(gatewayToken)) {
        QString host = gatewayURL->host();
        if (host.isEmpty())
            host = QStringLiteral("127.0.0.1");
        // An empty host is first treated as 127.0.0.1. A loopback host is replaced with the LAN
        // address when one is found and stays loopback otherwise.
        if (host == QStringLiteral("127.0.0.1") || host == QStringLiteral("localhost")) {
            if (const auto lan = lanAddress())
                host = *lan;
        }
        const int port = gatewayURL->port(OpenClawGateway::defaultPort);
        payload.insert(QStringLiteral("gateway"),
                       QJsonObject{{QStringLiteral("url"), QStringLiteral("ws://%1:%2").arg(host).arg(port)},
                                   {QStringLiteral("token"), *gatewayToken}});
    }
    // The relay part needs a bridge id; the pairing code is added only when one is given.
    if (bridgeId) {
        QJsonObject relay{{QStringLiteral("url"), relayURL()}, {QStringLiteral("bridgeId"), *bridgeId}};
        if (pairingCode)
            relay.insert(QStringLiteral("code"), *pairingCode);
        payload.insert(QStringLiteral("relay"), relay);
    }
    const QByteArray data = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    // Empty serialized output is reported as the fixed text "{}".
    if (data.isEmpty()) {
        qCWarning(lcQR, "Failed to build unified QR payload");
        return QStringLiteral("{}");
    }
    // Only the byte count is logged, never the text, which contains the token.
    qCInfo(lcQR, "Built unified QR payload (%ld bytes)", long(data.size()));
    return QString::fromUtf8(data);
}
