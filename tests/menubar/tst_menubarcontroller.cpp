#include "menubar/MenuBarController.h"
#include "menubar/PermissionPromptDialog.h"

#include "bridge/BridgeManager.h"
#include "core/KeychainManager.h"
#include "core/RelayWebSocket.h"
#include "openclaw/OpenClawClient.h"
#include "platform/Logging.h"
#include "platform/LoginItem.h"
#include "platform/Settings.h"
#include "support/FocusRing.h"
#include "support/SharedStores.h"
#include "support/bridge/WindowServices.h"
#include "support/relay/RelayStandin.h"
#include "support/tray/StatusNotifierTray.h"
#include "support/tray/XEmbedTrayOwner.h"
#include "support/tray/XvfbDisplay.h"
#include "wizard/SetupWizardView.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

class TestMenuBarController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void iconMapping_data();
    void iconMapping();
    void menuFollowsSettings();
    void outsideTextIsShownPlain();
    void relayLine_data();
    void relayLine();
    void refusedTokenSendsToThePairing();
    void kioskNudgeShowsOnce();
    void alertClosedWithoutAnswer();
    void memorySyncNeedsConsent();
    void loginItemShowsTheRealState();
    void oneSettingsWindowAtATime();
    void setupWindowIsTrackedApart();
    void windowsOpenedOverTheWizardStandAboveIt_data();
    void windowsOpenedOverTheWizardStandAboveIt();
    void settingsWindowsShowTheFocus_data();
    void settingsWindowsShowTheFocus();
    void menuIsUpdatedInPlace();
    void onlyVisibleChangesRebuild();
    void menuShortcutsWorkInEveryWindow();
    void trayIconAppearsWithTheTrayHost();
    void waitingPromptsShowOnTheTray();
    void iconOnAnXEmbedTray_data();
    void iconOnAnXEmbedTray();

private:
    QStringList titles() const;
    const MenuItemModel *find(const QString &title) const;
    void answer(QMessageBox *box, const QString &button);

    QTemporaryDir m_home;
    std::unique_ptr<SharedStores> m_stores;
    Settings *m_settings = nullptr;
    BridgeManager *m_bridge = nullptr;
    MenuBarController *m_controller = nullptr;
    WindowServices *m_services = nullptr;
    QList<MenuItemModel> m_model;
};

void TestMenuBarController::initTestCase()
{
    qputenv("HOME", m_home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_home.path() + QStringLiteral("/config")).toUtf8());
}

void TestMenuBarController::init()
{
    m_stores = std::make_unique<SharedStores>();
    m_settings = &m_stores->settings();
    // Disabled: nothing connects anywhere during these tests.
    m_settings->setValue(QStringLiteral("bridgeEnabled"), false);
    m_bridge = new BridgeManager;
    m_services = new WindowServices(m_bridge);
    WindowServices *services = m_services;
    m_controller =
        new MenuBarController(m_bridge, m_services->account, m_services->inbound,
                              [services](BridgeManager *manager, std::function<void()> onComplete) {
                                  return static_cast<QDialog *>(new SetupWizardView(
                                      manager, services->account, services->inbound, std::move(onComplete)));
                              });
}

void TestMenuBarController::cleanup()
{
    delete m_controller;
    delete m_services;
    delete m_bridge;
    m_stores.reset();
    LoginItem::unregisterItem();
    const auto widgets = QApplication::topLevelWidgets();
    for (auto *w : widgets)
        w->deleteLater();
}

QStringList TestMenuBarController::titles() const
{
    QStringList out;
    for (const auto &m : m_controller->menuModel())
        out << (m.separator ? QStringLiteral("-") : m.title);
    return out;
}

const MenuItemModel *TestMenuBarController::find(const QString &title) const
{
    auto &model = const_cast<TestMenuBarController *>(this)->m_model;
    model = m_controller->menuModel();
    for (const auto &m : model) {
        if (m.title == title)
            return &m;
    }
    return nullptr;
}

