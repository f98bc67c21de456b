#include "app/BridgeProcess.h"
#include "support/ChildProcess.h"
#include "support/SessionBus.h"
#include "support/tray/StatusNotifierTray.h"
#include "support/tray/XEmbedTrayOwner.h"
#include "support/tray/XScreen.h"
#include "support/tray/XvfbDisplay.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The tray icon as a StatusNotifier panel sees it: the bridge runs as its own process on an X display,
// a watcher and host on the session bus take its icon, read its menu over the dbusmenu protocol, hear
// of changes and click its entries. The session bus is this program's own, shared with its bridges.
class TestTrayProtocol : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void menuStaysLiveOnAStatusNotifierHost_data();
    void menuStaysLiveOnAStatusNotifierHost();
    void iconDocksInAnXEmbedTray_data();
    void iconDocksInAnXEmbedTray();
    void oneRegistrationPerWatcherAppearance_data();
    void oneRegistrationPerWatcherAppearance();
    void activateOpensTheMenu();
    void leftClickOpensTheMenuInAnXEmbedTray();
    void menuShortcutsWorkInTheAppsWindows();
    void statusNeedsAttentionWhileAPromptWaits();

public Q_SLOTS:
    void menuChanged(const QDBusMessage &) { ++m_menuUpdates; }
    void statusAnnounced(const QString &status) { m_statuses << status; }

private:
    SessionBus m_bus;
    int m_menuUpdates = 0;
    QStringList m_statuses;
};

namespace {
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

struct MenuEntry
{
    int id = 0;
    QVariantMap properties;
    QList<MenuEntry> children;

    const MenuEntry *find(const QString &label) const
    {
        if (properties.value(QStringLiteral("label")).toString() == label)
            return this;
        for (const MenuEntry &child : children) {
            if (const MenuEntry *found = child.find(label))
                return found;
        }
        return nullptr;
    }
};

const QDBusArgument &operator>>(const QDBusArgument &arg, MenuEntry &entry)
{
    arg.beginStructure();
    arg >> entry.id >> entry.properties;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        MenuEntry childEntry;
        child.variant().value<QDBusArgument>() >> childEntry;
        entry.children << childEntry;
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

MenuEntry layout(const QString &service, const QString &menuPath)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, menuPath, kMenuInterface, QStringLiteral("GetLayout"));
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    MenuEntry root;
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
        reply.arguments().at(1).value<QDBusArgument>() >> root;
    return root;
}

// Why a test of the tray on the session bus and an X display cannot run here; null when it can.
const char *missingBusOrDisplay(const XvfbDisplay &display)
{
    if (!QDBusConnection::sessionBus().isConnected())
        return "needs a session bus (scripts/with-keyring)";
    if (display.name().isEmpty())
        return "needs Xvfb";
    return nullptr;
}

// The bridge under test as a child process, ended with the test.
struct RunningBridge
{
    QProcess process;
    QTemporaryDir home;

    bool start(const QString &display)
    {
        return BridgeProcess::start(process,
                                    BridgeProcess::environment(home, display, BridgeProcess::Bus::Test));
    }
    // The end of what the bridge wrote, for a failure's message.
    QByteArray said()
    {
        return (process.readAllStandardOutput() + process.readAllStandardError()).right(3000);
    }
    ~RunningBridge()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
};

// What a person sees of the bridge's menu: a pop-up window of the bridge on the screen, drawn there
// (mostly the menu's light background, where a bare Xvfb shows its black and white weave).
QRect menuOnScreen(XScreen &screen)
{
    const auto windows = screen.windowsOf("olvara-bridge");
    for (const XScreen::Window &window : windows) {
        if (!window.popup || window.rect.width() < 100 || window.rect.height() < 100)
            continue;
        const QImage shown = screen.grab(window.rect);
        qsizetype light = 0;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x)
                light += qGray(shown.pixel(x, y)) > 200;
        }
        if (!shown.isNull() && light > shown.width() * shown.height() * 7 / 10)
            return window.rect;
    }
    return {};
}

// Input as a person gives it, through the X server (XTest).
bool xdotool(const QString &display, const QStringList &args)
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), args);
    return tool.waitForFinished(10000) && tool.exitCode() == 0;
}

