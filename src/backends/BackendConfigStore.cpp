#include "backends/BackendConfigStore.h"

#include "backends/ConfigJSON.h"
#include "core/BackendRegistry.h"
#include "core/KeychainManager.h"
#include "openclaw/OpenClawBackend.h"
#include "openclaw/OpenClawClient.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

Q_LOGGING_CATEGORY(lcBackendConfigStore, "chat.olvara.bridge.BackendConfigStore")

static const QStringList caseNames{QStringLiteral("openclaw"), QStringLiteral("openAICompatible"),
                                   QStringLiteral("mcpStdio"), QStringLiteral("mcpHTTP")};

BackendConfigStore::StoredConfig BackendConfigStore::StoredConfig::openclaw(const QUrl &endpoint,
                                                                            const QString &displayName)
{
    StoredConfig entry;
    entry.kind = OpenClaw;
    entry.endpoint = endpoint;
    entry.displayName = displayName;
    return entry;
}

BackendConfigStore::StoredConfig
BackendConfigStore::StoredConfig::openAICompatible(const OpenAICompatibleBackend::Config &config)
{
    StoredConfig entry;
    entry.kind = OpenAICompatible;
    entry.openAICompatibleConfig = config;
    return entry;
}

BackendConfigStore::StoredConfig
BackendConfigStore::StoredConfig::mcpStdio(const MCPStdioBackend::Config &config)
{
    StoredConfig entry;
    entry.kind = MCPStdio;
    entry.mcpStdioConfig = config;
    return entry;
}

BackendConfigStore::StoredConfig
BackendConfigStore::StoredConfig::mcpHTTP(const MCPHTTPBackend::Config &config)
{
    StoredConfig entry;
    entry.kind = MCPHTTP;
    entry.mcpHTTPConfig = config;
    return entry;
}

bool BackendConfigStore::StoredConfig::operator==(const StoredConfig &other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case OpenClaw:
        return endpoint == other.endpoint && displayName == other.displayName;
    case OpenAICompatible:
        return openAICompatibleConfig == other.openAICompatibleConfig;
    case MCPStdio:
        return mcpStdioConfig == other.mcpStdioConfig;
    case MCPHTTP:
        return mcpHTTPConfig == other.mcpHTTPConfig;
    }
    return false;
}

QString BackendConfigStore::StoredConfig::backendId() const
{
    switch (kind) {
    case OpenClaw:
        return QStringLiteral("openclaw");
    case OpenAICompatible:
        return OpenAICompatibleBackend::makeBackendId(openAICompatibleConfig);
    case MCPStdio:
        return MCPStdioBackend::makeBackendId(mcpStdioConfig);
    case MCPHTTP:
        return MCPHTTPBackend::makeBackendId(mcpHTTPConfig);
    }
    return {};
}

std::optional<QString> BackendConfigStore::StoredConfig::apiKey() const
{
    if (kind == OpenAICompatible)
        return openAICompatibleConfig.apiKey;
    if (kind == MCPHTTP)
        return mcpHTTPConfig.apiKey;
    return std::nullopt;
}

void BackendConfigStore::StoredConfig::setAPIKey(const std::optional<QString> &key)
{
    if (kind == OpenAICompatible)
        openAICompatibleConfig.apiKey = key;
    else if (kind == MCPHTTP)
        mcpHTTPConfig.apiKey = key;
}

QJsonObject BackendConfigStore::StoredConfig::toJson(bool includeAPIKey) const
{
    QJsonObject payload;
    switch (kind) {
    case OpenClaw:
        payload = {{QStringLiteral("endpoint"), endpoint.toString(QUrl::FullyEncoded)},
                   {QStringLiteral("displayName"), displayName}};
        break;
    case OpenAICompatible:
        payload = {{QStringLiteral("config"), openAICompatibleConfig.toJson(includeAPIKey)}};
        break;
    case MCPStdio:
        payload = {{QStringLiteral("config"), mcpStdioConfig.toJson()}};
        break;
    case MCPHTTP:
        payload = {{QStringLiteral("config"), mcpHTTPConfig.toJson(includeAPIKey)}};
        break;
    }
    return {{caseNames.at(kind), payload}};
}

