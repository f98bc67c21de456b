#pragma once

// A D-Bus session bus of one test program's own (it plays the desktop's tray on it): made the
// process's session bus (and so its children's) before anything has used one, so that no other test
// running beside it (another watcher, another bridge) shares it. Ended with the object.

#include "support/ChildProcess.h"
#include "support/TestTime.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

class SessionBus
{
public:
    // `startsKeyring`: the bus starts gnome-keyring on demand, as a desktop's does (with the
    // environment that PrivateKeyring gives it).
    enum class Activation { none, startsKeyring };

    explicit SessionBus(Activation activation = Activation::none)
    {
        if (!m_dir.isValid())
            return;
        QFile file(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!file.open(QIODevice::WriteOnly))
            return;
        QByteArray services;
        if (activation == Activation::startsKeyring) {
            const QString dir = m_dir.filePath(QStringLiteral("services"));
            QDir().mkpath(dir);
            QFile service(dir + QStringLiteral("/org.freedesktop.secrets.service"));
            if (!service.open(QIODevice::WriteOnly))
                return;
            service.write("[D-BUS Service]\nName=org.freedesktop.secrets\n"
                          "Exec=/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets\n");
            services = "<servicedir>" + dir.toUtf8() + "</servicedir>";
        }
        // A socket in the file system, so that children in network namespaces of their own reach it.
        file.write(config("unix:dir=" + m_dir.path().toUtf8(), services));
        file.close();
        m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
        OlvaraTest::endWithTest(m_daemon);
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + file.fileName(), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted())
            return;
        m_address = OlvaraTest::firstLine(m_daemon, OlvaraTest::timeLeft());
        if (!m_address.isEmpty())
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
    }

    ~SessionBus()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }

    // Empty when no bus could be started.
    QByteArray address() const { return m_address; }

    // The configuration of a private session bus listening at `listen`. Without service files
    // nothing is started on demand, a secret store included. Eavesdropping is allowed as on a
    // desktop's session bus: without it libsecret's lookups wait out the bus's 25 s time-out.
    static QByteArray config(const QByteArray &listen, const QByteArray &services = {})
    {
        return "<busconfig><type>session</type><listen>" + listen + "</listen>" + services +
               "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QByteArray m_address;
};

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcessEnvironment>
#include <QTest>

#include <csignal>

// A gnome-keyring daemon of a test's own, on the session bus of a SessionBus made before it, with
// a login keyring that its password line unlocks at each start. Stopped and started again, locked
// and unlocked as a desktop's keyring is.
class PrivateKeyring
{
public:
    static constexpr const char *password = "olvara-private";
    static inline const QString name = QStringLiteral("org.freedesktop.secrets");
    static inline const QString login = QStringLiteral("/org/freedesktop/secrets/collection/login");

    PrivateKeyring() = default;
    ~PrivateKeyring() { stop(); }