const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The item's properties as a host reads them in one call (xfce4-panel does), or one by one.
QVariantMap allItemProperties(const QString &service)
{
    QDBusMessage getAll =
        QDBusMessage::createMethodCall(service, kItemPath, kProperties, QStringLiteral("GetAll"));
    getAll << kItemInterface;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(getAll);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qdbus_cast<QVariantMap>(reply.arguments().at(0));
}

QVariant itemProperty(const QString &service, const QString &name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(service, kItemPath, kProperties, QStringLiteral("Get"));
    get << kItemInterface << name;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant();
}

QString signatureOf(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        return value.value<QDBusArgument>().currentSignature();
    return QString::fromLatin1(QDBusMetaType::typeToSignature(value.metaType()));
}

// Of the item's a(iiay) pictures: how many pixels are drawn at all, and how many in the attention
// mark's orange.
struct PixelCount
{
    int images = 0;
    int drawn = 0;
    int orange = 0;
};

PixelCount readPixmaps(const QDBusArgument &arg)
{
    PixelCount count;
    arg.beginArray();
    while (!arg.atEnd()) {
        int width = 0, height = 0;
        QByteArray argb;
        arg.beginStructure();
        arg >> width >> height >> argb;
        arg.endStructure();
        ++count.images;
        if (argb.size() != qsizetype(width) * height * 4)
            return {};
        for (qsizetype i = 0; i < argb.size(); i += 4) {
            const auto a = uchar(argb[i]), r = uchar(argb[i + 1]), g = uchar(argb[i + 2]),
                       b = uchar(argb[i + 3]);
            count.drawn += a > 0;
            count.orange += a == 255 && r > 0xF0 && g > 0x80 && g < 0xA8 && b < 0x30;
        }
    }
    arg.endArray();
    return count;
}

PixelCount pixelsOf(const QVariant &value)
{
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return {};
    return readPixmaps(value.value<QDBusArgument>());
}

// The tooltip's title and text, its icon name and pictures passed over.
QStringList toolTipOf(const QVariant &value)
{
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return {};
    const QDBusArgument arg = value.value<QDBusArgument>();
    QString iconName, title, text;
    arg.beginStructure();
    arg >> iconName;
    readPixmaps(arg);
    arg >> title >> text;
    arg.endStructure();
    return {title, text};
}

bool click(const QString &service, const QString &menuPath, int id)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, menuPath, kMenuInterface, QStringLiteral("Event"));
    call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QString())) << 0u;
    return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
}
} // namespace

void TestTrayProtocol::initTestCase()
{
    if (m_bus.address().isEmpty())
        QSKIP("needs dbus-daemon");
    if (const QString why = BridgeProcess::missingIsolation(); !why.isEmpty())
        QSKIP(qPrintable(why));
    // The bus is this program's alone: the desktop's services (a secret store) are not on it.
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.freedesktop.secrets")));
}

void TestTrayProtocol::menuStaysLiveOnAStatusNotifierHost_data()
{
    QTest::addColumn<bool>("hostFirst");
    QTest::newRow("panel up before the bridge") << true;
    // The watcher is up before its host, as when a panel starts its tray in two steps.
    QTest::newRow("host registers after the bridge started") << false;
}

