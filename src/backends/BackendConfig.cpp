/*
 * Builds, inspects, stores and decodes a backend entry held in a four-way variant whose
 * alternative index is its Kind. Each accessor dispatches with std::visit over an Overloaded set,
 * so adding an alternative makes every visit without a matching lambda fail to compile. toJson and
 * fromJson wrap the payload in a one-member object keyed by the case name at index kind() of
 * caseNames. OpenClaw's payload holds its fields directly, while the other kinds nest their own
 * form under "config". makeBackend turns an entry into a live backend, and an OpenClaw entry
 * without a token reads one from the keychain.
 */
#include "backends/BackendConfig.h"

#include "backends/ConfigJSON.h"
#include "core/KeychainManager.h"
#include "openclaw/OpenClawBackend.h"
#include "openclaw/OpenClawClient.h"
#include "platform/StoredNames.h"

namespace {

// Indexed by Kind: kind() picks the name on write and indexOf recovers the Kind on read, so this
// order must match both the enum and the variant's alternatives.
const QStringList caseNames{QStringLiteral("openclaw"), QStringLiteral("openAICompatible"),
                            QStringLiteral("mcpStdio"), QStringLiteral("mcpHTTP")};

// Combines lambdas into one visitor: each lambda's operator() is pulled in, and overload
// resolution picks the one whose parameter matches the active alternative.
template <typename... Ts> struct Overloaded : Ts...
{
    using Ts::operator()...;
};
// Deduction guide, so that Overloaded{...} deduces its base types from the lambdas passed to it.
template <typename... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Decodes one non-OpenClaw payload with its Config type's own fromJson and wraps a success as a
// BackendConfig; a failure passes through unchanged.
template <typename Config> Result<BackendConfig> decoded(const QJsonValue &config)
{
    const auto result = Config::fromJson(config);
    if (!result.isOk())
        return Result<BackendConfig>::failure(result.error());
    return Result<BackendConfig>::ok(BackendConfig{result.value()});
}

} // namespace

BackendConfig BackendConfig::openclaw(const QUrl &endpoint, const QString &displayName)
{
    return {OpenClawBackendConfig{endpoint, std::nullopt, displayName}};
}

BackendConfig BackendConfig::openclaw(const QUrl &endpoint, const std::optional<QString> &token,
                                      const QString &displayName)
{
    return {OpenClawBackendConfig{endpoint, token, displayName}};
}

BackendConfig BackendConfig::openAICompatible(const OpenAICompatibleBackend::Config &config)
{
    return {config};
}

BackendConfig BackendConfig::openAICompatible(const QUrl &baseURL, const std::optional<QString> &apiKey,
                                              const QString &model, const QString &displayName)
{
    return {OpenAICompatibleBackend::Config{baseURL, apiKey, model, displayName}};
}

BackendConfig BackendConfig::mcpStdio(const MCPStdioBackend::Config &config)
{
    return {config};
}

BackendConfig BackendConfig::mcpStdio(const QString &command, const QStringList &arguments,
                                      const QString &displayName)
{
    MCPStdioBackend::Config config;
    config.command = command;
    config.arguments = arguments;
    config.displayName = displayName;
    return {config};
}

BackendConfig BackendConfig::mcpHTTP(const MCPHTTPBackend::Config &config)
{
    return {config};
}

BackendConfig BackendConfig::mcpHTTP(const QUrl &endpoint, const std::optional<QString> &apiKey,
                                     const QString &displayName)
{
    MCPHTTPBackend::Config config;
    config.endpoint = endpoint;
    config.apiKey = apiKey;
    config.displayName = displayName;
    return {config};
}

QString BackendConfig::backendId() const
{
    // OpenClaw has a fixed id, so two OpenClaw entries share it; the other kinds derive theirs
    // from their config.
    return std::visit(Overloaded{
                          [](const OpenClawBackendConfig &) { return QStringLiteral("openclaw"); },
                          [](const OpenAICompatibleBackend::Config &c) {
                              return OpenAICompatibleBackend::makeBackendId(c);
                          },
                          [](const MCPStdioBackend::Config &c) { return MCPStdioBackend::makeBackendId(c); },
                          [](const MCPHTTPBackend::Config &c) { return MCPHTTPBackend::makeBackendId(c); },
                      },
                      fields);
}

QString BackendConfig::displayName() const
{
    // Every alternative has a displayName member, so one generic lambda serves all four kinds here
    // and in setDisplayName.
    return std::visit([](const auto &c) { return c.displayName; }, fields);
}

void BackendConfig::setDisplayName(const QString &name)
{
    std::visit([&name](auto &c) { c.displayName = name; }, fields);
}

QUrl BackendConfig::url() const
{
    // A stdio backend runs as a child process and has no address, so it answers an empty QUrl.
    return std::visit(Overloaded{
                          [](const OpenClawBackendConfig &c) { return c.endpoint; },
                          [](const OpenAICompatibleBackend::Config &c) { return c.baseURL; },
                          [](const MCPStdioBackend::Config &) { return QUrl(); },
                          [](const MCPHTTPBackend::Config &c) { return c.endpoint; },
                      },
                      fields);
}

