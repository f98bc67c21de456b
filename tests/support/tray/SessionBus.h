#pragma once

// A D-Bus session bus of one test program's own, which it plays the desktop's tray on: made the
// process's session bus (and so its children's) before anything has used one, so that no other test
// running beside it (another watcher, another bridge) shares it. Ended with the object.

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
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write("<busconfig><type>session</type><listen>unix:dir=" + m_dir.path().toUtf8() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                     "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                     "own=\"*\"/></policy></busconfig>");
        config.close();
        m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted())
            return;
        QByteArray out;
        while (!out.contains('\n') && m_daemon.waitForReadyRead(10000))
            out += m_daemon.readAllStandardOutput();
        m_address = out.trimmed();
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

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QByteArray m_address;
};
