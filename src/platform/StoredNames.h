#pragma once

// Every settings key and secret-store name of the bridge in one table, with the default a missing
// setting stands for. Scalar settings are read through Settings' typed accessors, which carry these
// defaults; a new stored value is added here first, then given its accessor in Settings.

#include <QLatin1String>

namespace SettingsKey {
// The relay service's host ("host[:port]"); its default is built in (see RelayHost).
inline constexpr QLatin1String relayHost{"relayHost"};
// The name the companion apps show for this bridge.
inline constexpr QLatin1String bridgeName{"bridgeName"};
inline constexpr QLatin1String bridgeNameDefault{"My Computer"};
inline constexpr QLatin1String bridgeId{"bridgeId"};
// Anything but a stored bool counts as on.
inline constexpr QLatin1String bridgeEnabled{"bridgeEnabled"};
inline constexpr bool bridgeEnabledDefault = true;
inline constexpr QLatin1String accountEmail{"accountEmail"};
inline constexpr QLatin1String openClawEndpoint{"openClawEndpoint"};
inline constexpr QLatin1String memorySyncEnabled{"memorySyncEnabled"};
inline constexpr QLatin1String kioskModeEnabled{"kioskModeEnabled"};
inline constexpr QLatin1String hasSeenKioskModeNudge{"hasSeenKioskModeNudge"};
inline constexpr QLatin1String startAtLogin{"startAtLogin"};
inline constexpr QLatin1String activePersonalityId{"activePersonalityId"};
inline constexpr QLatin1String activePersonalityIdDefault{"default"};
inline constexpr QLatin1String backendConfigs{"chat.olvara.bridge.backend-configs.v1"};
inline constexpr QLatin1String inboundMCPEnabled{"chat.olvara.bridge.inbound-mcp.enabled"};
inline constexpr QLatin1String inboundMCPSilenceAll{"chat.olvara.bridge.inbound-mcp.silence-all"};
// The web origin of the outside browser-based assistant that CORS answers may echo.
inline constexpr QLatin1String inboundMCPAllowedWebOrigin{
    "chat.olvara.bridge.inbound-mcp.allowed-web-origin"};
inline constexpr QLatin1String inboundMCPAllowedWebOriginDefault{"https://claude.ai"};
// The most inbound connections served at once.
inline constexpr QLatin1String inboundMCPMaxConnections{"chat.olvara.bridge.inbound-mcp.max-connections"};
inline constexpr int inboundMCPMaxConnectionsDefault = 256;
inline constexpr QLatin1String allowPersonalityHints{"chat.olvara.bridge.allow-personality-hints"};
inline constexpr QLatin1String agentPersonalityHints{"chat.olvara.bridge.agent-personality-hints.v1"};
inline constexpr QLatin1String agentPersonalityOverrides{"chat.olvara.bridge.agent-personality-overrides.v1"};
inline constexpr QLatin1String agentMemoryAccess{"chat.olvara.bridge.agent-memory-access.v1"};
inline constexpr QLatin1String agentPermissions{"chat.olvara.bridge.agent-permissions.v1"};
} // namespace SettingsKey

namespace SecretName {
inline constexpr QLatin1String relayToken{"chat.olvara.bridge.relay"};
inline constexpr QLatin1String bridgeToken{"chat.olvara.bridge.bridge"};
inline constexpr QLatin1String openClawToken{"chat.olvara.bridge.openclaw"};
inline constexpr QLatin1String openClawDeviceToken{"chat.olvara.bridge.openclaw.devicetoken"};
inline constexpr QLatin1String openClawDeviceKey{"chat.olvara.bridge.openclaw.device-key"};
inline constexpr QLatin1String mcpAPIKey{"chat.olvara.bridge.mcp-api-key"};
// Followed by the backend's id.
inline constexpr QLatin1String backendAPIKeyPrefix{"chat.olvara.bridge.backend-api-key."};
} // namespace SecretName
