/*
 * Tests how a pending OpenClaw pairing request for this device is found and approved through the
 * openclaw command-line tool. It covers finding the request id in `devices list` output, finding
 * the tool among candidate paths, passing arguments to it without shell parsing, and the one retry
 * through a login shell. The `runApproval` helper runs an `OpenClawDeviceApproval` until its
 * `finished` signal and returns the outcome. `FakeOpenClawTool` records each call it receives so
 * the tests can check the exact argument lists. HOME is saved once and restored after every test,
 * because some tests point it at the fake tool's home.
 */
#include "openclaw/FakeOpenClawTool.h"
#include "openclaw/OpenClawCLI.h"
#include "openclaw/OpenClawDeviceApproval.h"
#include "platform/Logging.h"
#include "support/FileLimit.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Sixty-four lowercase hex characters, the shape the identity tests require of a device id. The
// rows and the fake list outputs below are built around it.
const QString deviceId = QStringLiteral("3f0a9c1b2d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff");

// Builds a QStringList from C strings (UTF-8) so that expected argument lists stay short.
QStringList args(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *item : list)
        result.append(QString::fromUtf8(item));
    return result;
}

} // namespace

class TestOpenClawDeviceApproval : public QObject
{
    Q_OBJECT

    OpenClawDeviceApproval::Outcome runApproval(const FakeOpenClawTool &tool,
                                                const std::optional<QString> &requestId)
    {
        OpenClawDeviceApproval approval(tool.path, deviceId, requestId);
        // The spy is connected before `start()`, so an emission made while `start()` is still
        // running is recorded too.
        QSignalSpy finished(&approval, &OpenClawDeviceApproval::finished);
        approval.start();
        // `wait` spins the event loop for up to 10 s. `qFatal` stops the run instead of going on
        // to read an empty spy.
        if (!finished.wait(10000))
            qFatal("approval did not finish");
        // Reads the first argument of the first emission.
        return finished.first().first().value<OpenClawDeviceApproval::Outcome>();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The login shell must read the fake profile, not the person's.
        m_home = qgetenv("HOME");
    }
    // Runs after every test, so a HOME redirected by one test never reaches the next.
    void cleanup() { qputenv("HOME", m_home); }