void TestMenuBarController::answer(QMessageBox *box, const QString &button)
{
    const auto buttons = box->findChildren<QPushButton *>();
    for (auto *b : buttons) {
        if (b->text() == button) {
            b->click();
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no button ") + button));
}

void TestMenuBarController::iconMapping_data()
{
    QTest::addColumn<BridgeConnectionState>("state");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<StatusIconState>("icon");
    QTest::newRow("disabled wins") << BridgeConnectionState::connected() << true << false
                                   << StatusIconState::Disabled;
    QTest::newRow("connecting") << BridgeConnectionState::connecting() << true << true
                                << StatusIconState::PartiallyConnected;
    QTest::newRow("connected, reachable")
        << BridgeConnectionState::connected() << true << true << StatusIconState::Connected;
    QTest::newRow("connected, unreachable")
        << BridgeConnectionState::connected() << false << true << StatusIconState::PartiallyConnected;
    QTest::newRow("error") << BridgeConnectionState::error(QStringLiteral("No bridge token")) << true << true
                           << StatusIconState::Disconnected;
    QTest::newRow("disconnected") << BridgeConnectionState::disconnected() << true << true
                                  << StatusIconState::Disconnected;
}

void TestMenuBarController::iconMapping()
{
    QFETCH(BridgeConnectionState, state);
    QFETCH(bool, reachable);
    QFETCH(bool, enabled);
    QFETCH(StatusIconState, icon);
    QCOMPARE(MenuBarController::iconState(state, reachable, enabled), icon);
}

void TestMenuBarController::menuFollowsSettings()
{
    QStringList t = titles();
    QCOMPARE(t.first(), QStringLiteral("Olvara Bridge"));
    QVERIFY(t.contains(QStringLiteral("Bridge: My Computer")));
    QVERIFY(!t.join(QLatin1Char('|')).contains(QStringLiteral("Account: ")));
    QCOMPARE(t.last(), QStringLiteral("Quit Olvara Bridge"));
    QCOMPARE(t.count(QStringLiteral("-")), 7);
    QVERIFY(t.contains(QStringLiteral("○ OpenClaw: http://127.0.0.1:18789 (offline)")));

    m_settings->setValue(QStringLiteral("bridgeName"), QStringLiteral("Desk"));
    m_settings->setValue(QStringLiteral("accountEmail"), QStringLiteral("a@b.c"));
    m_settings->setValue(QStringLiteral("memorySyncEnabled"), QStringLiteral("yes")); // not a Bool: unchecked
    t = titles();
    QCOMPARE(t.at(t.indexOf(QStringLiteral("Bridge: Desk")) + 1), QStringLiteral("Account: a@b.c"));
    QCOMPARE(t.count(QStringLiteral("-")), 7);
    QVERIFY(!find(QStringLiteral("Memory Sync"))->checked);
    QVERIFY(!find(QStringLiteral("Enable Bridge"))->checked);
    QVERIFY(!find(QStringLiteral("Olvara Bridge"))->enabled);
    QVERIFY(find(QStringLiteral("Kiosk Mode"))->enabled);

    m_bridge->openClawClient()->setEndpointURL(QUrl(QStringLiteral("http://oc:secret@127.0.0.1:18789")));
    QVERIFY(titles().contains(QStringLiteral("○ OpenClaw: http://oc@127.0.0.1:18789 (offline)")));
}

// A name in the menu keeps its "&" (no mnemonic made of it), and an alert that shows what detection
// read from disk reads none of it as markup.
void TestMenuBarController::outsideTextIsShownPlain()
{
    m_settings->setValue(QStringLiteral("bridgeName"), QStringLiteral("Tom&Jerry"));
    m_controller->buildMenu();
    QAction *name = nullptr;
    for (QAction *action : m_controller->menu()->actions()) {
        if (action->text().startsWith(QStringLiteral("Bridge: ")))
            name = action;
    }
    QVERIFY(name);
    QVERIFY2(QKeySequence::mnemonic(name->text()).isEmpty(), qPrintable(name->text()));
    QCOMPARE(name->text().replace(QStringLiteral("&&"), QStringLiteral("&")),
             QStringLiteral("Bridge: Tom&Jerry"));

    QSignalSpy alerts(m_controller, &MenuBarController::alertShown);
    m_controller->showFrameworkDetection();
    QVERIFY(alerts.wait(30000));
    auto *alert = alerts.at(0).at(0).value<QMessageBox *>();
    QVERIFY(!alert->informativeText().isEmpty());
    for (const QLabel *label : alert->findChildren<QLabel *>())
        QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
    alert->close();
}

void TestMenuBarController::relayLine_data()
{
    QTest::addColumn<BridgeConnectionState>("state");
    QTest::addColumn<QString>("title");
    QTest::newRow("disconnected") << BridgeConnectionState::disconnected() << "○ Disconnected from relay";
    QTest::newRow("connecting") << BridgeConnectionState::connecting() << "◐ Connecting to relay.test…";
    QTest::newRow("connected") << BridgeConnectionState::connected() << "● Connected to relay.test";
    QTest::newRow("error") << BridgeConnectionState::error(QStringLiteral("No bridge token"))
                           << "✕ Error: No bridge token";
}

void TestMenuBarController::relayLine()
{
    QFETCH(BridgeConnectionState, state);
    QFETCH(QString, title);
    m_settings->setValue(QStringLiteral("relayHost"), QStringLiteral("relay.test"));
    QCOMPARE(MenuBarController::menuTitle(state), title);
}

// A token the relay refuses at every attempt (HTTP 401) is told in the menu and the log, once, with
// the way to mend it; never as a connection in progress.
void TestMenuBarController::refusedTokenSendsToThePairing()
{
    RelayStandin relay;
    QVERIFY(relay.listen());
    m_settings->setValue(QStringLiteral("relayHost"), relay.host());
    KeychainManager::shared().save(QStringLiteral("chat.olvara.bridge.bridge"), QStringLiteral("not-known"));
    m_bridge->relayWebSocket()->initialReconnectDelay = std::chrono::milliseconds(20);
    const QString refused = QStringLiteral("the relay refused this bridge's token: pair it again");
    LogCapture log;
    m_bridge->setEnabled(true);
    QTRY_VERIFY(relay.attemptedTokens().size() >= 3);
    QTRY_COMPARE(titles().at(2), QStringLiteral("✕ Error: ") + refused);
    QVERIFY(log.containsExactly(refused));
    int told = 0;
    for (const LogCapture::Entry &entry : log.entries())
        told += entry.message == refused;
    QCOMPARE(told, 1);

    const MenuItemModel *pair = find(QStringLiteral("Pair Again in the Setup Wizard…"));
    QVERIFY(pair && pair->enabled && pair->action);
    QCOMPARE(titles().indexOf(pair->title), 3);
    pair->action();
    QVERIFY(m_controller->setupWindow() && m_controller->setupWindow()->isVisible());

    // The account is signed in; the settings do not leave it at that.
    m_controller->showAccountSettings();
    auto *signedIn = m_controller->settingsWindow()->findChild<QLabel *>(QStringLiteral("signedInLabel"));
    QVERIFY(signedIn);
    QCOMPARE(signedIn->text(), QStringLiteral("Signed in, but ") + refused);
    m_bridge->setEnabled(false);
    QCOMPARE(signedIn->text(), QStringLiteral("Signed in"));
}

void TestMenuBarController::kioskNudgeShowsOnce()
{
    QSignalSpy alerts(m_controller, &MenuBarController::alertShown);
    m_controller->toggleKioskMode();
    QCOMPARE(alerts.count(), 1);
    QVERIFY(m_settings->boolValue(QStringLiteral("kioskModeEnabled")));
    QVERIFY(find(QStringLiteral("Kiosk Mode"))->checked);
    answer(alerts.at(0).at(0).value<QMessageBox *>(), QStringLiteral("Got it"));
    QVERIFY(m_settings->boolValue(QStringLiteral("hasSeenKioskModeNudge")));
    m_controller->toggleKioskMode(); // off: no alert
    m_controller->toggleKioskMode(); // on again: already seen
    QCOMPARE(alerts.count(), 1);
    QVERIFY(m_settings->boolValue(QStringLiteral("kioskModeEnabled")));
}

void TestMenuBarController::alertClosedWithoutAnswer()
{
    // Closing an alert with its close box: the kiosk hint counts as seen, memory sync stays off.
    QSignalSpy alerts(m_controller, &MenuBarController::alertShown);
    m_controller->toggleKioskMode();
    QCOMPARE(alerts.count(), 1);
    alerts.at(0).at(0).value<QMessageBox *>()->close();
    QVERIFY(m_settings->boolValue(QStringLiteral("hasSeenKioskModeNudge")));

    m_controller->toggleMemorySync();
    QCOMPARE(alerts.count(), 2);
    alerts.at(1).at(0).value<QMessageBox *>()->close();
    QVERIFY(!m_settings->contains(QStringLiteral("memorySyncEnabled")));
    QVERIFY(!find(QStringLiteral("Memory Sync"))->checked);
}

void TestMenuBarController::memorySyncNeedsConsent()
{
    QSignalSpy alerts(m_controller, &MenuBarController::alertShown);
    m_controller->toggleMemorySync();
    QCOMPARE(alerts.count(), 1);
    auto *box = alerts.at(0).at(0).value<QMessageBox *>();
    QCOMPARE(box->text(), QStringLiteral("Enable Memory Sync?"));
    answer(box, QStringLiteral("Cancel"));
    QVERIFY(!m_settings->contains(QStringLiteral("memorySyncEnabled")));

    m_controller->toggleMemorySync();
    answer(alerts.at(1).at(0).value<QMessageBox *>(), QStringLiteral("Enable"));
    QVERIFY(m_settings->boolValue(QStringLiteral("memorySyncEnabled")));
    QVERIFY(find(QStringLiteral("Memory Sync"))->checked);

    m_controller->toggleMemorySync(); // on → off without asking
    QCOMPARE(alerts.count(), 2);
    QCOMPARE(m_settings->value(QStringLiteral("memorySyncEnabled")), QJsonValue(false));
    QVERIFY(!m_bridge->memorySyncService());
}

void TestMenuBarController::loginItemShowsTheRealState()
{
    m_controller->toggleLoginItem();
    QVERIFY(LoginItem::isRegistered());
    QVERIFY(find(QStringLiteral("Start at Login"))->checked);
    m_controller->toggleLoginItem();
    QVERIFY(!LoginItem::isRegistered());
    QVERIFY(!find(QStringLiteral("Start at Login"))->checked);

    // An autostart folder that cannot be written: the failure shows as "off", not as success.
    const QString autostart = QFileInfo(LoginItem::entryPath()).absolutePath();
    QDir(autostart).removeRecursively();
    QFile blocker(autostart);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m_controller->toggleLoginItem();
    QVERIFY(!m_settings->boolValue(QStringLiteral("startAtLogin")));
    QVERIFY(!find(QStringLiteral("Start at Login"))->checked);
    QFile::remove(autostart);
}

void TestMenuBarController::oneSettingsWindowAtATime()
{
    m_controller->showAbout();
    QPointer<QWidget> about = m_controller->settingsWindow();
    QVERIFY(about);
    QCOMPARE(about->windowTitle(), QStringLiteral("About Olvara Bridge"));
    QCOMPARE(about->size(), QSize(360, 240));
    // Centred on its screen, give or take the window frame.
    QVERIFY((about->geometry().center() - about->screen()->availableGeometry().center()).manhattanLength() <=
            8);
    m_controller->showAgentBackendSettings();
    QVERIFY(!about || !about->isVisible());
    QCOMPARE(m_controller->settingsWindow()->windowTitle(), QStringLiteral("Agent Backends"));
    QCOMPARE(m_controller->settingsWindow()->size(), QSize(500, 400));
}

void TestMenuBarController::setupWindowIsTrackedApart()
{
    m_controller->showAbout();
    QPointer<QWidget> about = m_controller->settingsWindow();
    m_controller->showSetupWizard();
    QPointer<QWidget> first = m_controller->setupWindow();
    QVERIFY(first);
    QCOMPARE(first->windowTitle(), QStringLiteral("Olvara Bridge Setup"));
    QCOMPARE(first->size(), QSize(520, 560));
    QVERIFY(first->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!(first->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY((first->geometry().center() - first->screen()->availableGeometry().center()).manhattanLength() <=
            8);
    QVERIFY(about && about->isVisible());

    // A second wizard is tracked instead of the first; finishing closes the tracked one only.
    m_controller->showSetupWizard();
    QPointer<QWidget> second = m_controller->setupWindow();
    QVERIFY(second != first);
    m_controller->setupWizardDidComplete();
    QVERIFY(!m_controller->setupWindow());
    QVERIFY(!second || !second->isVisible());
    QVERIFY(first && first->isVisible());
    QVERIFY(about && about->isVisible());
    // The untracked first window goes once the person closes it.
    first->close();
    QTRY_VERIFY(!first);
}

void TestMenuBarController::windowsOpenedOverTheWizardStandAboveIt_data()
{
    QTest::addColumn<QString>("wizardGoes");
    QTest::newRow("finished") << "finished";
    QTest::newRow("closed with its close box") << "closed";
}

// The wizard floats above other programs' windows: a window or alert the app opens while it is up is
// its transient, which window managers keep above it (else it would open hidden beneath it and take
// the keyboard). Without the wizard, windows stand alone; once the wizard goes, those made its
// transients stand alone again as they were made (an ordinary window, in the taskbar and not above
// other programs), in the same place and with the same content.
void TestMenuBarController::windowsOpenedOverTheWizardStandAboveIt()
{
    QFETCH(QString, wizardGoes);
    m_controller->showAbout();
    QCOMPARE(m_controller->settingsWindow()->windowHandle()->transientParent(), nullptr);
    m_controller->showSetupWizard();
    QWidget *wizard = m_controller->setupWindow();
    QVERIFY(QTest::qWaitForWindowExposed(wizard));
    m_controller->showAccountSettings();
    QPointer<QWidget> settings = m_controller->settingsWindow();
    QCOMPARE(settings->windowHandle()->transientParent(), wizard->windowHandle());
    QCOMPARE(settings->windowType(), Qt::Dialog);
    QVERIFY(settings->windowFlags() & Qt::WindowCloseButtonHint);
    QSignalSpy alerts(m_controller, &MenuBarController::alertShown);
    m_controller->toggleMemorySync();
    QCOMPARE(alerts.count(), 1);
    QPointer<QMessageBox> alert = alerts.at(0).at(0).value<QMessageBox *>();
    QCOMPARE(alert->windowHandle()->transientParent(), wizard->windowHandle());
    QVERIFY(QTest::qWaitForWindowExposed(settings));
    const QPoint at = settings->pos();
    const QString text = alert->text();

    if (wizardGoes == QLatin1String("finished"))
        m_controller->setupWizardDidComplete();
    else
        wizard->close();
    QTRY_COMPARE(settings->windowType(), Qt::Window);
    QVERIFY(!(settings->windowFlags() & Qt::WindowStaysOnTopHint));
    QVERIFY(settings->windowFlags() & Qt::WindowCloseButtonHint);
    QTRY_VERIFY(settings->isVisible());
    QCOMPARE(settings->windowHandle()->transientParent(), nullptr);
    QCOMPARE(settings->pos(), at);
    QCOMPARE(settings->windowTitle(), QStringLiteral("Bridge & Account Settings"));
    QVERIFY(alert);
    QTRY_VERIFY(alert->isVisible());
    QCOMPARE(alert->windowHandle()->transientParent(), nullptr);
    QCOMPARE(alert->windowType(), Qt::Dialog);
    QCOMPARE(alert->text(), text);
    // Still the same alert: its button answers as before.
    answer(alert, QStringLiteral("Cancel"));
    QVERIFY(!m_settings->boolValue(QStringLiteral("memorySyncEnabled")));
}

void TestMenuBarController::settingsWindowsShowTheFocus_data()
{
    QTest::addColumn<QString>("menuItem");
    for (const char *item : {"Show QR Code…", "Agent Backends…", "Inbound MCP…", "Relay Account…",
                             "Mobile Model…", "About Olvara Bridge"})
        QTest::newRow(item) << QString::fromUtf8(item);
}

// Each control a settings window takes Tab to shows the focus in a ring that stands out at 3:1 or
// more from what surrounds it.
void TestMenuBarController::settingsWindowsShowTheFocus()
{
    QFETCH(QString, menuItem);
    const MenuItemModel *entry = find(menuItem);
    QVERIFY(entry && entry->action);
    entry->action();
    QWidget *window = m_controller->settingsWindow();
    QVERIFY(window);
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
    QWidget *first = window->focusWidget();
    if (!first)
        QSKIP("nothing in this window takes the focus");
    QList<QWidget *> stops{first};
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
        if (window->focusWidget() == first)
            break;
        stops.append(window->focusWidget());
    }
    for (QWidget *stop : stops) {
        QWidget *other = stops.size() < 2 ? nullptr : stop == first ? stops.last() : first;
        QVERIFY2(FocusRing::plain(stop, other),
                 qPrintable(QStringLiteral("%1 %2 \"%3\"")
                                .arg(QString::fromLatin1(stop->metaObject()->className()), stop->objectName(),
                                     stop->property("text").toString())));
    }
}

// The tray keeps the menu it was given: every change lands in that one menu, open or not, and each
// entry runs what it shows after entries came or went.
void TestMenuBarController::menuIsUpdatedInPlace()
{
    QPointer<QMenu> menu = m_controller->menu();
    menu->popup(QPoint(0, 0));
    QVERIFY(menu->isVisible());
    const auto action = [&menu](const QString &text) -> QAction * {
        const auto actions = menu->actions();
        for (QAction *a : actions) {
            if (a->text() == text)
                return a;
        }
        return nullptr;
    };
    QVERIFY(!action(QStringLiteral("Kiosk Mode"))->isChecked());

    m_settings->setValue(QStringLiteral("kioskModeEnabled"), true); // a check mark: in place
    m_controller->buildMenu();
    QCOMPARE(m_controller->menu(), menu.data());
    QVERIFY(action(QStringLiteral("Kiosk Mode"))->isChecked());

    m_settings->setValue(QStringLiteral("accountEmail"), QStringLiteral("a@b.c")); // an entry comes
    m_controller->buildMenu();
    QCoreApplication::processEvents();
    QCOMPARE(m_controller->menu(), menu.data());
    QVERIFY(menu->isVisible());
    QVERIFY(action(QStringLiteral("Account: a@b.c")));
    QCOMPARE(menu->actions().size(), m_controller->menuModel().size());

    // Every entry after the new one runs its own command.
    menu->hide();
    action(QStringLiteral("About Olvara Bridge"))->trigger();
    QTRY_VERIFY(m_controller->settingsWindow());
    QCOMPARE(m_controller->settingsWindow()->windowTitle(), QStringLiteral("About Olvara Bridge"));
    action(QStringLiteral("Kiosk Mode"))->trigger();
    QTRY_VERIFY(!m_settings->boolValue(QStringLiteral("kioskModeEnabled"), true));
    QCOMPARE(m_controller->menu(), menu.data());
}

// Idle wake-ups: a state signal that changes nothing on screen rebuilds nothing.
void TestMenuBarController::onlyVisibleChangesRebuild()
{
    QCoreApplication::processEvents(); // the first delivery after construction
    QSignalSpy rebuilt(m_controller, &MenuBarController::menuRebuilt);
    QPointer<QMenu> before = m_controller->menu();

    Q_EMIT m_bridge->openClawReachableChanged(m_bridge->openClawReachable());
    Q_EMIT m_bridge->connectionStateChanged(m_bridge->connectionState());
    QCoreApplication::processEvents();
    QCOMPARE(rebuilt.count(), 0);
    QCOMPARE(m_controller->menu(), before.data());

    const auto enableChecked = [this] {
        const auto actions = m_controller->menu()->actions();
        for (const QAction *a : actions) {
            if (a->text() == QLatin1String("Enable Bridge"))
                return a->isChecked();
        }
        return false;
    };
    m_bridge->setEnabled(true);
    QTRY_VERIFY(enableChecked());
    QVERIFY(rebuilt.count() >= 1);
    m_bridge->setEnabled(false);
    QTRY_VERIFY(!enableChecked());
    QCOMPARE(m_controller->currentIconState(), StatusIconState::Disabled);
}

// The shortcuts the menu shows run their entry once, from whichever of the app's windows is active
// (a settings window, an alert) and from the open menu, which holds the keyboard while it is open.
void TestMenuBarController::menuShortcutsWorkInEveryWindow()
{
    QMenu *menu = m_controller->menu();
    const auto entry = [menu] {
        const auto actions = menu->actions();
        for (QAction *a : actions) {
            if (a->text() == QStringLiteral("Agent Backends…"))
                return a;
        }
        return static_cast<QAction *>(nullptr);
    };
    QAction *backends = entry();
    QVERIFY(backends);
    QCOMPARE(backends->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QSignalSpy runs(backends, &QAction::triggered);
    const auto typeIn = [](QWidget *window) {
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QCoreApplication::processEvents();
    };

    m_controller->showAbout();
    QWidget *about = m_controller->settingsWindow();
    QVERIFY(QTest::qWaitForWindowActive(about));
    typeIn(about);
    QCOMPARE(runs.count(), 1);
    QTRY_COMPARE(m_controller->settingsWindow()->windowTitle(), QStringLiteral("Agent Backends"));

    QSignalSpy alerts(m_controller, &MenuBarController::alertShown);
    m_controller->toggleMemorySync();
    auto *alert = alerts.at(0).at(0).value<QMessageBox *>();
    QVERIFY(QTest::qWaitForWindowActive(alert));
    typeIn(alert);
    QCOMPARE(runs.count(), 2);
    answer(alert, QStringLiteral("Cancel"));

    menu->popup(QPoint(0, 0));
    QVERIFY(menu->isVisible());
    typeIn(menu);
    QCOMPARE(runs.count(), 3);
    QVERIFY(!menu->isVisible());

    // A menu rebuilt with entries coming and going keeps exactly one way in per shortcut.
    m_settings->setValue(QStringLiteral("accountEmail"), QStringLiteral("a@b.c"));
    m_controller->buildMenu();
    QWidget *window = m_controller->settingsWindow();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QSignalSpy again(entry(), &QAction::triggered);
    typeIn(window);
    QCOMPARE(again.count(), 1);
}

// A StatusNotifier watcher without its host shows no icon (Qt would pick a tray that is not there and
// keep that choice); the host registering brings the icon, drawn for the current state, with the
// one menu.
void TestMenuBarController::trayIconAppearsWithTheTrayHost()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        QSKIP("needs a session bus (scripts/with-keyring)");
    delete m_controller;
    m_controller = nullptr;
    // The panel is another client of the bus.
    StatusNotifierTray tray(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel")));
    QVERIFY(tray.start(false));
    m_controller = new MenuBarController(m_bridge, m_services->account, m_services->inbound);
    QTRY_VERIFY_WITH_TIMEOUT(tray.hostFlagReads() > 0, 30000);
    QCoreApplication::processEvents();
    QVERIFY(!m_controller->statusItem());

    tray.registerHost();
    QTRY_VERIFY_WITH_TIMEOUT(m_controller->statusItem(), 30000);
    QSystemTrayIcon *icon = m_controller->statusItem();
    QCOMPARE(icon->toolTip(), StatusIconManager::tooltip(StatusIconState::Disabled));
    QMenu *menu = m_controller->menu();
    QCOMPARE(icon->contextMenu(), menu);

    // A redraw only when the state shown changes; the menu stays the same object.
    const qint64 drawn = icon->icon().cacheKey();
    Q_EMIT m_bridge->isEnabledChanged(false);
    QCoreApplication::processEvents();
    QCOMPARE(icon->icon().cacheKey(), drawn);
    m_bridge->setEnabled(true);
    QTRY_VERIFY(icon->toolTip() != StatusIconManager::tooltip(StatusIconState::Disabled));
    QVERIFY(icon->icon().cacheKey() != drawn);
    m_bridge->setEnabled(false);
    QTRY_COMPARE(icon->toolTip(), StatusIconManager::tooltip(StatusIconState::Disabled));
    QCOMPARE(m_controller->menu(), menu);
    QCOMPARE(icon->contextMenu(), menu);
}

// While agents wait for an answer to a permission prompt (one that may stand unseen behind a
// full-screen program), the icon carries a mark, the tooltip counts them and the menu brings their
// prompts forward; all of it goes once none waits.
void TestMenuBarController::waitingPromptsShowOnTheTray()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        QSKIP("needs a session bus (scripts/with-keyring)");
    delete m_controller;
    m_controller = nullptr;
    StatusNotifierTray tray(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel")));
    QVERIFY(tray.start(true));
    m_controller = new MenuBarController(m_bridge, m_services->account, m_services->inbound);
    QTRY_VERIFY_WITH_TIMEOUT(m_controller->statusItem(), 30000);
    QSystemTrayIcon *icon = m_controller->statusItem();
    const QString idle = StatusIconManager::tooltip(m_controller->currentIconState());
    QCOMPARE(icon->toolTip(), idle);
    const QStringList before = titles();

    PermissionPromptDialog prompts;
    const auto agent = [](int i) {
        return AgentIdentity{QString::number(i), QStringLiteral("Agent %1").arg(i), QStringLiteral("1.0")};
    };
    prompts.ask(agent(1), QStringLiteral("olvara.speak"), [](PermissionPrompter::Answer) {});
    QTRY_COMPARE(icon->toolTip(), idle + QStringLiteral("\n1 agent waits for permission"));
    const qint64 marked = icon->icon().cacheKey();
    QVERIFY(find(QStringLiteral("Show the Waiting Permission Prompt…")));
    prompts.ask(agent(2), QStringLiteral("olvara.speak"), [](PermissionPrompter::Answer) {});
    QTRY_COMPARE(icon->toolTip(), idle + QStringLiteral("\n2 agents wait for permission"));
    QVERIFY(icon->icon().cacheKey() != marked);
    const MenuItemModel *show = find(QStringLiteral("Show the 2 Waiting Permission Prompts…"));
    QVERIFY(show && show->enabled);

    // Chosen from the menu: a minimised prompt comes back, the newest gets the keyboard.
    QMessageBox *oldest = prompts.openPrompts().first();
    QMessageBox *newest = prompts.openPrompts().last();
    QVERIFY(QTest::qWaitForWindowExposed(newest));
    oldest->showMinimized();
    QTRY_VERIFY(oldest->isMinimized());
    show->action();
    QTRY_VERIFY(!oldest->isMinimized());
    QTRY_VERIFY(newest->isActiveWindow());

    prompts.dismissAll();
    QTRY_COMPARE(icon->toolTip(), idle);
    QCOMPARE(titles(), before);
}

// An XEmbed-only tray (no StatusNotifier watcher on the bus) gets the icon too: one that is there at
// start, and one that starts later and announces itself.
void TestMenuBarController::iconOnAnXEmbedTray_data()
{
    QTest::addColumn<bool>("trayFirst");
    QTest::newRow("tray before the bridge") << true;
    QTest::newRow("tray after the bridge") << false;
}

void TestMenuBarController::iconOnAnXEmbedTray()
{
    QFETCH(bool, trayFirst);
    XvfbDisplay display;
    if (display.name().isEmpty())
        QSKIP("needs Xvfb");
    const QByteArray oldDisplay = qgetenv("DISPLAY");
    qputenv("DISPLAY", display.name().toLocal8Bit());
    auto restore = qScopeGuard([&oldDisplay] {
        if (oldDisplay.isEmpty())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", oldDisplay);
    });
    delete m_controller;
    m_controller = nullptr;

    XEmbedTrayOwner tray(display.name());
    if (trayFirst)
        QVERIFY(tray.claim());
    m_controller = new MenuBarController(m_bridge, m_services->account, m_services->inbound);
    if (!trayFirst) {
        QCoreApplication::processEvents();
        QVERIFY(!m_controller->statusItem());
        QVERIFY(tray.claim());
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_controller->statusItem(), 30000);
    QCOMPARE(m_controller->statusItem()->contextMenu(), m_controller->menu());
}

QTEST_MAIN(TestMenuBarController)
#include "tst_menubarcontroller.moc"
