#include "widgets/WindowStacking.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>

namespace {
constexpr char kFloating[] = "olvaraFloating";
}

namespace WindowStacking {

void setFloating(QWidget *window)
{
    window->setWindowFlag(Qt::WindowStaysOnTopHint);
    window->setProperty(kFloating, true);
}

void keepAboveFloating(QWidget *window)
{
    QWidget *floating = nullptr;
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *candidate : windows) {
        if (candidate == window || !candidate->isVisible() || !candidate->property(kFloating).toBool() ||
            !candidate->windowHandle())
            continue;
        // The active one when there are several (a second wizard): that is the one in front.
        if (!floating || candidate->isActiveWindow())
            floating = candidate;
    }
    if (!floating)
        return;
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
