#pragma once

// The agent backends the person configured, kept in the settings so that they come back at every
// start; their API keys live in the secret store beside them. It also holds the one way a new backend
// is added. Main thread only.

#include "backends/BackendConfig.h"
#include "platform/StoredNames.h"

#include <QJsonArray>
#include <QUrl>

class BackendConfigStore
{
public:
    static BackendConfigStore &shared();
    // Loads the stored list at once (tests make their own stores).
    BackendConfigStore();

    // Where an unreadable stored list is kept before the first save replaces it.
    static QString unreadableKey() { return SettingsKey::backendConfigs + QStringLiteral(".unreadable"); }
    static QString apiKeyKeychainKey(const QString &backendId)
    {
        return SecretName::backendAPIKeyPrefix + backendId;
    }

    // The configured backends in order of addition; callers append, then save().
    QList<BackendConfig> configs;

    void load();
    // Moves each API key into the secret store (a key it cannot take stays in its entry, and the
    // failure is logged), then writes the list without them: later, once the store has answered.
    void save();
    // Builds and registers a backend per entry in order, then connects every registered backend.
    void registerAll(std::function<void()> done = {});
    // Adds each backend in order: an OpenClaw entry's endpoint and token go to the settings and the
    // secret store; the backend is built and registered (replacing, and safely retiring, one with the
    // same id); the entry is appended and saved. Then every registered backend is connected.
    void addOrReplace(const QList<BackendConfig> &entries);

private:
    bool m_storedListUnreadable = false;
};