std::optional<QString> BackendConfig::apiKey() const
{
    if (const auto *c = as<OpenAICompatibleBackend::Config>())
        return c->apiKey;
    if (const auto *c = as<MCPHTTPBackend::Config>())
        return c->apiKey;
    return std::nullopt;
}

void BackendConfig::setAPIKey(const std::optional<QString> &key)
{
    // A no-op for kinds without a key, so callers may pass any entry.
    if (auto *c = std::get_if<OpenAICompatibleBackend::Config>(&fields))
        c->apiKey = key;
    else if (auto *c = std::get_if<MCPHTTPBackend::Config>(&fields))
        c->apiKey = key;
}

QJsonObject BackendConfig::toJson(bool includeAPIKey) const
{
    const QJsonObject payload = std::visit(
        Overloaded{
            [](const OpenClawBackendConfig &c) {
                // The OpenClaw payload has no config wrapper and never includes the token,
                // whatever includeAPIKey says.
                return QJsonObject{{QStringLiteral("endpoint"), c.endpoint.toString(QUrl::FullyEncoded)},
                                   {QStringLiteral("displayName"), c.displayName}};
            },
            [includeAPIKey](const OpenAICompatibleBackend::Config &c) {
                return QJsonObject{{QStringLiteral("config"), c.toJson(includeAPIKey)}};
            },
            [](const MCPStdioBackend::Config &c) {
                return QJsonObject{{QStringLiteral("config"), c.toJson()}};
            },
            [includeAPIKey](const MCPHTTPBackend::Config &c) {
                return QJsonObject{{QStringLiteral("config"), c.toJson(includeAPIKey)}};
            },
        },
        fields);
    // Example: an MCP stdio entry has kind() 2 and is written as {"mcpStdio": {"config": {...}}}.
    return {{caseNames.at(kind()), payload}};
}

Result<BackendConfig> BackendConfig::fromJson(const QJsonValue &json)
{
    using R = Result<BackendConfig>;
    const QJsonObject element = json.toObject();
    QStringList found;
    // Collects every known case name present, so that an object with two of them, or with none,
    // can be refused.
    for (const QString &name : caseNames) {
        if (element.contains(name))
            found.append(name);
    }
    // A non-object becomes an empty object above and so finds no name. Unknown members beside one
    // known name are ignored.
    if (!json.isObject() || found.size() != 1)
        return R::failure(JSONDecodingError::typeMismatch(
            {}, QStringLiteral("Invalid number of keys found, expected one.")));
    const QString name = found.first();
    // Example: {"mcpHTTP": {...}} finds index 3, which is MCPHTTP.
    const Kind kind = static_cast<Kind>(caseNames.indexOf(name));
    const QJsonValue payload = element.value(name);
    if (kind == OpenClaw) {
        // ConfigJSON keeps the first failure, so both fields are read before one check. A missing
        // endpoint or displayName fails the entry.
        ConfigJSON reader(payload, name);
        const QUrl endpoint = reader.url(QStringLiteral("endpoint"));
        const QString displayName = reader.string(QStringLiteral("displayName"));
        if (const auto failure = reader.failure())
            return R::failure(*failure);
        return R::ok(openclaw(endpoint, displayName));
    }
    // A payload that is not an object yields an empty object here, and the check below then
    // reports config as not found under the case name.
    const QJsonValue config = payload.toObject().value(QStringLiteral("config"));
    if (!payload.isObject() || config.isUndefined() || config.isNull())
        return R::failure(JSONDecodingError::keyNotFound({name}, QStringLiteral("config")));
    switch (kind) {
    case OpenAICompatible:
        return decoded<OpenAICompatibleBackend::Config>(config);
    case MCPStdio:
        return decoded<MCPStdioBackend::Config>(config);
    case MCPHTTP:
        return decoded<MCPHTTPBackend::Config>(config);
    case OpenClaw:
        break;
    }
    return R::failure(
        JSONDecodingError::typeMismatch({}, QStringLiteral("Invalid number of keys found, expected one.")));
}

AgentBackendPtr BackendConfig::makeBackend() const
{
    return std::visit(
        Overloaded{
            [](const OpenClawBackendConfig &c) -> AgentBackendPtr {
                // An entry with a token, even an empty one, uses it. Only an absent token falls
                // back to the stored one, and an absent stored one becomes an empty token.
                const QString token =
                    c.token ? *c.token
                            : KeychainManager::shared().load(SecretName::openClawToken).value_or(QString());
                // Each call builds a fresh client, so two backends made from the same entry do not
                // share one.
                auto client = std::make_shared<OpenClawClient>(c.endpoint, token);
                return std::make_shared<OpenClawBackend>(client, c.displayName);
            },
            [](const OpenAICompatibleBackend::Config &c) -> AgentBackendPtr {
                return std::make_shared<OpenAICompatibleBackend>(c);
            },
            [](const MCPStdioBackend::Config &c) -> AgentBackendPtr {
                return std::make_shared<MCPStdioBackend>(c);
            },
            [](const MCPHTTPBackend::Config &c) -> AgentBackendPtr {
                return std::make_shared<MCPHTTPBackend>(c);
            },
        },
        fields);
}
