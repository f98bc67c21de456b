#pragma once

// A private X server (Xvfb) for one test: started on a free display that the server picks itself,
// ended with the test.

#include "support/ChildProcess.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>

class XvfbDisplay
{
public:
    XvfbDisplay()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return;
        // -displayfd: the server writes the display number it took once it accepts clients.
        OlvaraTest::endWithTest(m_server);
        m_server.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("640x480x24")});
        if (!m_server.waitForStarted())
            return;
        bool ok = false;
        const int number = OlvaraTest::firstLine(m_server).toInt(&ok);
        if (ok)
            m_name = QStringLiteral(":%1").arg(number);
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
