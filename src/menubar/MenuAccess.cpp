#include "menubar/MenuAccess.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>

#include <algorithm>

namespace {
// How soon after the menu closed a click on the icon counts as the click that closed it.
constexpr qint64 kSameClick = 250;
} // namespace

MenuAccess::MenuAccess(QObject *parent) : QObject(parent)
{
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *focused) {
        const auto windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            if (focused && window->windowHandle() == focused)
                lendShortcuts(window);
        }
    });
}

void MenuAccess::setMenu(QMenu *menu)
{
    m_menu = menu;
    m_menu->installEventFilter(this);
    QObject::connect(m_menu, &QMenu::aboutToHide, this, [this] { m_menuClosed.start(); });
}

void MenuAccess::followClicks(QSystemTrayIcon *icon)
{
    m_icon = icon;
    // An XEmbed tray passes the left click on, a StatusNotifier host calls Activate (Qt's item does not
    // say it is a menu).
    QObject::connect(icon, &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger)
                             popUp();
                     });
}

void MenuAccess::popUp()
{
    // A click on the icon while the menu is open closes the menu, and then reaches the icon too: it
    // leaves the menu closed, as a person clicking the icon again means.
    if (!m_menu || m_menu->isVisible() || (m_menuClosed.isValid() && m_menuClosed.elapsed() < kSameClick))
        return;
    // Below the icon (above it at the bottom of the screen) where the tray says where the icon is,
    // so that the menu leaves it free for the next click; else at the pointer.
    QPoint at = QCursor::pos();
    const QRect icon = m_icon ? m_icon->geometry() : QRect();
    if (icon.isValid()) {
        const int height = m_menu->sizeHint().height();
        const QScreen *screen = QGuiApplication::screenAt(icon.center());
        at = icon.bottomLeft() + QPoint(0, 1);
        if (screen && at.y() + height > screen->geometry().bottom())
            at = icon.topLeft() - QPoint(0, height);
    }
    m_menu->popup(at);
}

// The menu's own entries match no shortcut while it is closed; these stand-ins carry the shortcuts it
// shows to whichever of the app's windows is active, and run the entry that shows the shortcut now
// (an entry no longer shown runs nothing).
void MenuAccess::setShortcuts(const QList<QKeySequence> &shortcuts)
{
    for (const QKeySequence &sequence : shortcuts) {
        const auto known = [&sequence](const QAction *a) { return a->shortcut() == sequence; };
        if (sequence.isEmpty() || std::any_of(m_shortcuts.cbegin(), m_shortcuts.cend(), known))
            continue;
        auto *shortcut = new QAction(this);
        shortcut->setShortcut(sequence);
        shortcut->setShortcutContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QAction::triggered, this, [this, sequence] {
            const auto actions = m_menu ? m_menu->actions() : QList<QAction *>();
            for (QAction *action : actions) {
                if (action->shortcut() == sequence && action->isEnabled()) {
                    action->trigger();
                    return;
                }
            }
        });
        m_shortcuts << shortcut;
    }
    lendShortcuts(QApplication::activeWindow());
}

// While the menu is open it holds the keyboard, and Qt matches no shortcut of a menu's own entries.
bool MenuAccess::eventFilter(QObject *watched, QEvent *event)
{
    // The type first: while the menu is being destroyed, reading m_menu as a QMenu is not allowed.
    if (event->type() != QEvent::KeyPress || watched != m_menu)
        return QObject::eventFilter(watched, event);
    const QKeySequence typed(static_cast<QKeyEvent *>(event)->keyCombination());
    for (QAction *shortcut : std::as_const(m_shortcuts)) {
        if (shortcut->shortcut() == typed) {
            m_menu->close();
            shortcut->trigger();
            return true;
        }
    }
    return false;
}

void MenuAccess::lendShortcuts(QWidget *window)
{
    // Popups (the tray menu itself among them) are left alone: a shortcut typed there is the menu's.
    if (!window || window == m_menu || (window->windowType() & Qt::Popup) == Qt::Popup)
        return;
    window->addActions(m_shortcuts);
}
