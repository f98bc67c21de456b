#pragma once

// A D-Bus session bus of one test program's own (it plays the desktop's tray on it): made the
// process's session bus (and so its children's) before anything has used one, so that no other test
// running beside it (another watcher, another bridge) shares it. Ended with the object.

#include "support/ChildProcess.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

class SessionBus
{
public:
    SessionBus()
    {
        if (!m_dir.isValid())
            return;
        QFile file(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!file.open(QIODevice::WriteOnly))
            return;
        // A socket in the file system, so that children in network namespaces of their own reach it.
        file.write(config("unix:dir=" + m_dir.path().toUtf8()));
        file.close();
        m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
        OlvaraTest::endWithTest(m_daemon);
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + file.fileName(), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted())
            return;
        m_address = OlvaraTest::firstLine(m_daemon);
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
    static QByteArray config(const QByteArray &listen)
    {
        return "<busconfig><type>session</type><listen>" + listen +
               "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QByteArray m_address;
};