void TestTrayProtocol::menuStaysLiveOnAStatusNotifierHost()
{
    QFETCH(bool, hostFirst);
    XvfbDisplay display;
    if (const char *missing = missingBusOrDisplay(display))
        QSKIP(missing);
    QDBusConnection bus = QDBusConnection::sessionBus();
    StatusNotifierTray tray(bus);
    QVERIFY(tray.start(hostFirst));
    RunningBridge running;
    QVERIFY(running.start(display.name()));
    QProcess &bridge = running.process;
    if (!hostFirst) {
        QTRY_VERIFY_WITH_TIMEOUT(tray.hostFlagReads() > 0 || bridge.state() == QProcess::NotRunning, 30000);
        QVERIFY(tray.items().isEmpty());
        tray.registerHost();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!tray.items().isEmpty() || bridge.state() == QProcess::NotRunning, 30000);
    QVERIFY2(!tray.items().isEmpty(), running.said().constData());
    const QString item = tray.items().constFirst();

    QDBusMessage getMenu = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
    getMenu << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    const QDBusMessage menuReply = bus.call(getMenu);
    QVERIFY2(menuReply.type() == QDBusMessage::ReplyMessage, qPrintable(menuReply.errorMessage()));
    const QString menuPath =
        menuReply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    QVERIFY(!menuPath.isEmpty());
    for (const char *signal : {"LayoutUpdated", "ItemsPropertiesUpdated"})
        QVERIFY(bus.connect(item, menuPath, kMenuInterface, QString::fromLatin1(signal), this,
                            SLOT(menuChanged(QDBusMessage))));

    const MenuEntry before = layout(item, menuPath);
    const MenuEntry *kiosk = before.find(QStringLiteral("Kiosk Mode"));
    QVERIFY2(kiosk, "no Kiosk Mode entry in the exported menu");
    QCOMPARE(kiosk->properties.value(QStringLiteral("toggle-state")).toInt(), 0);

    // A change made from the menu reaches the panel as an update of the menu it holds.
    m_menuUpdates = 0;
    QVERIFY(click(item, menuPath, kiosk->id));
    QTRY_VERIFY_WITH_TIMEOUT(m_menuUpdates > 0, 30000);
    const MenuEntry after = layout(item, menuPath);
    kiosk = after.find(QStringLiteral("Kiosk Mode"));
    QVERIFY(kiosk);
    QCOMPARE(kiosk->properties.value(QStringLiteral("toggle-state")).toInt(), 1);

    const MenuEntry *quit = after.find(QStringLiteral("Quit Olvara Bridge"));
    QVERIFY(quit);
    QVERIFY(click(item, menuPath, quit->id));
    QVERIFY2(OlvaraTest::hasEnded(bridge, 30000), "Quit from the tray menu did not end the bridge");
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), 0);
}

// A tray that speaks only XEmbed (no StatusNotifier watcher on the bus): the icon asks it to dock,
// whether the tray is there first or starts after the bridge.
void TestTrayProtocol::iconDocksInAnXEmbedTray_data()
{
    QTest::addColumn<bool>("trayFirst");
    QTest::newRow("tray before the bridge") << true;
    QTest::newRow("tray after the bridge") << false;
}

void TestTrayProtocol::iconDocksInAnXEmbedTray()
{
    QFETCH(bool, trayFirst);
    XvfbDisplay display;
    if (display.name().isEmpty())
        QSKIP("needs Xvfb");
    XEmbedTrayOwner tray(display.name());
    if (trayFirst)
        QVERIFY(tray.claim());
    RunningBridge running;
    QVERIFY(running.start(display.name()));
    QProcess &bridge = running.process;
    if (!trayFirst) {
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += bridge.readAllStandardError()).contains("No system tray available") ||
                bridge.state() == QProcess::NotRunning,
            30000);
        QVERIFY2(output.contains("No system tray available"), output.right(3000).constData());
        QCOMPARE(tray.dockRequests(), 0);
        QVERIFY(tray.claim());
    }
    QTRY_VERIFY_WITH_TIMEOUT(tray.dockRequests() > 0 || bridge.state() == QProcess::NotRunning, 30000);
    QVERIFY2(tray.dockRequests() > 0, running.said().constData());
}

// A StatusNotifier panel that restarts: each time its watcher comes back the bridge registers its one
// item once, always from the same bus connection, so the panel shows one icon.
void TestTrayProtocol::oneRegistrationPerWatcherAppearance_data()
{
    QTest::addColumn<int>("serveLate");
    QTest::newRow("watcher serves as it takes its name") << 0;
    // A call that comes as soon as the name appears finds no watcher yet, as with some bars.
    QTest::newRow("watcher serves a moment after taking its name") << 300;
}

