#include "app/BridgeProcess.h"
#include "support/tray/StatusNotifierTray.h"
#include "support/tray/XEmbedTrayOwner.h"
#include "support/tray/XvfbDisplay.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

// The tray icon as a StatusNotifier panel sees it: the bridge runs as its own process on an X display,
// a watcher and host on the session bus take its icon, read its menu over the dbusmenu protocol, hear
// of changes and click its entries.
class TestTrayProtocol : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void menuStaysLiveOnAStatusNotifierHost_data();
    void menuStaysLiveOnAStatusNotifierHost();
    void iconDocksInAnXEmbedTray_data();
    void iconDocksInAnXEmbedTray();

public Q_SLOTS:
    void menuChanged(const QDBusMessage &) { ++m_menuUpdates; }

private:
    int m_menuUpdates = 0;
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

bool click(const QString &service, const QString &menuPath, int id)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, menuPath, kMenuInterface, QStringLiteral("Event"));
    call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QString())) << 0u;
    return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
}
} // namespace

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
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        QSKIP("needs a session bus (scripts/with-keyring)");
    XvfbDisplay display;
    if (display.name().isEmpty())
        QSKIP("needs Xvfb");

    StatusNotifierTray tray(bus);
    QVERIFY(tray.start(hostFirst));
    QTemporaryDir home;
    QProcess bridge;
    QVERIFY(BridgeProcess::start(bridge, BridgeProcess::environment(home, display.name())));
    auto stop = qScopeGuard([&bridge] {
        if (bridge.state() != QProcess::NotRunning) {
            bridge.kill();
            bridge.waitForFinished();
        }
    });
    if (!hostFirst) {
        QTRY_VERIFY_WITH_TIMEOUT(tray.hostFlagReads() > 0 || bridge.state() == QProcess::NotRunning, 30000);
        QVERIFY(tray.items().isEmpty());
        tray.registerHost();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!tray.items().isEmpty() || bridge.state() == QProcess::NotRunning, 30000);
    const QString item = tray.items().constFirst();

    QDBusMessage getMenu = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
    getMenu << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    const QDBusMessage menuReply = bus.call(getMenu);
    QCOMPARE(menuReply.type(), QDBusMessage::ReplyMessage);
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
    QVERIFY2(bridge.waitForFinished(30000), "Quit from the tray menu did not end the bridge");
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
    QTemporaryDir home;
    QProcess bridge;
    QVERIFY(BridgeProcess::start(bridge, BridgeProcess::environment(home, display.name())));
    auto stop = qScopeGuard([&bridge] {
        bridge.kill();
        bridge.waitForFinished();
    });
    if (!trayFirst) {
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += bridge.readAllStandardError()).contains("No system tray available"), 30000);
        QCOMPARE(tray.dockRequests(), 0);
        QVERIFY(tray.claim());
    }
    QTRY_VERIFY_WITH_TIMEOUT(tray.dockRequests() > 0, 30000);
}

QTEST_MAIN(TestTrayProtocol)
#include "tst_trayprotocol.moc"
