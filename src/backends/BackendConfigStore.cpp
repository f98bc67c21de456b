#include "backends/BackendConfigStore.h"

#include "core/BackendRegistry.h"
#include "core/KeychainManager.h"
#include "net/JSONValue.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"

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
    QJsonValue stored = Settings::shared().value(SettingsKey::backendConfigs);
    if (stored.isUndefined() || stored.isNull())
        return;
    if (stored.isString()) {
        // A list written as JSON text reads the same; anything else is unreadable.
        const auto parsed = JSONValue::parseText(stored.toString().toUtf8());
        stored = parsed.isOk() ? parsed.value() : QJsonValue(false);
    }

    QList<BackendConfig> decoded;
    bool carriedAPIKey = false;
    const QJsonArray elements = stored.toArray();
    bool readable = stored.isArray();
    for (const QJsonValue &element : elements) {
        if (!readable)
            break;
        const auto entry = BackendConfig::fromJson(element);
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
    for (BackendConfig &entry : decoded) {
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

namespace {
// The latest save: only its list is written, so that an earlier one whose keys the keyring answered
// late never overwrites a newer list.
quint64 g_latestSave = 0;
} // namespace

void BackendConfigStore::save()
{
    // The keys go to the secret store first and the list follows once it has answered, each key
    // left out of the list only when the store took it: the only copy of a key is never dropped, and
    // the event loop never waits for a keyring.
    struct Pending
    {
        quint64 save = 0;
        QList<BackendConfig> entries;
        QList<bool> keepKey;
        int waiting = 0;
    };
    auto pending = std::make_shared<Pending>();
    pending->save = ++g_latestSave;
    pending->entries = configs;
    pending->keepKey = QList<bool>(configs.size(), false);
    if (std::exchange(m_storedListUnreadable, false)) {
        Settings::shared().setValue(unreadableKey(), Settings::shared().value(SettingsKey::backendConfigs));
        qCWarning(lcBackendConfigStore, "The stored backend list could not be read; kept it under %s",
                  qUtf8Printable(unreadableKey()));
    }

    const auto writeList = [pending] {
        if (pending->save == g_latestSave) {
            QJsonArray document;
            for (qsizetype i = 0; i < pending->entries.size(); ++i)
                document.append(pending->entries.at(i).toJson(pending->keepKey.at(i)));
            Settings::shared().setValue(SettingsKey::backendConfigs, document);
        }
    };

    for (qsizetype i = 0; i < pending->entries.size(); ++i) {
        const BackendConfig &entry = pending->entries.at(i);
        if (!entry.carriesAPIKey() || !entry.apiKey())
            continue;
        ++pending->waiting;
        const QString backendId = entry.backendId();
        KeychainManager::shared().saveLater(
            apiKeyKeychainKey(backendId), *entry.apiKey(), nullptr,
            [pending, i, backendId, writeList](bool ok) {
                if (!ok) {
                    // Stays in the stored entry until the secret store can take it.
                    pending->keepKey[i] = true;
                    qCWarning(lcBackendConfigStore,
                              "Could not store the API key of %s in the secret store; it stays in the stored "
                              "configuration",
                              qUtf8Printable(withoutURLCredentials(backendId)));
                }
                if (--pending->waiting == 0)
                    writeList();
            });
    }
    if (pending->waiting == 0)
        writeList();
}

void BackendConfigStore::registerAll(std::function<void()> done)
{
    for (const BackendConfig &entry : std::as_const(configs)) {
        if (AgentBackendPtr backend = entry.makeBackend())
            BackendRegistry::shared().registerBackend(backend);
    }
    BackendRegistry::shared().connectAll([done] {
        if (done)
            done();
    });
}

void BackendConfigStore::addOrReplace(const QList<BackendConfig> &entries)
{
    BackendRegistry &registry = BackendRegistry::shared();
    for (BackendConfig entry : entries) {
        if (const auto *openclaw = entry.as<OpenClawBackendConfig>()) {
            Settings::shared().setOpenClawEndpoint(openclaw->endpoint.toString(QUrl::FullyEncoded));
            if (openclaw->token)
                KeychainManager::shared().saveLater(SecretName::openClawToken, *openclaw->token, nullptr, {});
            // Built with the token given here (none is none), not with an older stored one.
            OpenClawBackendConfig withToken = *openclaw;
            withToken.token = openclaw->token.value_or(QString());
            registry.registerBackend(BackendConfig{withToken}.makeBackend());
            entry = BackendConfig::openclaw(openclaw->endpoint, openclaw->displayName);
        } else {
            registry.registerBackend(entry.makeBackend());
        }
        // Nothing looks for an earlier entry of the same backend: the list may gain a second one.
        configs.append(entry);
        save();
    }
    registry.connectAll();
}
