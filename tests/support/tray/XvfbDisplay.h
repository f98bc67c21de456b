#pragma once

// A private X server (Xvfb) for one test: started on a display of its own, ended with the test.

#include "support/ChildProcess.h"
#include "support/TestTime.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <unistd.h>

class XvfbDisplay
{
public:
    XvfbDisplay()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return;
        // Not the lowest free number, which a server started with -displayfd takes: one in another
        // network namespace sees none of our abstract sockets and takes the same number, and a
        // bridge in a namespace of its own reaches the display only through its socket file. The
        // numbers are drawn from the process id, far above a desktop's; one whose lock or socket file
        // is there is passed over, and one another server took meanwhile (Xvfb ends at once) too.
        // Each display of the process takes a number of its own: one whose server just ended is not
        // taken again while what it leaves behind may still be going.
        static int made = 0;
        for (int attempt = 0; attempt < 40 && m_name.isEmpty(); ++attempt) {
            const int number = 1000 + int((qint64(::getpid()) * 37 + (made++) * 7919) % 50000);
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)) ||
                QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
                continue;
            // -displayfd: the server writes the display number once it accepts clients. -noreset: a
            // server resets when its last client leaves, and drops a client still connecting then (a
            // test that looks at the screen between its program's connections: "could not connect").
            OlvaraTest::endWithTest(m_server);
            m_server.start(QStringLiteral("Xvfb"),
                           {QStringLiteral(":%1").arg(number), QStringLiteral("-displayfd"),
                            QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                            QStringLiteral("-noreset"), QStringLiteral("-screen"), QStringLiteral("0"),
                            QStringLiteral("640x480x24")});
            if (!m_server.waitForStarted())
                return;
            if (OlvaraTest::firstLine(m_server, OlvaraTest::timeLeft()).toInt() == number) {
                m_name = QStringLiteral(":%1").arg(number);
            } else {
                m_server.kill();
                m_server.waitForFinished();
            }
        }
    }

    ~XvfbDisplay()
    {
        m_server.terminate();
        m_server.waitForFinished();
    }

    // ":N", or empty when no server could be started.
    QString name() const { return m_name; }

private:
    QProcess m_server;
    QString m_name;
};
