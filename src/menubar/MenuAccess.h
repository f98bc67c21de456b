#pragma once

// How a person reaches the tray menu besides a secondary click: a primary click on the icon opens it,
// and the shortcuts it shows work in each of the app's windows and while the menu itself is open.

#include <QElapsedTimer>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

class MenuAccess : public QObject
{
    Q_OBJECT
public:
    explicit MenuAccess(QObject *parent = nullptr);

    // The one menu of the icon's life.
    void setMenu(QMenu *menu);
    // A primary click on `icon` opens the menu beside it.
    void followClicks(QSystemTrayIcon *icon);
    // The shortcuts the menu shows now; each runs the entry that shows it at the time it is typed.
    void setShortcuts(const QList<QKeySequence> &shortcuts);
    void popUp();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void lendShortcuts(QWidget *window);

    QPointer<QMenu> m_menu;
    QPointer<QSystemTrayIcon> m_icon;
    QElapsedTimer m_menuClosed;
    // Stand-ins for the menu's shortcuts, lent to each of the app's windows that becomes active.
    QList<QAction *> m_shortcuts;
};
