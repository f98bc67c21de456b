#include "menubar/MenuBarController.h"

#include "bridge/BridgeManager.h"
#include "core/RelayHost.h"
#include "detection/FrameworkDetector.h"
#include "detection/ProviderDetectionService.h"
#include "menubar/AboutView.h"
#include "menubar/AccountSettingsView.h"
#include "menubar/AgentBackendSettingsView.h"
#include "menubar/InboundMCPSettingsView.h"
#include "menubar/MenuAccess.h"
#include "menubar/ModelSelectionView.h"
#include "menubar/PermissionPromptDialog.h"
#include "menubar/QRCodeWindowView.h"
#include "openclaw/MemorySyncService.h"
#include "openclaw/OpenClawClient.h"
#include "platform/Logging.h"
#include "platform/LoginItem.h"
#include "platform/Settings.h"
#include "platform/TrayWatch.h"
#include "widgets/ScreenFit.h"
#include "widgets/ViewStyle.h"
#include "widgets/WindowStacking.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>

namespace {

MenuItemModel item(const QString &title, std::function<void()> action = {})
{
    MenuItemModel m;
    m.title = title;
    m.enabled = bool(action);
    m.action = std::move(action);
    return m;
}

MenuItemModel checkItem(const QString &title, bool checked, std::function<void()> action)
{
    MenuItemModel m = item(title, std::move(action));
    m.checkable = true;
    m.checked = checked;
    return m;
}

// Windows open in the middle of the screen they are on.
void centre(QWidget *window)
{
    if (const QScreen *screen = window->screen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}

} // namespace

MenuBarController::MenuBarController(BridgeManager *bridgeManager, AccountSession &accountSession,
                                     InboundSwitch &inboundSwitch, SetupWindowFactory makeSetupWindow,
                                     QObject *parent)
    : QObject(parent), m_bridgeManager(bridgeManager), m_accountSession(accountSession),
      m_inboundSwitch(inboundSwitch), m_makeSetupWindow(std::move(makeSetupWindow)),
      m_statusIconManager(nullptr), m_menuAccess(new MenuAccess(this))
{
    qRegisterMetaType<QMessageBox *>();
    watchForTray();
    setupBindings();
    m_waiting = WaitingPrompts::shared().count();
    QObject::connect(&WaitingPrompts::shared(), &WaitingPrompts::countChanged, this,
                     &MenuBarController::promptsWaiting);
    buildMenu();
}

// A prompt waits unseen behind a full-screen program or on another workspace: the tray says so.
void MenuBarController::promptsWaiting(int count)
{
    if (count == m_waiting)
        return;
    m_waiting = count;
    m_statusIconManager.update(m_iconState, m_waiting);
    buildMenu();
}

MenuBarController::~MenuBarController()
{
    delete m_menu;
}

// The icon is made only once a tray can show it: Qt picks how to show an icon when it is created and
// keeps that choice, so an icon made before the tray would stay unseen.
void MenuBarController::watchForTray()
{
    m_trayWatch = new TrayWatch(QString(), this);
    QObject::connect(m_trayWatch, &TrayWatch::trayAvailable, this, &MenuBarController::showTrayIcon);
    QObject::connect(m_trayWatch, &TrayWatch::noTrayYet, this, [] {
        qCInfo(lcMenuBar,
               "No system tray available; the bridge runs on and shows its icon once a tray appears");
    });
}

void MenuBarController::showTrayIcon(TrayWatch::Kind kind)
{
    // Made once. A tray that comes back finds the icon by itself: Qt's XEmbed icon docks with each
    // tray that announces itself, its StatusNotifier item registers with each watcher that appears
    // (followed, as a watcher may miss that). Hiding and showing the icon instead would register a
    // second item from a second bus connection, while the first one stays.
    if (m_statusItem)
        return;
    m_statusItem = new QSystemTrayIcon(this);
    m_statusIconManager = StatusIconManager(m_statusItem);
    m_statusIconManager.update(m_iconState, m_waiting);
    // The one menu for the icon's life: trays that follow the exported menu only hear of changes
    // made to the menu they were given.
    m_statusItem->setContextMenu(m_menu);
    // A primary click opens the same menu.
    m_menuAccess->followClicks(m_statusItem);
    m_statusItem->show();
    // Again once shown: only then does its StatusNotifier item exist, whose status it also sets.
    m_statusIconManager.update(m_iconState, m_waiting);
    if (kind == TrayWatch::Kind::StatusNotifier)
        m_trayWatch->followItem(StatusIconManager::itemConnection(m_statusItem));
}

void MenuBarController::setupBindings()
{
    // Any of the three values changing delivers all three, always later on the main queue; a burst
    // of changes collapses into one update.
    auto queue = [this] {
        if (m_stateUpdateQueued)
            return;
        m_stateUpdateQueued = true;
        QMetaObject::invokeMethod(this, &MenuBarController::stateDidChange, Qt::QueuedConnection);
    };
    QObject::connect(m_bridgeManager, &BridgeManager::connectionStateChanged, this, queue);
    QObject::connect(m_bridgeManager, &BridgeManager::openClawReachableChanged, this, queue);
    QObject::connect(m_bridgeManager, &BridgeManager::isEnabledChanged, this, queue);
    queue();
}

void MenuBarController::stateDidChange()
{
    m_stateUpdateQueued = false;
    updateStatusIcon(m_bridgeManager->connectionState(), m_bridgeManager->openClawReachable(),
                     m_bridgeManager->isEnabled());
    buildMenu();
}

StatusIconState MenuBarController::iconState(const BridgeConnectionState &connectionState,
                                             bool openClawReachable, bool isEnabled)
{
    if (!isEnabled)
        return StatusIconState::Disabled;
    switch (connectionState.kind) {
    case BridgeConnectionState::Connecting:
        return StatusIconState::PartiallyConnected;
    case BridgeConnectionState::Connected:
        return openClawReachable ? StatusIconState::Connected : StatusIconState::PartiallyConnected;
    case BridgeConnectionState::Disconnected:
    case BridgeConnectionState::Error:
        break;
    }
    return StatusIconState::Disconnected;
}

void MenuBarController::updateStatusIcon(const BridgeConnectionState &connectionState, bool openClawReachable,
                                         bool isEnabled)
{
    const StatusIconState state = iconState(connectionState, openClawReachable, isEnabled);
    if (state == m_iconState)
        return; // the icon already shows it
    m_iconState = state;
    m_statusIconManager.update(m_iconState, m_waiting);
}

QString MenuBarController::menuTitle(const BridgeConnectionState &state)
{
    const QString host = RelayHost::configuredHost();
    switch (state.kind) {
    case BridgeConnectionState::Disconnected:
        return QStringLiteral("○ Disconnected from relay");
    case BridgeConnectionState::Connecting:
        return QStringLiteral("◐ Connecting to %1…").arg(host);
    case BridgeConnectionState::Connected:
        return QStringLiteral("● Connected to %1").arg(host);
    case BridgeConnectionState::Error:
        break;
    }
    return QStringLiteral("✕ Error: ") + state.message;
}

QList<MenuItemModel> MenuBarController::menuModel() const
{
    auto &settings = Settings::shared();
    auto *self = const_cast<MenuBarController *>(this);
    QList<MenuItemModel> menu;

    MenuItemModel title = item(QStringLiteral("Olvara Bridge"));
    title.bold = true;
    menu << title << MenuItemModel::makeSeparator();

    if (m_waiting > 0) {
        menu << item(m_waiting == 1
                         ? QStringLiteral("Show the Waiting Permission Prompt…")
                         : QStringLiteral("Show the %1 Waiting Permission Prompts…").arg(m_waiting),
                     [] { WaitingPrompts::shared().bringForward(); });
        menu << MenuItemModel::makeSeparator();
    }

    menu << item(menuTitle(m_bridgeManager->connectionState()));
    if (m_bridgeManager->connectionState() == BridgeConnectionState::tokenRefused())
        menu << item(QStringLiteral("Pair Again in the Setup Wizard…"), [self] { self->runSetupWizard(); });
    // A password in the endpoint stays off the screen.
    const QString endpoint = m_bridgeManager->openClawClient()->endpointURL().toString(QUrl::RemovePassword);
    menu << item(m_bridgeManager->openClawReachable()
                     ? QStringLiteral("● OpenClaw: %1 (online)").arg(endpoint)
                     : QStringLiteral("○ OpenClaw: %1 (offline)").arg(endpoint));
    menu << MenuItemModel::makeSeparator();

    menu << item(QStringLiteral("Bridge: ") + settings.bridgeName());
    const QString email = settings.accountEmail();
    if (!email.isEmpty())
        menu << item(QStringLiteral("Account: ") + email);
    menu << MenuItemModel::makeSeparator();

    menu << checkItem(QStringLiteral("Enable Bridge"), m_bridgeManager->isEnabled(),
                      [self] { self->toggleEnabled(); });
    menu << MenuItemModel::makeSeparator();
    menu << item(QStringLiteral("Show QR Code…"), [self] { self->showQRCode(); });
    menu << MenuItemModel::makeSeparator();

    MenuItemModel backends =
        item(QStringLiteral("Agent Backends…"), [self] { self->showAgentBackendSettings(); });
    backends.shortcut = QKeySequence(Qt::CTRL | Qt::Key_Comma);
    menu << backends;
    menu << item(QStringLiteral("Inbound MCP…"), [self] { self->showInboundMCPSettings(); });
    menu << item(QStringLiteral("Relay Account…"), [self] { self->showAccountSettings(); });
    menu << item(QStringLiteral("Mobile Model…"), [self] { self->showMobileModel(); });
    menu << checkItem(QStringLiteral("Memory Sync"), settings.memorySyncEnabled(),
                      [self] { self->toggleMemorySync(); });
    menu << checkItem(QStringLiteral("Kiosk Mode"), settings.kioskModeEnabled(),
                      [self] { self->toggleKioskMode(); });
    menu << item(QStringLiteral("Run Setup Wizard…"), [self] { self->runSetupWizard(); });
    menu << item(QStringLiteral("Re-run Detection…"), [self] { self->showFrameworkDetection(); });
    menu << MenuItemModel::makeSeparator();
    menu << checkItem(QStringLiteral("Start at Login"), settings.startAtLogin(),
                      [self] { self->toggleLoginItem(); });
    menu << item(QStringLiteral("About Olvara Bridge"), [self] { self->showAbout(); });
    menu << MenuItemModel::makeSeparator();
    MenuItemModel quit = item(QStringLiteral("Quit Olvara Bridge"), [self] { self->quitApp(); });
    quit.shortcut = QKeySequence(Qt::CTRL | Qt::Key_Q);
    menu << quit;
    return menu;
}

// What a person sees of one entry; two menus with the same list look the same.
static QString shownText(const MenuItemModel &entry)
{
    if (entry.separator)
        return QStringLiteral("-");
    return QStringLiteral("%1|%2%3%4%5|%6")
        .arg(entry.title)
        .arg(int(entry.enabled))
        .arg(int(entry.checkable))
        .arg(int(entry.checked))
        .arg(int(entry.bold))
        .arg(entry.shortcut.toString());
}

// Whether two entries sit in the same place of the menu's structure: an entry that keeps its kind is
// updated in place, so only entries coming or going refill the menu.
static QString shape(const MenuItemModel &entry)
{
    return entry.separator ? QStringLiteral("-") : QStringLiteral("a");
}

void MenuBarController::buildMenu()
{
    const auto model = menuModel();
    QStringList shown;
    QStringList shapes;
    for (const auto &entry : model) {
        shown << shownText(entry);
        shapes << shape(entry);
    }
    if (m_menu && shown == m_builtMenu)
        return;
    m_builtMenu = shown;

    if (!m_menu) {
        m_menu = new QMenu;
        m_menuAccess->setMenu(m_menu);
    }
    if (shapes != m_builtShape) {
        m_builtShape = shapes;
        m_menu->clear();
        for (qsizetype i = 0; i < model.size(); ++i) {
            if (model.at(i).separator) {
                m_menu->addSeparator();
                continue;
            }
            QAction *action = m_menu->addAction(QString());
            // Queued, so that a command never changes the menu while it is still delivering the click;
            // looked up at click time, so that the entry runs what it shows now.
            QObject::connect(action, &QAction::triggered, this, [this, i] {
                QMetaObject::invokeMethod(
                    this,
                    [this, i] {
                        if (auto run = m_commands.value(i))
                            run();
                    },
                    Qt::QueuedConnection);
            });
        }
    }
    m_commands.clear();
    const auto actions = m_menu->actions();
    for (qsizetype i = 0; i < model.size(); ++i) {
        const MenuItemModel &entry = model.at(i);
        m_commands << entry.action;
        if (entry.separator)
            continue;
        QAction *action = actions.at(i);
        // An "&" in a name or an address is a character, not a mnemonic.
        action->setText(QString(entry.title).replace(QLatin1Char('&'), QLatin1String("&&")));
        action->setEnabled(entry.enabled);
        action->setCheckable(entry.checkable);
        action->setChecked(entry.checked);
        QFont font = action->font();
        font.setBold(entry.bold);
        if (entry.bold)
            font.setPointSize(13);
        action->setFont(font);
        action->setShortcut(entry.shortcut);
    }
    QList<QKeySequence> shortcuts;
    for (const MenuItemModel &entry : model)
        shortcuts << entry.shortcut;
    m_menuAccess->setShortcuts(shortcuts);
    Q_EMIT menuRebuilt();
}

QMessageBox *MenuBarController::openAlert(const QString &message, const QString &informativeText,
                                          const QStringList &buttons, std::function<void(int)> onButton)
{
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Olvara Bridge"), message);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(informativeText);
    // Both texts plain: some carry what was read from elsewhere (the detected frameworks' files).
    for (QLabel *label : box->findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
    QList<QPushButton *> pushButtons;
    for (int i = 0; i < buttons.size(); ++i)
        pushButtons << box->addButton(buttons.at(i),
                                      i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    box->setDefaultButton(pushButtons.value(0));
    ViewStyle::showFocus(box);
    WindowStacking::keepAboveFloating(box);
    QPointer<MenuBarController> self(this);
    // open(): no nested event loop; the answer arrives as a signal. finished() also comes when the
    // alert is closed without a button (close box), which counts as no button (-1).
    QObject::connect(box, &QDialog::finished, box, [self, box, pushButtons, onButton] {
        if (!self)
            return;
        onButton(int(pushButtons.indexOf(static_cast<QPushButton *>(box->clickedButton()))));
    });
    box->open();
    Q_EMIT alertShown(box);
    return box;
}

void MenuBarController::toggleEnabled()
{
    m_bridgeManager->setEnabled(!m_bridgeManager->isEnabled());
}

void MenuBarController::showWindow(const QString &title, QWidget *rootView, int width, int height)
{
    if (m_settingsWindow) {
        m_settingsWindow->close();
        m_settingsWindow->deleteLater();
    }
    rootView->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    rootView->setWindowTitle(title);
    ViewStyle::showFocus(rootView);
    ScreenFit::setFixedSize(rootView, QSize(width, height));
    centre(rootView);
    WindowStacking::keepAboveFloating(rootView);
    rootView->show();
    rootView->raise();
    rootView->activateWindow();
    m_settingsWindow = rootView;
}

void MenuBarController::showQRCode()
{
    showWindow(QStringLiteral("Olvara Bridge QR Code"),
               new QRCodeWindowView(m_bridgeManager, m_accountSession), 320, 380);
}

void MenuBarController::showAgentBackendSettings()
{
    showWindow(QStringLiteral("Agent Backends"), new AgentBackendSettingsView, 500, 400);
}

void MenuBarController::showInboundMCPSettings()
{
    showWindow(QStringLiteral("Inbound MCP"), new InboundMCPSettingsView(m_inboundSwitch), 450, 350);
}

void MenuBarController::showAccountSettings()
{
    showWindow(QStringLiteral("Bridge & Account Settings"),
               new AccountSettingsView(m_accountSession, m_bridgeManager), 400, 380);
}

void MenuBarController::showMobileModel()
{
    // A fresh detection service for every opening: each opening detects anew.
    showWindow(QStringLiteral("Mobile Model"), new ModelSelectionView(new ProviderDetectionService), 500,
               520);
}

void MenuBarController::toggleMemorySync()
{
    auto &settings = Settings::shared();
    if (settings.memorySyncEnabled()) {
        settings.setMemorySyncEnabled(false);
        m_bridgeManager->stopMemorySync();
        buildMenu();
        return;
    }
    openAlert(QStringLiteral("Enable Memory Sync?"),
              QStringLiteral(
                  "Memory Sync periodically asks your OpenClaw agent what it knows about you and syncs those "
                  "facts to your Olvara companions.\n\nThis uses your OpenClaw API key to make periodic LLM "
                  "calls. Cost is typically a few cents per day during active use, and near-zero when "
                  "idle.\n\nYou can disable this at any time from the system tray."),
              {QStringLiteral("Enable"), QStringLiteral("Cancel")}, [this](int button) {
                  if (button != 0)
                      return;
                  Settings::shared().setMemorySyncEnabled(true);
                  m_bridgeManager->startMemorySyncIfEnabled();
                  buildMenu();
              });
}

void MenuBarController::toggleKioskMode()
{
    auto &settings = Settings::shared();
    const bool old = settings.kioskModeEnabled();
    if (!old && !settings.hasSeenKioskModeNudge()) {
        openAlert(QStringLiteral("Kiosk Mode is On"),
                  QStringLiteral(
                      "Kiosk mode works best with an agent configured for public use. For the best "
                      "experience:\n\n• Point Kiosk mode at an agent that has a knowledge base attached "
                      "(menu, catalog, product info, policies, etc.) so the avatar can actually help your "
                      "customers.\n• The avatar will greet customers briefly and won't try to learn about "
                      "them — by design.\n• Each customer session is independent. Nothing carries over "
                      "between visitors.\n\nNeed help setting up a kiosk agent? See the Olvara "
                      "documentation."),
                  {QStringLiteral("Got it")}, [](int) { Settings::shared().setHasSeenKioskModeNudge(true); });
    }
    settings.setKioskModeEnabled(!old);
    buildMenu();
}

void MenuBarController::runSetupWizard()
{
    showSetupWizard();
}

void MenuBarController::showFrameworkDetection()
{
    auto *detector = new FrameworkDetector(this);
    QPointer<MenuBarController> self(this);
    detector->detect([self, detector] {
        if (!self)
            return;
        self->openAlert(QStringLiteral("Framework Detection Results"), detector->dumpResults(),
                        {QStringLiteral("OK")}, [](int) {});
        detector->deleteLater();
    });
}

void MenuBarController::toggleLoginItem()
{
    auto &settings = Settings::shared();
    const bool old = settings.startAtLogin();
    settings.setStartAtLogin(!old);
    const bool ok = old ? LoginItem::unregisterItem() : LoginItem::registerItem();
    if (!ok) {
        qCWarning(lcMenuBar, "Login item toggle failed: %s",
                  old ? "the autostart entry could not be removed"
                      : "the autostart entry could not be written");
        // The check mark shows what is really registered, not what was asked for.
        settings.setStartAtLogin(LoginItem::isRegistered());
    }
    buildMenu();
}

void MenuBarController::showAbout()
{
    showWindow(QStringLiteral("About Olvara Bridge"), new AboutView, 360, 240);
}

void MenuBarController::quitApp()
{
    QCoreApplication::quit();
}

void MenuBarController::showSetupWizard()
{
    if (!m_makeSetupWindow)
        return;
    QPointer<MenuBarController> self(this);
    QDialog *wizard = m_makeSetupWindow(m_bridgeManager, [self] {
        if (self)
            self->setupWizardDidComplete();
    });
    wizard->setWindowTitle(QStringLiteral("Olvara Bridge Setup"));
    // Titled and closable only, and above other programs' windows.
    wizard->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    WindowStacking::setFloating(wizard);
    ScreenFit::setFixedSize(wizard, QSize(520, 560));
    centre(wizard);
    wizard->show();
    wizard->raise();
    wizard->activateWindow();
    // The window it replaces is no longer tracked: it goes once it is (or already was) closed.
    if (QWidget *previous = m_setupWindow) {
        if (previous->isVisible())
            QObject::connect(static_cast<QDialog *>(previous), &QDialog::finished, previous,
                             &QObject::deleteLater);
        else
            previous->deleteLater();
    }
    m_setupWindow = wizard;
}

void MenuBarController::setupWizardDidComplete()
{
    if (m_setupWindow) {
        m_setupWindow->close();
        m_setupWindow->deleteLater();
    }
    m_setupWindow = nullptr;
    if (!m_bridgeManager->connectionState().isConnected()) {
        m_bridgeManager->stop();
        m_bridgeManager->loadOpenClawConfiguration();
        m_bridgeManager->start();
    }
    buildMenu();
}