Result<BackendConfigStore::StoredConfig> BackendConfigStore::StoredConfig::fromJson(const QJsonValue &json)
{
    using R = Result<StoredConfig>;
    const QJsonObject element = json.toObject();
    QStringList found;
    for (const QString &name : caseNames) {
        if (element.contains(name))
            found.append(name);
    }
    if (!json.isObject() || found.size() != 1)
        return R::failure(JSONDecodingError::typeMismatch(
            {}, QStringLiteral("Invalid number of keys found, expected one.")));
    const QString name = found.first();
    const Kind kind = static_cast<Kind>(caseNames.indexOf(name));
    const QJsonValue payload = element.value(name);
    if (kind == OpenClaw) {
        ConfigJSON reader(payload, name);
        const QUrl endpoint = reader.url(QStringLiteral("endpoint"));
        const QString displayName = reader.string(QStringLiteral("displayName"));
        if (const auto failure = reader.failure())
            return R::failure(*failure);
        return R::ok(openclaw(endpoint, displayName));
    }
    const QJsonValue config = payload.toObject().value(QStringLiteral("config"));
    if (!payload.isObject() || config.isUndefined() || config.isNull())
        return R::failure(JSONDecodingError::keyNotFound({name}, QStringLiteral("config")));
    switch (kind) {
    case OpenAICompatible: {
        const auto decoded = OpenAICompatibleBackend::Config::fromJson(config);
        return decoded.isOk() ? R::ok(openAICompatible(decoded.value())) : R::failure(decoded.error());
    }
    case MCPStdio: {
        const auto decoded = MCPStdioBackend::Config::fromJson(config);
        return decoded.isOk() ? R::ok(mcpStdio(decoded.value())) : R::failure(decoded.error());
    }
    case MCPHTTP: {
        const auto decoded = MCPHTTPBackend::Config::fromJson(config);
        return decoded.isOk() ? R::ok(mcpHTTP(decoded.value())) : R::failure(decoded.error());
    }
    case OpenClaw:
        break;
    }
    return R::failure(
        JSONDecodingError::typeMismatch({}, QStringLiteral("Invalid number of keys found, expected one.")));
}

AgentBackendPtr BackendConfigStore::StoredConfig::makeBackend() const
{
    switch (kind) {
    case OpenClaw: {
        const QString token =
            KeychainManager::shared().load(QStringLiteral("chat.olvara.bridge.openclaw")).value_or(QString());
        auto client = std::make_shared<OpenClawClient>(endpoint, token);
        return std::make_shared<OpenClawBackend>(client, displayName);
    }
    case OpenAICompatible:
        return std::make_shared<OpenAICompatibleBackend>(openAICompatibleConfig);
    case MCPStdio:
        return std::make_shared<MCPStdioBackend>(mcpStdioConfig);
    case MCPHTTP:
        return std::make_shared<MCPHTTPBackend>(mcpHTTPConfig);
    }
    return {};
}

BackendConfigStore &BackendConfigStore::shared()
{
    static BackendConfigStore *store = new BackendConfigStore;
    return *store;
}

BackendConfigStore::BackendConfigStore()
{
    load();
}

void BackendConfigStore::load()
{
    QJsonValue stored = Settings::shared().value(key());
    if (stored.isUndefined() || stored.isNull())
        return;
    if (stored.isString()) {
        // A list written as JSON text reads the same; anything else is unreadable.
        const auto parsed = JSONValue::parseText(stored.toString().toUtf8());
        stored = parsed.isOk() ? parsed.value() : QJsonValue(false);
    }

    QList<StoredConfig> decoded;
    bool carriedAPIKey = false;
    const QJsonArray elements = stored.toArray();
    bool readable = stored.isArray();
    for (const QJsonValue &element : elements) {
        if (!readable)
            break;
        const auto entry = StoredConfig::fromJson(element);
        if (!entry.isOk()) {
            readable = false;
            break;
        }
        decoded.append(entry.value());
    }
    if (!readable) {
        // Left as it is; the first save keeps a copy aside before it writes the current list.
        m_storedListUnreadable = true;
        return;
    }
    for (StoredConfig &entry : decoded) {
        if (!entry.carriesAPIKey())
            continue;
        if (entry.apiKey())
            carriedAPIKey = true;
        else
            entry.setAPIKey(KeychainManager::shared().load(apiKeyKeychainKey(entry.backendId())));
    }
    configs = decoded;
    if (carriedAPIKey)
        save();
}

void BackendConfigStore::save()
{
    QJsonArray document;
    for (const StoredConfig &entry : std::as_const(configs)) {
        bool keepKeyInEntry = false;
        if (entry.carriesAPIKey() && entry.apiKey()) {
            const QString backendId = entry.backendId();
            if (!KeychainManager::shared().save(apiKeyKeychainKey(backendId), *entry.apiKey())) {
                // The only copy of a key is never dropped: it stays in the stored entry until the
                // secret store can take it.
                keepKeyInEntry = true;
                qCWarning(lcBackendConfigStore,
                          "Could not store the API key of %s in the secret store; it stays in the stored "
                          "configuration",
                          qUtf8Printable(withoutURLCredentials(backendId)));
            }
        }
        document.append(entry.toJson(keepKeyInEntry));
    }
    if (m_storedListUnreadable) {
        Settings::shared().setValue(unreadableKey(), Settings::shared().value(key()));
        qCWarning(lcBackendConfigStore, "The stored backend list could not be read; kept it under %s",
                  qUtf8Printable(unreadableKey()));
        m_storedListUnreadable = false;
    }
    Settings::shared().setValue(key(), document);
}

void BackendConfigStore::registerAll(std::function<void()> done)
{
    for (const StoredConfig &entry : std::as_const(configs)) {
        if (AgentBackendPtr backend = entry.makeBackend())
            BackendRegistry::shared().registerBackend(backend);
    }
    BackendRegistry::shared().connectAll([done] {
        if (done)
            done();
    });
}