    // Until the daemon owns the Secret Service's name.
    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString data = m_dir.filePath(QStringLiteral("data"));
        const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
        QDir().mkpath(data);
        QDir().mkpath(runtime);
        QFile(runtime).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner);
        env.remove(QStringLiteral("GNOME_KEYRING_CONTROL")); // else it hands its password to that daemon
        env.insert(QStringLiteral("XDG_DATA_HOME"), data);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        m_daemon.setProcessEnvironment(env);
        // A daemon the bus starts on demand finds the same keyring, as on a desktop whose session
        // passed its environment on (dbus-update-activation-environment).
        QDBusMessage activation = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("UpdateActivationEnvironment"));
        activation << QVariant::fromValue(QMap<QString, QString>{
            {QStringLiteral("XDG_DATA_HOME"), data}, {QStringLiteral("XDG_RUNTIME_DIR"), runtime}});
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QDBusConnection::sessionBus().call(activation);
        m_daemon.setStandardErrorFile(QProcess::nullDevice()); // its warnings about re-registered items
        m_daemon.start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                        QStringLiteral("--components=secrets")});
        if (!m_daemon.waitForStarted())
            return false;
        m_daemon.write(QByteArray(password) + '\n');
        m_daemon.closeWriteChannel();
        return nameOwned(true);
    }

    // Until the name is free again.
    void stop()
    {
        if (m_daemon.state() == QProcess::NotRunning)
            return;
        resume();
        m_daemon.kill();
        m_daemon.waitForFinished();
        nameOwned(false);
    }

    // As a daemon that stalls (swapped out, stuck): calls wait in the bus until it goes on.
    void pause() { ::kill(pid_t(m_daemon.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(m_daemon.processId()), SIGCONT); }

    // Through the Secret Service itself: gnome-keyring locks without asking anyone.
    bool lock()
    {
        QDBusMessage call = QDBusMessage::createMethodCall(name, QStringLiteral("/org/freedesktop/secrets"),
                                                           QStringLiteral("org.freedesktop.Secret.Service"),
                                                           QStringLiteral("Lock"));
        call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(login)});
        return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
    }

    // As the person does in gnome-keyring's own unlock dialog: the password through its private
    // interface, in a plain session of this connection.
    bool unlock()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QDBusMessage open = QDBusMessage::createMethodCall(name, QStringLiteral("/org/freedesktop/secrets"),
                                                           QStringLiteral("org.freedesktop.Secret.Service"),
                                                           QStringLiteral("OpenSession"));
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage opened = bus.call(open);
        if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2)
            return false;
        QDBusArgument secret;
        secret.beginStructure();
        // The daemon took the whole line it was given at its start as the password, its end included.
        secret << opened.arguments().at(1).value<QDBusObjectPath>() << QByteArray()
               << QByteArray(password) + '\n'
               << QStringLiteral("text/plain");
        secret.endStructure();
        QDBusMessage call = QDBusMessage::createMethodCall(
            name, QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
            QStringLiteral("UnlockWithMasterPassword"));
        call << QVariant::fromValue(QDBusObjectPath(login)) << QVariant::fromValue(secret);
        const QDBusMessage reply = bus.call(call);
        if (reply.type() != QDBusMessage::ReplyMessage)
            qWarning("unlock: %s", qPrintable(reply.errorMessage()));
        return reply.type() == QDBusMessage::ReplyMessage;
    }

private:
    static bool nameOwned(bool owned)
    {
        QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
        const QDeadlineTimer deadline(20000);
        while (names && names->isServiceRegistered(name).value() != owned && !deadline.hasExpired())
            QTest::qWait(20);
        return names && names->isServiceRegistered(name).value() == owned;
    }

    QTemporaryDir m_dir;
    QProcess m_daemon;
};

// Counts the method calls one bus connection makes (dbus-monitor on the same bus), for what a test
// must see no more of than it allows.
class CallCounter
{
public:
    explicit CallCounter(const QByteArray &busAddress)
    {
        m_monitor.start(QStringLiteral("dbus-monitor"),
                        {QStringLiteral("--address"), QString::fromUtf8(busAddress),
                         QStringLiteral("type='method_call'"),
                         QStringLiteral("type='signal',interface='org.olvara.Test'")});
        m_monitor.waitForStarted();
        sync();
    }
    ~CallCounter()
    {
        m_monitor.kill();
        m_monitor.waitForFinished();
    }

    // Until everything sent before has been seen (a marker signal of this connection's comes through).
    bool sync()
    {
        const QString marker = QStringLiteral("m%1").arg(++m_markers);
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            QDBusConnection::sessionBus().send(QDBusMessage::createSignal(
                QStringLiteral("/org/olvara/Test"), QStringLiteral("org.olvara.Test"), marker));
            QTest::qWait(50);
            m_seen += m_monitor.readAllStandardOutput();
            if (m_seen.contains("member=" + marker.toUtf8()))
                return true;
        }
        return false;
    }

    // Calls of `member` from `sender` (a unique name) seen so far, after sync().
    int count(const QByteArray &sender, const QByteArray &member)
    {
        return countWhere([&](const QByteArray &line) {
            return line.contains("sender=" + sender + " ") && line.endsWith("member=" + member);
        });
    }
    // Calls from `sender` addressed to `destination` (a well-known name), or asking the bus to start it.
    int countTo(const QByteArray &sender, const QByteArray &destination)
    {
        return countWhere([&](const QByteArray &line) {
            return line.contains("sender=" + sender + " ") &&
                   (line.contains("destination=" + destination + " ") ||
                    line.endsWith("member=StartServiceByName"));
        });
    }

    void reset() { m_seen.clear(); }

private:
    template <typename Match> int countWhere(Match match)
    {
        int n = 0;
        for (const QByteArray &line : m_seen.split('\n')) {
            if (line.startsWith("method call") && match(line))
                ++n;
        }
        return n;
    }

    QProcess m_monitor;
    QByteArray m_seen;
    int m_markers = 0;
};
