#pragma once
// A private world for one bridge test: settings file, home folder (for ~/.openclaw), an in-memory
// secret store and an empty backend registry; everything is restored when it goes.

#include "core/BackendRegistry.h"
#include "core/KeychainManager.h"
#include "inbound/UserPresenceMonitor.h"
#include "support/SharedStores.h"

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
        BackendRegistry::shared().resetForTesting();
        UserPresenceMonitor::shared().resetForTesting();
    }

    ~BridgeTestEnvironment()
    {
        BackendRegistry::shared().resetForTesting();
        qputenv("HOME", m_oldHome);
    }

    Settings &settings() { return m_stores.settings(); }
    MemorySecretStore &secrets() { return m_stores.secrets(); }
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
    QByteArray m_oldHome;
    SharedStores m_stores;
};
