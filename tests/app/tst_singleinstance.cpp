#include "app/BridgeProcess.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

// One running copy per user session, with two real launches of the bridge.
class TestSingleInstance : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secondLaunchShowsTheRunningCopyAndEnds();
    void aCopyThatDiedDoesNotBlockTheNext();
};

namespace {
// Collects a child's standard error as it comes.
struct Output
{
    explicit Output(QProcess &process) : process(process) {}
    bool contains(const char *text)
    {
        seen += process.readAllStandardError();
        return seen.contains(text);
    }
    QProcess &process;
    QByteArray seen;
};

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(30000))
        process.kill();
}
} // namespace

void TestSingleInstance::secondLaunchShowsTheRunningCopyAndEnds()
{
    QTemporaryDir home;
    const auto env = BridgeProcess::environment(home);
    QProcess first;
    QVERIFY(BridgeProcess::start(first, env));
    auto stopFirst = qScopeGuard([&first] { stop(first); });
    Output firstOutput(first);
    QTRY_VERIFY_WITH_TIMEOUT(firstOutput.contains("Olvara Bridge launching"), 30000);

    QProcess second;
    QVERIFY(BridgeProcess::start(second, env));
    QVERIFY2(second.waitForFinished(30000), "the second launch keeps running");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(!second.readAllStandardError().contains("Olvara Bridge launching"));

    // The running copy was asked to show itself, and runs on.
    QTRY_VERIFY_WITH_TIMEOUT(firstOutput.contains("A second launch asks this copy to show itself"), 30000);
    QCOMPARE(first.state(), QProcess::Running);

    first.terminate();
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.exitCode(), 0);
}

void TestSingleInstance::aCopyThatDiedDoesNotBlockTheNext()
{
    QTemporaryDir home;
    const auto env = BridgeProcess::environment(home);
    QProcess crashed;
    QVERIFY(BridgeProcess::start(crashed, env));
    Output crashedOutput(crashed);
    QTRY_VERIFY_WITH_TIMEOUT(crashedOutput.contains("Olvara Bridge launching"), 30000);
    ::kill(pid_t(crashed.processId()), SIGKILL); // no clean-up: the lock and the socket stay behind
    QVERIFY(crashed.waitForFinished(30000));

    QProcess next;
    QVERIFY(BridgeProcess::start(next, env));
    auto stopNext = qScopeGuard([&next] { stop(next); });
    Output nextOutput(next);
    QTRY_VERIFY_WITH_TIMEOUT(
        nextOutput.contains("Olvara Bridge launching") || next.state() != QProcess::Running, 30000);
    QCOMPARE(next.state(), QProcess::Running);

    // And it is the copy that later launches find.
    QProcess later;
    QVERIFY(BridgeProcess::start(later, env));
    QVERIFY(later.waitForFinished(30000));
    QCOMPARE(later.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(nextOutput.contains("A second launch asks this copy to show itself"), 30000);
}

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
