#pragma once
// The process's launch and termination handlers: creates the bridge manager and the tray, then
// starts the bridge when it has been paired or opens the setup wizard when not.

#include <QObject>

#include <functional>

class BridgeManager;

class AppDelegate : public QObject
{
    Q_OBJECT

public:
    // The tray side, filled by the tray controller: `controller` (kept by the delegate for the life of
    // the process; it holds the manager), how to open the setup wizard and the settings window.
    struct MenuBar
    {
        QObject *controller = nullptr;
        std::function<void()> showSetupWizard;
        std::function<void()> showSettings;
    };
    using MenuBarFactory = std::function<MenuBar(BridgeManager *)>;

    explicit AppDelegate(MenuBarFactory menuBarFactory = {}, QObject *parent = nullptr);

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // A second launch: the running copy shows the settings window when paired, the wizard otherwise.
    void applicationShouldHandleReopen();

    BridgeManager *bridgeManager() const { return m_bridgeManager; }
    QObject *menuBarController() const { return m_menuBar.controller; }

private:
    MenuBarFactory m_menuBarFactory;
    MenuBar m_menuBar;
    BridgeManager *m_bridgeManager = nullptr;
};
