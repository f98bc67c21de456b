#pragma once

// The built bridge program run as a child process, apart from the rest of the machine: a network
// namespace of its own (only its loopback, so that no model server, gateway or other bridge here
// changes what it finds), its own XDG folders (settings, runtime folder for its lock and socket) and
// a D-Bus session of its own unless the test shares its bus with it, with a Secret Service on it
// (gnome-keyring) unless the test asks for none. Unpaired and disabled, so that it reaches for no
// relay. Root makes the network namespace directly (as the tests run in CI); anyone else makes it in
// a user namespace where they are root, and the bridge then runs as them again in a user namespace of
// its own, so that its bus peers and files see the same user as outside.

#include "support/ChildProcess.h"
#include "support/SessionBus.h"
#include "support/TestTime.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

class BridgeProcess
{
public:
    // Whose D-Bus session the child is on: one made for it alone, or the test's own (which the test
    // keeps to itself, see SessionBus), where the test plays the desktop's tray.
    enum class Bus { Own, Test };
    // Whether the child finds a Secret Service on its bus: a keyring started for it (when no other
    // holds the name there), or none, as on a machine without one.
    enum class Secrets { Keyring, None };

    // `home` holds the XDG folders; copies that share it are launches in the same user session.
    static QProcessEnvironment environment(const QTemporaryDir &home, const QString &display = QString(),
                                           Bus bus = Bus::Own)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"config", "runtime", "data", "cache"}) {
            QDir(home.path()).mkpath(QString::fromLatin1(name));
        }
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("chat.olvara.bridge.*.info=true"));
        if (bus == Bus::Own)
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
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

    // Another build of the bridge can be put under the same tests.
    static QString program()
    {
        return qEnvironmentVariable("OLVARA_BRIDGE_UNDER_TEST", QStringLiteral(OLVARA_BRIDGE_BINARY));
    }

    // The child keeps the bridge's process id (each step execs the next), so that signals sent to it
    // reach the bridge; the session bus made for it goes when the bridge ends, and the bridge when the
    // test does.
    static bool start(QProcess &process, const QProcessEnvironment &env, Secrets secrets = Secrets::Keyring)
    {
        process.setProcessEnvironment(env);
        const QStringList isolated =
            isolation() + QStringList{QStringLiteral("sh"),
                                      QStringLiteral("-c"),
                                      QString::fromLatin1(kKeyring) + QString::fromLatin1(kIsolate),
                                      QStringLiteral("sh"),
                                      program(),
                                      busConfig(env),
                                      secrets == Secrets::Keyring ? QStringLiteral("keyring") : QString()};
        process.setProgram(isolated.first());
        process.setArguments(isolated.mid(1));
        OlvaraTest::endWithTest(process);
        process.start();
        return process.waitForStarted();
    }

    // Collects a child's standard error as it comes.
    struct Output
    {
        explicit Output(QProcess &process) : process(process) {}
        bool contains(const char *text)
        {
            seen += process.readAllStandardError();
            return seen.contains(text);
        }
        // Waits until the child says `text` or ends, within the program's time (a start on a busy
        // machine takes many seconds); whether it said it.
        bool waitFor(const char *text)
        {
            return OlvaraTest::waitFor(
                       [&] { return contains(text) || process.state() == QProcess::NotRunning; }) &&
                   contains(text);
        }
        QProcess &process;
        QByteArray seen;
    };

    // Ends a child that still runs: asked first, killed when it will not go.
    static void stop(QProcess &process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(30000))
            process.kill();
    }

    // A keyring on the session bus of `env`, as a provider that starts after the bridge would.
    static bool startKeyring(const QProcessEnvironment &env, int msecs = 60000)
    {
        QProcess shell;
        shell.setProcessEnvironment(env);
        shell.start(QStringLiteral("sh"),
                    {QStringLiteral("-c"), QString::fromLatin1(kKeyring) + QStringLiteral("start_keyring")});
        return shell.waitForFinished(msecs) && shell.exitStatus() == QProcess::NormalExit &&
               shell.exitCode() == 0;
    }

    // Why no network namespace can be made here (for QSKIP); empty when it can.
    static QString missingIsolation()
    {
        static const QString why = [] {
            QProcess probe;
            probe.setProcessChannelMode(QProcess::MergedChannels);
            const QStringList command = isolation() + QStringList{QStringLiteral("true")};
            probe.start(command.first(), command.mid(1));
            if (probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit &&
                probe.exitCode() == 0)
                return QString();
            return QStringLiteral("cannot make a network namespace for the bridge (%1): %2")
                .arg(command.mid(0, command.indexOf(QStringLiteral("--"))).join(QLatin1Char(' ')),
                     probe.error() == QProcess::FailedToStart
                         ? probe.errorString()
                         : QString::fromLocal8Bit(probe.readAll()).trimmed());
        }();
        return why;
    }

private:
    // start_keyring: an unlocked gnome-keyring serves the session bus unless another provider does;
    // it ends with the bus. `--start` returns once it holds the name there.
    static constexpr const char *kKeyring = R"sh(
start_keyring() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && return
    k=$(mktemp -d) || return
    printf 'olvara-test\n' | gnome-keyring-daemon -C "$k" --unlock --components=secrets >/dev/null 2>&1
    gnome-keyring-daemon -C "$k" --start --components=secrets >/dev/null 2>&1
    s=$?
    rm -r "$k"
    return $s
}
)sh";

    // A network namespace with its loopback up, then the command that follows: for anyone but root in
    // a user namespace of its own, and the command back as the user.
    static QStringList isolation()
    {
        const bool root = ::geteuid() == 0;
        QStringList command{QStringLiteral("unshare")};
        if (!root)
            command << QStringLiteral("--user") << QStringLiteral("--map-root-user");
        command << QStringLiteral("--net") << QStringLiteral("--") << QStringLiteral("sh")
                << QStringLiteral("-c") << QStringLiteral("ip link set lo up || exit 125; exec \"$@\"")
                << QStringLiteral("sh");
        if (!root)
            command << QStringLiteral("unshare") << QStringLiteral("--user")
                    << QStringLiteral("--map-user=%1").arg(::getuid())
                    << QStringLiteral("--map-group=%1").arg(::getgid()) << QStringLiteral("--");
        return command;
    }

    // The bridge's own bus listens in its home folder, so that the socket goes with the folder.
    static QString busConfig(const QProcessEnvironment &env)
    {
        return QString::fromUtf8(
            SessionBus::config("unix:dir=" + QFile::encodeName(env.value(QStringLiteral("HOME")))));
    }

    // Runs "$1" and, without a session bus, on a bus of its own configured by "$2" that ends with it (the
    // bus's parent-death signal fires when the process that became the bridge ends). With "$3" = keyring,
    // start_keyring first.
    static constexpr const char *kIsolate = R"sh(
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    d=$(mktemp -d) || exit 125
    printf '%s\n' "$2" >"$d/bus.conf" || exit 125
    mkfifo "$d/address"
    setpriv --pdeathsig TERM dbus-daemon --config-file="$d/bus.conf" --nofork --print-address=3 \
        3>"$d/address" 2>/dev/null &
    read -r DBUS_SESSION_BUS_ADDRESS <"$d/address"
    rm -r "$d"
    [ -n "$DBUS_SESSION_BUS_ADDRESS" ] || exit 125
    export DBUS_SESSION_BUS_ADDRESS
fi
if [ "$3" = keyring ]; then start_keyring || exit 125; fi
exec "$1"
)sh";
};
