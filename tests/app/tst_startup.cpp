#include "app/BridgeProcess.h"
#include "support/ChildProcess.h"
#include "support/SessionBus.h"
#include "support/TestTime.h"
#include "support/tray/XScreen.h"
#include "support/tray/XvfbDisplay.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// What the program does before it starts the bridge: its command line, and a session that offers no
// Secret Service to keep the bridge's tokens in.
class TestStartup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commandLine_data();
    void commandLine();
    void answeredWithoutDisplay_data();
    void answeredWithoutDisplay();
    void headlessWithoutSecretServiceEnds_data();
    void headlessWithoutSecretServiceEnds();
    void onADesktopItTellsInAWindow();
    void aProviderStartingLaterLetsTheLaunchGoOn();
};

namespace {

constexpr int noSecretServiceExitCode = 69;

// Every wait here is for an event (a window, a log line, a program's end) and may take all the time
// the program has left: the one that fails, fails first, and says which step it was waiting for.
using OlvaraTest::timeLeft;

using Output = BridgeProcess::Output;

// Waits for `done` with the event loop running, or for the bridge's end; on failure, what was awaited
// and what the bridge said.
template <class Done> QString waitFor(const char *step, Done done, Output &output)
{
    const bool came =
        QTest::qWaitFor([&] { return done() || output.process.state() == QProcess::NotRunning; },
                        timeLeft()) &&
        done();
    if (came)
        return QString();
    output.contains(""); // what it said meanwhile
    return QStringLiteral("no %1 %2; the bridge said:\n%3")
        .arg(QString::fromUtf8(step),
             output.process.state() == QProcess::NotRunning ? QStringLiteral("before the bridge ended")
                                                            : QStringLiteral("within the test's time"),
             QString::fromUtf8(output.seen));
}

// The step's failure, if any, ends the test with its text.
#define STEP(step, done, output)                                                                             \
    do {                                                                                                     \
        const QString failure = waitFor(                                                                     \
            step, [&] { return bool(done); }, output);                                                       \
        QVERIFY2(failure.isEmpty(), qPrintable(failure));                                                    \
    } while (false)

struct Run
{
    bool ended = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// The program run straight, not in a namespace of its own: in every case here it ends before it
// opens a socket. Its own folders; no display; no session bus unless `bus` names one.
Run runBridge(const QTemporaryDir &home, const QStringList &arguments, const QByteArray &bus = {})
{
    QProcessEnvironment env = BridgeProcess::environment(home);
    if (!bus.isEmpty())
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(bus));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(BridgeProcess::program(), arguments);
    Run run;
    run.ended = process.waitForStarted() && OlvaraTest::hasEnded(process, timeLeft());
    if (!run.ended) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The bridge's own log lines ("chat.olvara.bridge.<category>: ...") in `err`.
QStringList logLines(const QString &err)
{
    QStringList lines = err.split(QLatin1Char('\n'));
    lines.removeIf(
        [](const QString &line) { return !line.startsWith(QLatin1String("chat.olvara.bridge.")); });
    return lines;
}

// The message box the bridge shows on `display` (its WM_CLASS instance is the program's name).
QList<XScreen::Window> bridgeWindows(const QString &display)
{
    return XScreen(display).windowsOf("olvara-bridge");
}

// Asks the window to close, as its close box does.
void closeWindow(const QString &display, xcb_window_t window)
{
    int screen = 0;
    xcb_connection_t *x = xcb_connect(display.toLocal8Bit().constData(), &screen);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = XScreen::internAtom(x, "WM_PROTOCOLS");
    event.data.data32[0] = XScreen::internAtom(x, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(x, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    xcb_flush(x);
    xcb_disconnect(x);
}

} // namespace

void TestStartup::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QStringList>("err");

    const QString usage = QStringLiteral("Usage: ");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << usage << QStringList();
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                               << QStringLiteral("Olvara Bridge 0.") << QStringList();
    QTest::newRow("Qt's own options still taken")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-v")} << 0
        << QStringLiteral("Olvara Bridge 0.") << QStringList();
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--verbose")} << 2 << QString()
                                    << QStringList{QStringLiteral("Unknown option 'verbose'."), usage};
    QTest::newRow("an argument") << QStringList{QStringLiteral("start")} << 2 << QString()
                                 << QStringList{QStringLiteral("Unexpected argument 'start'."), usage};
}

// Nothing starts: no log line, no settings written.
void TestStartup::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QStringList, err);
    QTemporaryDir home;
    const Run run = runBridge(home, arguments);
    QVERIFY2(run.ended, "it did not end within the test's time: did it start the bridge?");
    QCOMPARE(run.exitCode, exitCode);
    if (out.isEmpty())
        QCOMPARE(run.out, QString());
    else
        QVERIFY2(run.out.contains(out), qPrintable(run.out));
    for (const QString &text : err)
        QVERIFY2(run.err.contains(text), qPrintable(run.err));
    QCOMPARE(logLines(run.err), QStringList());
}

