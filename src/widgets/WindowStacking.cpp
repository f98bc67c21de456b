#include "widgets/WindowStacking.h"

#include "platform/X11WindowState.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace {
constexpr char kFloating[] = "olvaraFloating";

QWidget *shownFloating(const QWidget *besides)
{
    QWidget *floating = nullptr;
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *candidate : windows) {
        if (candidate == besides || !candidate->isVisible() || !candidate->property(kFloating).toBool() ||
            !candidate->windowHandle())
            continue;
        // The active one when there are several (a second wizard): that is the one in front.
        if (!floating || candidate->isActiveWindow())
            floating = candidate;
    }
    return floating;
}

// Moves a window mapped anew back to where its inside stood (`at`) once it is on screen.
class BackInPlace : public QObject
{
public:
    BackInPlace(QWindow *handle, QWidget *window, QRect at) : QObject(handle), m_window(window), m_at(at)
    {
        handle->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed()) {
            if (m_window && m_window->geometry() != m_at)
                m_window->setGeometry(m_at);
            // A window manager that kept the states it gave the transient (xfwm4 keeps it out of the
            // taskbar) while the window was off the screen is told that an ordinary window is back.
            if (m_window && m_window->windowType() == Qt::Window &&
                QGuiApplication::platformName() == QLatin1String("xcb"))
                X11WindowState::change(m_window->winId(), false,
                                       {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"});
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWidget> m_window;
    QRect m_at;
};

// Puts a window back as it was made once the floating window it stood above is hidden or gone.
class StandAlone : public QObject
{
public:
    StandAlone(QWidget *window, QWidget *floating)
        : QObject(window), m_window(window), m_floating(floating), m_flags(window->windowFlags())
    {
        floating->installEventFilter(this);
        QObject::connect(floating, &QObject::destroyed, this, &StandAlone::later);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Not a hide the window manager reports (a minimised wizard comes back): only one the app made.
        if (watched == m_floating && event->type() == QEvent::Hide && !event->spontaneous())
            later();
        return false;
    }

private:
    // After the hide has run its course: the window that closes may still be in its own handlers.
    void later()
    {
        if (!m_queued) {
            m_queued = true;
            QMetaObject::invokeMethod(this, &StandAlone::restore, Qt::QueuedConnection);
        }
    }

    void restore()
    {
        QWidget *window = m_window;
        if (m_floating)
            m_floating->removeEventFilter(this);
        deleteLater();
        if (!window)
            return;
        const bool shown = window->isVisible();
        const bool active = window->isActiveWindow();
        const QRect at = window->geometry();
        if (QWindow *handle = window->windowHandle())
            handle->setTransientParent(nullptr);
        // X11 window managers read a window's type, owner and taskbar entry when it is mapped: the
        // window is taken off the screen and mapped anew (a change of type hides it anyway).
        if (window->windowFlags() != m_flags)
            window->setWindowFlags(m_flags);
        else if (shown)
            window->hide();
        // A second floating window still up (another wizard) holds it above itself instead.
        WindowStacking::keepAboveFloating(window);
        if (!shown)
            return;
        window->show();
        // Mapped anew, the window manager may place the frame where the inside stood: once it is
        // on screen again, it goes back where it was.
        if (QWindow *handle = window->windowHandle())
            new BackInPlace(handle, window, at);
        if (active && !window->testAttribute(Qt::WA_ShowWithoutActivating)) {
            window->raise();
            window->activateWindow();
        }
    }

    QPointer<QWidget> m_window;
    QPointer<QWidget> m_floating;
    Qt::WindowFlags m_flags;
    bool m_queued = false;
};

} // namespace

namespace WindowStacking {

void setFloating(QWidget *window)
{
    window->setWindowFlag(Qt::WindowStaysOnTopHint);
    window->setProperty(kFloating, true);
}

void keepAboveFloating(QWidget *window)
{
    QWidget *floating = shownFloating(window);
    if (!floating)
        return;
    new StandAlone(window, floating);
    // Window managers keep a dialog above the window it is the transient of (X11 knows transients of
    // dialogs only); a window that is no dialog yet becomes one, titled and closable as before.
    if (window->windowType() == Qt::Window)
        window->setWindowFlags((window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
    // The native window is made now, so that the window manager learns whom it belongs to before
    // it maps it.
    window->winId();
    if (QWindow *handle = window->windowHandle())
        handle->setTransientParent(floating->windowHandle());
}

} // namespace WindowStacking
