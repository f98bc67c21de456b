#pragma once

// Waiting on the programs tests start: the first line one prints when it is ready, and its end.

#include <QByteArray>
#include <QProcess>

namespace OlvaraTest {

// The first line `process` writes to its standard output (trimmed; empty when it writes none within
// `msecs` of each read), as daemons announce where they can be reached once they are.
inline QByteArray firstLine(QProcess &process, int msecs = 10000)
{
    QByteArray out;
    while (!out.contains('\n') && process.waitForReadyRead(msecs))
        out += process.readAllStandardOutput();
    return out.left(out.indexOf('\n')).trimmed();
}

// QProcess::waitForFinished() answers false for a process already seen to end (an event loop run
// meanwhile may have reaped it): either way, the process has ended.
inline bool hasEnded(QProcess &process, int msecs)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(msecs);
}

} // namespace OlvaraTest
