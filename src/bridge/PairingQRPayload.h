#pragma once

// The pairing QR code's JSON text, read by the companion apps: how they reach the gateway and the
// relay route.

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// Compact JSON with sorted keys: "gateway" (when a usable token is given), "name", "relay" (when a
// bridge id is given), "type", "version". Never fails: a failure gives "{}". The text holds the
// gateway token: it is never logged or stored.
QString buildUnifiedQRPayload(const QString &name, const std::optional<QUrl> &gatewayURL,
                              const std::optional<QString> &gatewayToken,
                              const std::optional<QString> &pairingCode,
                              const std::optional<QString> &bridgeId);

// Tests replace the LAN address lookup and the relay host ("host[:port]", as the "relayHost" setting).
void setQRLocalAddressProviderForTesting(std::function<std::optional<QString>()> provider);
void setQRRelayHostForTesting(const std::optional<QString> &host);
