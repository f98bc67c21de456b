#pragma once

// A private settings file and an in-memory secret store, made the shared ones while this lives and
// given back when it goes: the one way tests swap the process-wide stores.

#include "platform/MemorySecretStore.h"
#include "platform/Settings.h"

#include <QTemporaryDir>

#include <memory>

class SharedStores
{
public:
    enum class Secrets { swapped, untouched };

    explicit SharedStores(Secrets secrets = Secrets::swapped) : m_swapsSecrets(secrets == Secrets::swapped)
    {
        m_settings = std::make_unique<Settings>(settingsPath());
        Settings::setSharedForTesting(m_settings.get());
        if (m_swapsSecrets)
            SecretStore::setSharedForTesting(&m_secrets);
    }

    ~SharedStores()
    {
        if (m_swapsSecrets)
            SecretStore::setSharedForTesting(nullptr);
        Settings::setSharedForTesting(nullptr);
    }

    SharedStores(const SharedStores &) = delete;
    SharedStores &operator=(const SharedStores &) = delete;

    Settings &settings() { return *m_settings; }
    MemorySecretStore &secrets() { return m_secrets; }
    QString settingsPath() const { return m_dir.filePath(QStringLiteral("settings.json")); }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Settings> m_settings;
    MemorySecretStore m_secrets;
    bool m_swapsSecrets;
};