void TestTrayProtocol::oneRegistrationPerWatcherAppearance()
{
    QFETCH(int, serveLate);
    XvfbDisplay display;
    if (const char *missing = missingBusOrDisplay(display))
        QSKIP(missing);
    RunningBridge bridge;
    QList<StatusNotifierTray::Registration> registrations;
    const auto bridgeRegistrations = [&registrations, &bridge](const StatusNotifierTray &tray) {
        QList<StatusNotifierTray::Registration> mine = registrations;
        const auto now = tray.registrations();
        for (const auto &r : now) {
            // A connection already gone when the watcher asked who sent it was a passing one of
            // the bridge's.
            if (r.pid == uint(bridge.process.processId()) || r.pid == 0)
                mine << r;
        }
        return mine;
    };

    // Each time the panel starts anew: a process of its own, so a bus connection of its own.
    constexpr int appearances = 6;
    for (int n = 1; n <= appearances; ++n) {
        const QString panel = QStringLiteral("panel-%1").arg(n);
        auto quit = qScopeGuard([&panel] { QDBusConnection::disconnectFromBus(panel); });
        StatusNotifierTray tray(QDBusConnection::connectToBus(QDBusConnection::SessionBus, panel));
        if (serveLate > 0 && n > 1) {
            QVERIFY(tray.takeName());
            QTest::qWait(serveLate);
            QVERIFY(tray.serve(true));
        } else {
            QVERIFY(tray.start(true));
        }
        if (n == 1)
            QVERIFY(bridge.start(display.name()));
        else
            tray.registerHost();
        QTRY_VERIFY_WITH_TIMEOUT(
            bridgeRegistrations(tray).size() >= n || bridge.process.state() == QProcess::NotRunning, 30000);
        QVERIFY2(bridge.process.state() != QProcess::NotRunning,
                 (bridge.process.readAllStandardOutput() + bridge.process.readAllStandardError())
                     .right(3000)
                     .constData());
        // A second registration for the same appearance would follow within milliseconds.
        QTest::qWait(400);
        QCOMPARE(bridgeRegistrations(tray).size(), n);
        QCOMPARE(tray.items().size(), 1);
        registrations = bridgeRegistrations(tray);
    }
    for (const auto &r : std::as_const(registrations)) {
        QCOMPARE(r.sender, registrations.constFirst().sender);
        QCOMPARE(r.item, registrations.constFirst().item);
    }
}

// A StatusNotifier host calls Activate on a primary click (the item does not say it is a menu): the
// bridge shows its menu there.
void TestTrayProtocol::activateOpensTheMenu()
{
    XvfbDisplay display;
    if (const char *missing = missingBusOrDisplay(display))
        QSKIP(missing);
    QDBusConnection bus = QDBusConnection::sessionBus();
    XScreen screen(display.name());
    StatusNotifierTray tray(bus);
    QVERIFY(tray.start(true));
    RunningBridge bridge;
    QVERIFY(bridge.start(display.name()));
    QTRY_VERIFY_WITH_TIMEOUT(!tray.items().isEmpty() || bridge.process.state() == QProcess::NotRunning,
                             30000);
    QVERIFY2(!tray.items().isEmpty(), bridge.said().constData());
    const QString item = tray.items().constFirst().section(QLatin1Char('/'), 0, 0);
    QVERIFY(menuOnScreen(screen).isNull());

    QDBusMessage activate = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                           QStringLiteral("org.kde.StatusNotifierItem"),
                                                           QStringLiteral("Activate"));
    activate << 320 << 240;
    QCOMPARE(bus.call(activate).type(), QDBusMessage::ReplyMessage);
    QTRY_VERIFY_WITH_TIMEOUT(!menuOnScreen(screen).isNull(), 10000);
}

// An XEmbed tray (trayer) passes the left click to the icon: the same menu opens at the pointer.
void TestTrayProtocol::leftClickOpensTheMenuInAnXEmbedTray()
{
    if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs trayer and xdotool (scripts/setup)");
    XvfbDisplay display;
    if (display.name().isEmpty())
        QSKIP("needs Xvfb");
    XScreen screen(display.name());
    QProcess trayer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display.name());
    trayer.setProcessEnvironment(env);
    trayer.start(QStringLiteral("trayer"),
                 {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                  QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                  QStringLiteral("--height"), QStringLiteral("28")});
    auto stopTrayer = qScopeGuard([&trayer] {
        trayer.kill();
        trayer.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(screen.trayOwned(), 30000);

    RunningBridge bridge;
    QVERIFY(bridge.start(display.name()));
    QRect icon;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const auto windows = screen.windowsOf("olvara-bridge");
            for (const XScreen::Window &w : windows) {
                if (w.embedded && w.rect.width() <= 64 && w.rect.height() <= 64)
                    icon = w.rect;
            }
            return !icon.isNull() || bridge.process.state() == QProcess::NotRunning;
        }(),
        30000);
    QVERIFY(!icon.isNull());
    QVERIFY(menuOnScreen(screen).isNull());

    const QPoint at = icon.center();
    QVERIFY(xdotool(display.name(), {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                     QString::number(at.x()), QString::number(at.y())}));
    const QStringList clickIcon = {QStringLiteral("click"), QStringLiteral("1")};
    QVERIFY(xdotool(display.name(), clickIcon));
    QRect menu;
    QTRY_VERIFY_WITH_TIMEOUT(!(menu = menuOnScreen(screen)).isNull(), 10000);
    // Beside the icon, which it leaves free: clicking the icon again closes the menu.
    QVERIFY2(!menu.intersects(icon) && qAbs(menu.top() - icon.bottom()) <= 2,
             qPrintable(QStringLiteral("menu at %1,%2, icon at %3,%4")
                            .arg(menu.x())
                            .arg(menu.y())
                            .arg(icon.x())
                            .arg(icon.y())));
    QVERIFY(xdotool(display.name(), clickIcon));
    QTRY_VERIFY_WITH_TIMEOUT(menuOnScreen(screen).isNull(), 10000);
    QTest::qWait(300);
    QVERIFY(menuOnScreen(screen).isNull());
}

