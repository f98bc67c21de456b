#pragma once

#include <QProcess>

namespace OlvaraTest {
// QProcess::waitForFinished() answers false for a process already seen to end (an event loop run
// meanwhile may have reaped it): either way, the process has ended.
inline bool hasEnded(QProcess &process, int msecs)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(msecs);
}
} // namespace OlvaraTest
