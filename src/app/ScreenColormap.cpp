/*
 * On X11 only, an event filter on the application catches each window as its native surface is
 * created. At that point the window is not yet mapped, and the filter sets its colormap to the
 * screen's default when the window uses that screen's root visual.
 */
#include "app/ScreenColormap.h"

#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QWindow>

#include <xcb/xcb.h>

#include <memory>

namespace {

void useDefaultColormap(xcb_connection_t *connection, xcb_window_t window)
{
    // The reply is released with free() on every return path. A failed request gives null, and the
    // window is then left as it is.
    const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr),
        &free);
    if (!attributes)
        return;
    // A window with another visual (one with alpha, say) needs a colormap of that visual.
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem; xcb_screen_next(&it)) {
        const xcb_screen_t *screen = it.data;
        // Skips screens whose root visual differs from the window's visual, and leaves alone a
        // window that already has the default colormap.
        if (screen->root_visual != attributes->visual || attributes->colormap == screen->default_colormap)
            continue;
        const uint32_t colormap = screen->default_colormap;
        xcb_change_window_attributes(connection, window, XCB_CW_COLORMAP, &colormap);
        return;
    }
}

} // namespace

void ScreenColormap::install(QObject *application)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    auto *filter = new ScreenColormap;
    // Parented to the application, so the filter lives exactly as long as the application does.
    filter->setParent(application);
    application->installEventFilter(filter);
}

bool ScreenColormap::eventFilter(QObject *watched, QEvent *event)
{
    // The X window exists from here on and is not mapped yet.
    if (event->type() == QEvent::PlatformSurface && watched->isWindowType() &&
        static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceCreated) {
        auto *window = static_cast<QWindow *>(watched);
        if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
            useDefaultColormap(x11->connection(), static_cast<xcb_window_t>(window->winId()));
    }
    // Returning false lets every event, this one included, go on to the window.
    return false;
}
