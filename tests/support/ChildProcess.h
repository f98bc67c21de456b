#pragma once

// Waiting on the programs tests start: the first line one prints when it is ready, and its end; and
// their end with the test, also when it crashes or is killed at its time limit.

#include <QByteArray>
#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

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

// The program `process` starts is sent SIGTERM when the thread that started it ends (for a test's
// servers: the test's main thread), so that no X server or bus daemon outlives a test that crashed.
inline void endWithTest(QProcess &process)
{
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
    });
}

} // namespace OlvaraTest
