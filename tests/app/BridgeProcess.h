#pragma once

// The built bridge program run as a child process with its own XDG folders (settings, runtime
// folder for its lock and socket), unpaired and disabled so that it reaches for no relay.

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

class BridgeProcess
{
public:
    // `home` holds the XDG folders; copies that share it are launches in the same user session.
    static QProcessEnvironment environment(const QTemporaryDir &home, const QString &display = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"config", "runtime", "data", "cache"}) {
            QDir(home.path()).mkpath(QString::fromLatin1(name));
        }
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("chat.olvara.bridge.*.info=true"));
        if (display.isEmpty()) {
            env.remove(QStringLiteral("DISPLAY"));
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        } else {
            env.insert(QStringLiteral("DISPLAY"), display);
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        }
        QDir(home.filePath(QStringLiteral("config"))).mkpath(QStringLiteral("olvara-bridge"));
        QFile settings(home.filePath(QStringLiteral("config/olvara-bridge/settings.json")));
        if (!settings.exists() && settings.open(QIODevice::WriteOnly)) {
            settings.write(QJsonDocument(QJsonObject{{QStringLiteral("bridgeEnabled"), false},
                                                     {QStringLiteral("hasSeenKioskModeNudge"), true}})
                               .toJson());
        }
        return env;
    }

    static bool start(QProcess &process, const QProcessEnvironment &env)
    {
        process.setProcessEnvironment(env);
        // Another build of the bridge can be put under the same tests.
        process.setProgram(
            qEnvironmentVariable("OLVARA_BRIDGE_UNDER_TEST", QStringLiteral(OLVARA_BRIDGE_BINARY)));
        process.start();
        return process.waitForStarted();
    }
};
