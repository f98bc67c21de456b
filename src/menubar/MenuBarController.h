#pragma once

// The tray icon and its menu: keeps both in step with the bridge, carries out the menu's commands
// and opens the settings windows (one at a time) and the setup wizard, which main.cpp hands in.

#include "bridge/BridgeConnectionState.h"
#include "menubar/StatusIconManager.h"
#include "platform/TrayWatch.h"

#include <QKeySequence>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class BridgeManager;
class MenuAccess;

class QMessageBox;
class QSystemTrayIcon;

// One entry of the tray menu, readable without a tray.
struct MenuItemModel
{
    QString title;
    bool separator = false;
    bool enabled = false;
    bool checkable = false;
    bool checked = false;
    bool bold = false;
    QKeySequence shortcut;
    std::function<void()> action;

    static MenuItemModel makeSeparator()
    {
        MenuItemModel m;
        m.separator = true;
        return m;
    }
};

class AccountSession;
class InboundSwitch;
class QDialog;

class MenuBarController : public QObject
{
    Q_OBJECT
public:
    // Builds the setup window: handed in by the application, since the wizard sits above the tray.
    using SetupWindowFactory = std::function<QDialog *(BridgeManager *, std::function<void()> onComplete)>;

    // The account session and the inbound switch are handed on to the windows that show them.
    MenuBarController(BridgeManager *bridgeManager, AccountSession &accountSession,
                      InboundSwitch &inboundSwitch, SetupWindowFactory makeSetupWindow = {},
                      QObject *parent = nullptr);
    ~MenuBarController() override;

    void showSetupWizard();
    void setupWizardDidComplete();
    void buildMenu();
    void updateStatusIcon(const BridgeConnectionState &connectionState, bool openClawReachable,
                          bool isEnabled);
    static StatusIconState iconState(const BridgeConnectionState &connectionState, bool openClawReachable,
                                     bool isEnabled);
    static QString menuTitle(const BridgeConnectionState &state);
    void showWindow(const QString &title, QWidget *rootView, int width, int height);

    // The menu as it stands (made from the current state on every call).
    QList<MenuItemModel> menuModel() const;
    QMenu *menu() const { return m_menu; }
    QSystemTrayIcon *statusItem() const { return m_statusItem; }
    StatusIconState currentIconState() const { return m_iconState; }
    // How many agents wait for an answer to a permission prompt (shown on the icon and in the menu).
    int waitingPrompts() const { return m_waiting; }
    QWidget *settingsWindow() const { return m_settingsWindow; }
    QWidget *setupWindow() const { return m_setupWindow; }

    // Menu commands.
    void toggleEnabled();
    void showQRCode();
    void showAgentBackendSettings();
    void showInboundMCPSettings();
    void showAccountSettings();
    void showMobileModel();
    void toggleMemorySync();
    void toggleKioskMode();
    void runSetupWizard();
    void showFrameworkDetection();
    void toggleLoginItem();
    void showAbout();
    void quitApp();

Q_SIGNALS:
    void menuRebuilt();
    // An alert was opened (tests answer it).
    void alertShown(QMessageBox *alert);

private:
    void setupBindings();
    void stateDidChange();
    void watchForTray();
    void showTrayIcon(TrayWatch::Kind kind);
    void promptsWaiting(int count);
    QMessageBox *openAlert(const QString &message, const QString &informativeText, const QStringList &buttons,
                           std::function<void(int)> onButton);

    BridgeManager *m_bridgeManager;
    AccountSession &m_accountSession;
    InboundSwitch &m_inboundSwitch;
    SetupWindowFactory m_makeSetupWindow;
    TrayWatch *m_trayWatch = nullptr;
    QSystemTrayIcon *m_statusItem = nullptr;
    StatusIconManager m_statusIconManager;
    QPointer<QMenu> m_menu;
    MenuAccess *m_menuAccess = nullptr;
    QPointer<QWidget> m_setupWindow;
    QPointer<QWidget> m_settingsWindow;
    bool m_stateUpdateQueued = false;
    StatusIconState m_iconState = StatusIconState::Disabled;
    int m_waiting = 0;
    // What the menu showed when it was last built; a rebuild that would show the same is skipped.
    QStringList m_builtMenu;
    // Where its entries and separators sit; only a change here refills the menu.
    QStringList m_builtShape;
    // What each entry runs, by position.
    QList<std::function<void()>> m_commands;
};