    void requestIdForDevice_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("expected"); // empty: none
        // The match count that `requestIdForDevice` reports through its out-parameter.
        QTest::addColumn<int>("matches");
        // Twelve characters plus 52 zeros makes 64: an id that shares the first twelve characters
        // of `deviceId` and differs after them.
        const QString other = QStringLiteral("3f0a9c1b2d4e") + QString(52, QLatin1Char('0'));
        // The `paired` entry also names `deviceId`, yet the count is 1. Only pending entries
        // count, and the other device's entry is skipped.
        QTest::newRow("pending object")
            << QStringLiteral(R"({"pending":[{"requestId":"r-other","deviceId":"%1"},
            {"requestId":"r-mine","deviceId":"%2"}],"paired":[{"deviceId":"%2","requestId":"old"}]})")
                   .arg(other, deviceId)
            << "r-mine" << 1;
        QTest::newRow("bare array") << QStringLiteral(R"([{"requestId":"r1","deviceId":"%1"}])").arg(deviceId)
                                    << "r1" << 1;
        // With no requestId, the entry's `id` itself is returned, here the full device id.
        QTest::newRow("named by id only")
            << QStringLiteral(R"([{"id":"%1"}])").arg(deviceId) << deviceId << 1;
        // Sharing the short id is not enough: only the full id names this device.
        QTest::newRow("same short id")
            << QStringLiteral(R"({"pending":[{"requestId":"r","deviceId":"%1"}]})").arg(other) << "" << 0;
        // Two matches yield no id, but the count still reports 2.
        QTest::newRow("several") << QStringLiteral(R"({"pending":[{"requestId":"a","deviceId":"%1"},
            {"requestId":"b","deviceId":"%1"}]})")
                                        .arg(deviceId)
                                 << "" << 2;
        QTest::newRow("empty list") << QStringLiteral(R"({"pending":[]})") << "" << 0;
        // Output that is not JSON yields nothing, even though it contains the full id.
        QTest::newRow("text output") << QStringLiteral("r-text %1 pending").arg(deviceId) << "" << 0;
    }
    void requestIdForDevice()
    {
        QFETCH(QString, output);
        QFETCH(QString, expected);
        QFETCH(int, matches);
        // Starts at -1 so that each row proves the count is written, including the rows with zero
        // matches.
        int count = -1;
        const auto requestId = OpenClawDeviceApproval::requestIdForDevice(output, deviceId, &count);
        QCOMPARE(requestId.value_or(QString()), expected);
        QCOMPARE(count, matches);
    }

    void locatesTheTool()
    {
        QTemporaryDir home;
        // Five candidates in a fixed order: the two system paths, then three under the given home.
        const QStringList candidates = OpenClawCLI::candidatePaths(home.path());
        QCOMPARE(candidates,
                 QStringList({QStringLiteral("/usr/local/bin/openclaw"), QStringLiteral("/usr/bin/openclaw"),
                              home.path() + "/.local/bin/openclaw", home.path() + "/.npm-global/bin/openclaw",
                              home.path() + "/.openclaw/bin/openclaw"}));
        // Drops the two system paths, so the result does not depend on whether this machine has
        // the tool installed.
        const QStringList local = candidates.mid(2);
        QVERIFY(!OpenClawCLI::locate(local));
        // `.local/bin` is left uncreated, so the first local candidate stays missing.
        QDir(home.path()).mkpath(QStringLiteral(".npm-global/bin"));
        QDir(home.path()).mkpath(QStringLiteral(".openclaw/bin"));
        QFile plain(local.at(1));
        plain.open(QIODevice::WriteOnly); // not executable: skipped
        plain.close();
        QFile tool(local.at(2));
        tool.open(QIODevice::WriteOnly);
        tool.close();
        // Only this file gets owner-execute. `locate` passes over the plain file at index 1 and
        // returns index 2.
        tool.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        QCOMPARE(OpenClawCLI::locate(local).value_or(QString()), local.at(2));
    }

    // Neither the path nor a value is ever parsed by a shell, with or without the login shell.
    void argumentsReachTheToolUnchanged_data()
    {
        QTest::addColumn<bool>("loginShell");
        QTest::newRow("plain") << false;
        QTest::newRow("login shell") << true;
    }
    void argumentsReachTheToolUnchanged()
    {
        QFETCH(bool, loginShell);
        // The fake tool lives under a directory name full of quote, dollar, backtick and semicolon
        // characters, so any shell parsing of the path would break the call.
        FakeOpenClawTool tool(QStringLiteral("a b'c\"$(x)`y`;z"));
        // Lets the login-shell row read the fake tool's profile.
        qputenv("HOME", tool.home.path().toUtf8());
        // Quotes, a semicolon, command substitutions and a glob: each would change the argument or
        // create `pwned` if a shell parsed it.
        const QString value = QStringLiteral("r'1\"; touch pwned; $(id) `id` *");
        std::optional<QString> output;
        bool done = false;
        // `run` is asynchronous. The callback gets the output, or nothing on failure, and `done`
        // is polled below.
        OpenClawCLI::run(tool.path, {QStringLiteral("devices"), QStringLiteral("approve"), value}, loginShell,
                         this, [&](const std::optional<QString> &result) {
                             output = result;
                             done = true;
                         });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        // Exactly one call, with the value intact as the third argument.
        QCOMPARE(tool.calls(),
                 QList<QStringList>({{QStringLiteral("devices"), QStringLiteral("approve"), value}}));
        QCOMPARE(output.value_or(QString()), QStringLiteral("Approved ") + value);
        // No file was created either in the tool's directory or in the working directory.
        QVERIFY(!QFile::exists(tool.dir + QStringLiteral("/pwned")));
        QVERIFY(!QFile::exists(QStringLiteral("pwned")));
    }

    // The tool gets the person's open-files limit back, not the one the bridge raised for itself.
    void toolGetsThePersonsFileLimit()
    {
        // Empty means the test cannot arrange a lower soft limit. Otherwise it holds the text that
        // the child shell must print.
        const QByteArray persons = OlvaraTest::personsFileLimitRaised();
        if (persons.isEmpty())
            QSKIP("the hard open-files limit leaves no room for a lower soft one");
        std::optional<QString> output;
        bool done = false;
        // Runs `/bin/sh` directly, without a login shell, so that it prints the soft open-files
        // limit it inherited.
        OpenClawCLI::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ulimit -Sn")},
                         false, this, [&](const std::optional<QString> &result) {
                             output = result;
                             done = true;
                         });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QCOMPARE(output.value_or(QString()), QString::fromLatin1(persons));
    }

    void loginShellForm()
    {
        QCOMPARE(OpenClawCLI::program(QStringLiteral("/p/openclaw"), true), QStringLiteral("/bin/sh"));
        // The tool path becomes `$0` and each argument a separate `$@` entry, quoted inside the
        // script, so no value is split again. `exec` replaces the shell with the tool.
        QCOMPARE(
            OpenClawCLI::processArguments(QStringLiteral("/p/openclaw"), args({"devices", "list"}), true),
            args({"-l", "-c", "exec \"$0\" \"$@\"", "/p/openclaw", "devices", "list"}));
        QCOMPARE(OpenClawCLI::program(QStringLiteral("/p/openclaw"), false), QStringLiteral("/p/openclaw"));
    }

    void approvesTheGatewaysRequestIdDirectly()
    {
        FakeOpenClawTool tool;
        // With a request id given, the tool is only asked to approve it; no list call is made.
        QCOMPARE(runApproval(tool, QStringLiteral("req-42")), OpenClawDeviceApproval::Outcome::Approved);
        QCOMPARE(tool.calls(), QList<QStringList>({args({"devices", "approve", "req-42"})}));
    }

    void approvesOwnPendingRequest()
    {
        FakeOpenClawTool tool;
        tool.setListOutput(
            QStringLiteral(R"({"pending":[{"requestId":"req-7","deviceId":"%1"}]})").arg(deviceId).toUtf8());
        // Collects log lines for as long as it lives.
        LogCapture log;
        QCOMPARE(runApproval(tool, std::nullopt), OpenClawDeviceApproval::Outcome::Approved);
        // Without an id, `devices list --json` runs first, then `approve` with the one matching
        // id.
        QCOMPARE(tool.calls(), QList<QStringList>({args({"devices", "list", "--json"}),
                                                   args({"devices", "approve", "req-7"})}));
        QVERIFY(log.contains(QStringLiteral("Approve result: Approved req-7")));
    }

    void approvesNothingWithoutExactlyOneMatch_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("none") << QByteArray(R"({"pending":[{"requestId":"x","deviceId":"someone-else"}]})")
                              << "No pending pairing request for this device — nothing approved";
        QTest::newRow("several")
            << QStringLiteral(R"([{"requestId":"a","deviceId":"%1"},{"requestId":"b","deviceId":"%1"}])")
                   .arg(deviceId)
                   .toUtf8()
            << "2 pending pairing requests for this device — nothing approved";
    }
    void approvesNothingWithoutExactlyOneMatch()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, logLine);
        FakeOpenClawTool tool;
        tool.setListOutput(output);
        LogCapture log;
        QCOMPARE(runApproval(tool, std::nullopt), OpenClawDeviceApproval::Outcome::NothingToApprove);
        // Only the list call was made; nothing was approved.
        QCOMPARE(tool.calls().size(), 1);
        QVERIFY(log.containsExactly(logLine));
    }

    void retriesOnceThroughLoginShell()
    {
        FakeOpenClawTool tool;
        // The fake tool fails when started outside a login shell, which the bridge logs as node
        // missing from PATH.
        tool.setNeedsLogin();
        tool.setListOutput(
            QStringLiteral(R"({"pending":[{"requestId":"req-9","deviceId":"%1"}]})").arg(deviceId).toUtf8());
        qputenv("HOME", tool.home.path().toUtf8());
        LogCapture log;
        QCOMPARE(runApproval(tool, std::nullopt), OpenClawDeviceApproval::Outcome::Approved);
        // The failed plain call recorded nothing; both recorded calls ran through the login shell.
        QCOMPARE(tool.calls(), QList<QStringList>({args({"devices", "list", "--json"}),
                                                   args({"devices", "approve", "req-9"})}));
        const auto entries = log.entries();
        // The failure line appears exactly once: one plain attempt, then a login-shell attempt
        // that succeeds.
        QCOMPARE(std::count_if(entries.begin(), entries.end(),
                               [](const LogCapture::Entry &e) {
                                   return e.message ==
                                          QStringLiteral("openclaw CLI failed — node not in PATH?");
                               }),
                 1);
        QVERIFY(log.contains(QStringLiteral("devices list (login shell): ")));
    }

    void toolUnavailableEvenThroughLoginShell()
    {
        FakeOpenClawTool tool;
        tool.setNeedsLogin();
        QTemporaryDir emptyHome; // no profile: node stays missing
        qputenv("HOME", emptyHome.path().toUtf8());
        LogCapture log;
        QCOMPARE(runApproval(tool, std::nullopt), OpenClawDeviceApproval::Outcome::ToolUnavailable);
        QVERIFY(log.containsExactly(QStringLiteral("Auto-approval failed — openclaw requires node in PATH")));
        // No call was recorded, because both the plain and the login-shell attempts failed.
        QVERIFY(tool.calls().isEmpty());
    }

    void listOutputIsLoggedWithoutTokens()
    {
        FakeOpenClawTool tool;
        // A token sits inside a paired entry, so logging the raw list output would expose it.
        tool.setListOutput(QByteArray(
            R"({"pending":[],"paired":[{"deviceId":"d","tokens":{"operator":{"token":"tok-secret"}}}]})"));
        LogCapture log;
        runApproval(tool, std::nullopt);
        QVERIFY(log.contains(QStringLiteral("devices list: ")));
        // The list output is logged, but the token value is not.
        QVERIFY(!log.contains(QStringLiteral("tok-secret")));
    }

private:
    QByteArray m_home;
};

QTEST_GUILESS_MAIN(TestOpenClawDeviceApproval)
#include "tst_openclawdeviceapproval.moc"