void TestStartup::answeredWithoutDisplay_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("display");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    const struct
    {
        const char *option;
        int exitCode;
        const char *said;
    } cases[] = {{"--help", 0, "Usage: "},
                 {"--version", 0, "Olvara Bridge 0."},
                 {"--bogus", 2, "Unknown option 'bogus'."},
                 {"--help-all", 2, "Unknown option 'help-all'."},
                 {"-platform", 2, "Missing value after '-platform'."}};
    for (const auto &c : cases) {
        for (const char *display : {":65000", ""}) {
            QTest::addRow("%s, DISPLAY=%s", c.option, display)
                << QString::fromLatin1(c.option) << QString::fromLatin1(display) << c.exitCode
                << QString::fromLatin1(c.said);
        }
    }
}

// A display named that is not there (a stale DISPLAY) or none, and no runtime folder: the answer
// all the same, before a display is opened, and nothing left behind.
void TestStartup::answeredWithoutDisplay()
{
    QFETCH(QString, option);
    QFETCH(QString, display);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QTemporaryDir home;
    QProcessEnvironment env = BridgeProcess::environment(home);
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    const QString tmp = home.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(tmp));
    env.insert(QStringLiteral("TMPDIR"), tmp);
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(BridgeProcess::program(), {option});
    QVERIFY(process.waitForStarted() && OlvaraTest::hasEnded(process, 30000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == exitCode, qPrintable(err));
    QVERIFY2((exitCode == 0 ? out : err).contains(said), qPrintable(out + err));
    if (exitCode != 0)
        QVERIFY2(err.contains(QStringLiteral("Usage: ")), qPrintable(err));
    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestStartup::headlessWithoutSecretServiceEnds_data()
{
    QTest::addColumn<bool>("bus");
    QTest::addColumn<QString>("missing");
    QTest::newRow("no session bus") << false << QStringLiteral("Cannot start — no D-Bus session bus");
    QTest::newRow("no provider on the bus")
        << true << QStringLiteral("Cannot start — no Secret Service on the session bus");
}

// One line that says what is missing and how to get it, and an exit code: no idling, no store
// errors by number, no "no bridge token" for a store that could not be asked.
void TestStartup::headlessWithoutSecretServiceEnds()
{
    QFETCH(bool, bus);
    QFETCH(QString, missing);
    SessionBus sessionBus; // without service files: nothing provides a Secret Service
    QVERIFY(sessionBus.address().size() > 0);
    QTemporaryDir home;
    const Run run = runBridge(home, {}, bus ? sessionBus.address() : QByteArray());
    QVERIFY2(run.ended,
             qPrintable(QStringLiteral("the bridge did not end within the test's time:\n") + run.err));
    QCOMPARE(run.exitCode, noSecretServiceExitCode);
    const QStringList lines = logLines(run.err);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(missing), qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(QStringLiteral("gnome-keyring, KeePassXC")), qPrintable(lines.first()));
}

// On a desktop the person reads it in a window; closing it ends the program.
void TestStartup::onADesktopItTellsInAWindow()
{
    XvfbDisplay display;
    if (display.name().isEmpty())
        QSKIP("needs Xvfb");
    SessionBus bus;
    QTemporaryDir home;
    QProcess bridge;
    QVERIFY(BridgeProcess::start(bridge,
                                 BridgeProcess::environment(home, display.name(), BridgeProcess::Bus::Test),
                                 BridgeProcess::Secrets::None));
    auto stopBridge = qScopeGuard([&bridge] { BridgeProcess::stop(bridge); });
    Output output(bridge);
    STEP("notice window", !bridgeWindows(display.name()).isEmpty(), output);
    QVERIFY(output.contains("Cannot start — no Secret Service on the session bus"));
    QVERIFY(!output.contains("Olvara Bridge launching"));

    // Asked again until it ends, as a person clicks again: a request that comes in the instant the
    // window maps can be lost. Each time the program's end is awaited a second (it ends at once).
    const xcb_window_t notice = bridgeWindows(display.name()).first().id;
    STEP("end after the window was asked to close",
         (closeWindow(display.name(), notice), OlvaraTest::hasEnded(bridge, std::min(1000, timeLeft()))),
         output);
    QCOMPARE(bridge.exitCode(), noSecretServiceExitCode);
}

// A provider that comes up after the bridge (at login, say) closes the window, and the bridge starts.
void TestStartup::aProviderStartingLaterLetsTheLaunchGoOn()
{
    XvfbDisplay display;
    if (display.name().isEmpty())
        QSKIP("needs Xvfb");
    SessionBus bus;
    QTemporaryDir home;
    const QProcessEnvironment env =
        BridgeProcess::environment(home, display.name(), BridgeProcess::Bus::Test);
    QProcess bridge;
    QVERIFY(BridgeProcess::start(bridge, env, BridgeProcess::Secrets::None));
    auto stopBridge = qScopeGuard([&bridge] { BridgeProcess::stop(bridge); });
    Output output(bridge);
    STEP("notice window", !bridgeWindows(display.name()).isEmpty(), output);
    const xcb_window_t notice = bridgeWindows(display.name()).first().id;

    QVERIFY2(BridgeProcess::startKeyring(env, timeLeft()), "no keyring started within the test's time");
    STEP("\"Olvara Bridge launching\" once the keyring came", output.contains("Olvara Bridge launching"),
         output);
    STEP("notice window closed once the keyring came",
         std::ranges::none_of(bridgeWindows(display.name()),
                              [notice](const XScreen::Window &w) { return w.id == notice; }),
         output);
    QCOMPARE(bridge.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
