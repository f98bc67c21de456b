#pragma once
// A private world for one bridge test: settings file, home folder (for ~/.openclaw), an in-memory
// secret store and an empty backend registry; everything is restored when it goes.

#include "core/BackendRegistry.h"
#include "core/KeychainManager.h"
#include "inbound/UserPresenceMonitor.h"
#include "platform/MemorySecretStore.h"
#include "platform/Settings.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <memory>

class BridgeTestEnvironment
{
public:
    BridgeTestEnvironment() : m_oldHome(qgetenv("HOME"))
    {
        qputenv("HOME", m_home.path().toUtf8());
        m_settings = std::make_unique<Settings>(m_config.filePath(QStringLiteral("settings.json")));
        Settings::setSharedForTesting(m_settings.get());
        SecretStore::setSharedForTesting(&m_secrets);
        BackendRegistry::shared().resetForTesting();
        UserPresenceMonitor::shared().resetForTesting();
    }

    ~BridgeTestEnvironment()
    {
        BackendRegistry::shared().resetForTesting();
        SecretStore::setSharedForTesting(nullptr);
        Settings::setSharedForTesting(nullptr);
        qputenv("HOME", m_oldHome);
    }

    Settings &settings() { return *m_settings; }
    MemorySecretStore &secrets() { return m_secrets; }
    QString home() const { return m_home.path(); }

    void setBridgeToken(const QString &token)
    {
        KeychainManager::shared().save(QStringLiteral("chat.olvara.bridge.bridge"), token);
    }

    // Writes ~/.openclaw/openclaw.json with `contents` as given.
    void writeOpenClawConfig(const QByteArray &contents)
    {
        QDir(m_home.path()).mkpath(QStringLiteral(".openclaw"));
        QFile file(m_home.filePath(QStringLiteral(".openclaw/openclaw.json")));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(contents);
    }

private:
    QTemporaryDir m_home;
    QTemporaryDir m_config;
    QByteArray m_oldHome;
    std::unique_ptr<Settings> m_settings;
    MemorySecretStore m_secrets;
};