// The menu shows Ctrl+, and Ctrl+Q: typed in the app's own windows (here the setup wizard that the
// first launch opens, then the window Ctrl+, opens), they do what the menu entries do.
void TestTrayProtocol::menuShortcutsWorkInTheAppsWindows()
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs xdotool (scripts/setup)");
    XvfbDisplay display;
    if (display.name().isEmpty())
        QSKIP("needs Xvfb");
    XScreen screen(display.name());
    RunningBridge bridge;
    QVERIFY(bridge.start(display.name()));
    const auto focusedWindow = [&screen](const QByteArray &name) {
        const auto windows = screen.windowsOf("olvara-bridge");
        for (const XScreen::Window &w : windows) {
            if (w.name == name && screen.hasFocus(w.id))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(
        focusedWindow("Olvara Bridge Setup") || bridge.process.state() == QProcess::NotRunning, 30000);
    QVERIFY2(focusedWindow("Olvara Bridge Setup"), bridge.said().constData());

    QVERIFY(xdotool(display.name(), {QStringLiteral("key"), QStringLiteral("ctrl+comma")}));
    QTRY_VERIFY_WITH_TIMEOUT(focusedWindow("Agent Backends"), 10000);

    QVERIFY(xdotool(display.name(), {QStringLiteral("key"), QStringLiteral("ctrl+q")}));
    QVERIFY2(OlvaraTest::hasEnded(bridge.process, 10000), "Ctrl+Q in an app window did not end the bridge");
    QCOMPARE(bridge.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.process.exitCode(), 0);
}

namespace {
// A program run with `env` that reads `input` and ends within 30 s; whether it succeeded.
bool runTool(const QString &program, const QStringList &args, const QProcessEnvironment &env,
             const QByteArray &input = {})
{
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(program, args);
    if (!tool.waitForStarted())
        return false;
    tool.write(input);
    tool.closeWriteChannel();
    const bool ok =
        tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    if (!ok)
        qWarning("%s failed: %s", qPrintable(program), tool.readAllStandardError().constData());
    return ok;
}
} // namespace

// An agent's call waits for the person's answer: the item's Status reads "NeedsAttention" (with a
// NewStatus signal) while the prompt waits, and "Active" again once it has gone. The bridge is paired
// and runs its inbound endpoint, its secrets in a keyring on the test's bus for this test alone.
void TestTrayProtocol::statusNeedsAttentionWhileAPromptWaits()
{
    XvfbDisplay display;
    if (const char *missing = missingBusOrDisplay(display))
        QSKIP(missing);
    for (const char *tool : {"gnome-keyring-daemon", "secret-tool", "curl"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP("needs gnome-keyring, secret-tool and curl (scripts/setup)");
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    StatusNotifierTray tray(bus);
    QVERIFY(tray.start(true));

    RunningBridge running;
    QProcessEnvironment env =
        BridgeProcess::environment(running.home, display.name(), BridgeProcess::Bus::Test);
    QFile settings(running.home.filePath(QStringLiteral("config/olvara-bridge/settings.json")));
    QVERIFY(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Paired and enabled, its relay nowhere (the loopback of its own network has nothing there).
    settings.write(R"({"bridgeEnabled":true,"hasSeenKioskModeNudge":true,"relayHost":"127.0.0.1:9",)"
                   R"("chat.olvara.bridge.inbound-mcp.enabled":true})");
    settings.close();

    // An earlier case's bridge may have left its keyring on this bus, its folders gone with that case.
    if (const QDBusReply<uint> pid = bus.interface()->servicePid(QStringLiteral("org.freedesktop.secrets"));
        pid.isValid()) {
        ::kill(pid_t(pid.value()), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(
            !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")), 30000);
    }
    PrivateKeyring keyring;
    QVERIFY(keyring.start());
    const QByteArray key = "olv_mcp_" + QByteArray(64, 'a');
    QVERIFY(runTool(QStringLiteral("secret-tool"),
                    {QStringLiteral("store"), QStringLiteral("--label=bridge"), QStringLiteral("service"),
                     QStringLiteral("chat.olvara.bridge.bridge"), QStringLiteral("account"), QString()},
                    env, "bridge-token"));
    QVERIFY(runTool(QStringLiteral("secret-tool"),
                    {QStringLiteral("store"), QStringLiteral("--label=key"), QStringLiteral("service"),
                     QStringLiteral("chat.olvara.bridge.mcp-api-key"), QStringLiteral("account"),
                     QStringLiteral("default")},
                    env, key));

    QVERIFY(BridgeProcess::start(running.process, env));
    QProcess &bridge = running.process;
    QByteArray log;
    QTRY_VERIFY_WITH_TIMEOUT((log += bridge.readAllStandardError()).contains("MCPEndpoint ready") ||
                                 bridge.state() == QProcess::NotRunning,
                             30000);
    QVERIFY2(log.contains("MCPEndpoint ready"), log.right(3000).constData());
    QTRY_VERIFY_WITH_TIMEOUT(!tray.items().isEmpty(), 30000);
    const QString item = tray.items().constFirst().section(QLatin1Char('/'), 0, 0);
    // As a host reads it: with the item's interface named, and left out as some hosts do; both the same.
    const auto status = [&bus, &item] {
        QStringList read;
        for (const QString &interface : {QStringLiteral("org.kde.StatusNotifierItem"), QString()}) {
            QDBusMessage get = QDBusMessage::createMethodCall(
                item, QStringLiteral("/StatusNotifierItem"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            get << interface << QStringLiteral("Status");
            const QDBusMessage reply = bus.call(get);
            read << (reply.type() == QDBusMessage::ReplyMessage
                         ? reply.arguments().at(0).value<QDBusVariant>().variant().toString()
                         : reply.errorMessage());
        }
        return read.first() == read.last() ? read.first() : read.join(QStringLiteral(" / "));
    };
    QCOMPARE(status(), QStringLiteral("Active"));
    // What a host that reads everything at once gets: every property that Get answers, of the same
    // type, the pictures drawn and the tooltip whole.
    const QStringList names{QStringLiteral("Category"),
                            QStringLiteral("Id"),
                            QStringLiteral("Title"),
                            QStringLiteral("Status"),
                            QStringLiteral("WindowId"),
                            QStringLiteral("IconThemePath"),
                            QStringLiteral("Menu"),
                            QStringLiteral("ItemIsMenu"),
                            QStringLiteral("IconName"),
                            QStringLiteral("IconPixmap"),
                            QStringLiteral("OverlayIconName"),
                            QStringLiteral("OverlayIconPixmap"),
                            QStringLiteral("AttentionIconName"),
                            QStringLiteral("AttentionIconPixmap"),
                            QStringLiteral("AttentionMovieName"),
                            QStringLiteral("ToolTip")};
    QVariantMap all = allItemProperties(item);
    for (const QString &name : names) {
        QVERIFY2(all.contains(name), qPrintable(QStringLiteral("GetAll lacks ") + name));
        QCOMPARE(signatureOf(all.value(name)), signatureOf(itemProperty(item, name)));
    }
    PixelCount icon = pixelsOf(all.value(QStringLiteral("IconPixmap")));
    QVERIFY(icon.images > 0);
    QVERIFY(icon.drawn > 0);
    QCOMPARE(icon.orange, 0);
    QStringList tip = toolTipOf(all.value(QStringLiteral("ToolTip")));
    QVERIFY2(tip.value(0).startsWith(QStringLiteral("Olvara Bridge: ")), qPrintable(tip.join(u'|')));
    QVERIFY(!tip.value(0).contains(u'\n'));
    QStringList announced;
    QVERIFY(bus.connect(item, QStringLiteral("/StatusNotifierItem"),
                        QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("NewStatus"), this,
                        SLOT(statusAnnounced(QString))));
    m_statuses.clear();

    // An agent calls a tool that needs the person's consent, over the bridge's own loopback: curl joins
    // the bridge's network namespace. Anyone but root joins first the user namespace that owns it (the
    // parent of the bridge's own, see BridgeProcess), where they are root and so may join it; nsenter
    // cannot name that namespace.
    const QByteArray nsFolder = "/proc/" + QByteArray::number(bridge.processId()) + "/ns/";
    const QByteArray userNs = nsFolder + "user", netNs = nsFolder + "net";
    const bool asRoot = ::geteuid() == 0;
    const auto agentCall = [&](QProcess &curl, const QByteArray &body, const QString &session) {
        curl.setChildProcessModifier([&userNs, &netNs, asRoot] {
            const int net = ::open(netNs.constData(), O_RDONLY | O_CLOEXEC);
            if (!asRoot) {
                const int own = ::open(userNs.constData(), O_RDONLY | O_CLOEXEC);
                const int owner = own < 0 ? -1 : ::ioctl(own, NS_GET_PARENT);
                if (owner < 0 || ::setns(owner, CLONE_NEWUSER) != 0) {
                    static const char why[] = "cannot join the user namespace of the bridge's network\n";
                    (void)!::write(STDERR_FILENO, why, sizeof why - 1);
                    ::_exit(125);
                }
            }
            if (net < 0 || ::setns(net, CLONE_NEWNET) != 0) {
                static const char why[] = "cannot join the bridge's network namespace\n";
                (void)!::write(STDERR_FILENO, why, sizeof why - 1);
                ::_exit(125);
            }
        });
        QStringList args{QStringLiteral("-s"),
                         QStringLiteral("-D"),
                         QStringLiteral("-"),
                         QStringLiteral("-H"),
                         QStringLiteral("Authorization: Bearer ") + QString::fromLatin1(key),
                         QStringLiteral("-H"),
                         QStringLiteral("Content-Type: application/json")};
        if (!session.isEmpty())
            args << QStringLiteral("-H") << QStringLiteral("Mcp-Session-Id: ") + session;
        args << QStringLiteral("--data") << QString::fromUtf8(body)
             << QStringLiteral("http://127.0.0.1:18790/mcp");
        curl.start(QStringLiteral("curl"), args);
        return curl.waitForStarted();
    };
    QProcess hello;
    QVERIFY(agentCall(
        hello,
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Tray Agent"}}})",
        QString()));
    QVERIFY(hello.waitForFinished(30000));
    const QString head = QString::fromUtf8(hello.readAllStandardOutput());
    const QString session =
        head.section(QStringLiteral("Mcp-Session-Id: "), 1).section(QLatin1Char('\r'), 0, 0).trimmed();
    QVERIFY2(!session.isEmpty(), qPrintable(head + QString::fromLocal8Bit(hello.readAllStandardError())));
    QProcess call;
    QVERIFY(
        agentCall(call,
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"olvara.send_message",)"
                  R"("arguments":{"body":"hi"}}})",
                  session));
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("NeedsAttention"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_statuses.contains(QStringLiteral("NeedsAttention")), 10000);
    QCOMPARE(call.state(), QProcess::Running);
    // The mark and the second line reach a host that reads with GetAll too.
    QTRY_VERIFY_WITH_TIMEOUT(
        toolTipOf(allItemProperties(item).value(QStringLiteral("ToolTip"))).value(0).contains(u'\n'), 10000);
    all = allItemProperties(item);
    QCOMPARE(all.value(QStringLiteral("Status")).toString(), QStringLiteral("NeedsAttention"));
    for (const char *name : {"IconPixmap", "AttentionIconPixmap"})
        QVERIFY2(pixelsOf(all.value(QString::fromLatin1(name))).orange > 0, name);
    tip = toolTipOf(all.value(QStringLiteral("ToolTip")));
    QCOMPARE(tip.value(0).section(u'\n', 1), QStringLiteral("1 agent waits for permission"));

    // The agent goes: its prompt closes unanswered, and no agent waits any more.
    call.kill();
    call.waitForFinished();
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Active"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_statuses.endsWith(QStringLiteral("Active")), 10000);
}

QTEST_MAIN(TestTrayProtocol)
#include "tst_trayprotocol.moc"
