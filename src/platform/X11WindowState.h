#pragma once

// Asks the X11 window manager to change the states of a managed window (_NET_WM_STATE): that it wants
// the person's attention (a flashing taskbar entry or title) without the keyboard, or that it belongs
// in the taskbar after all.

#include <QAbstractNativeEventFilter>
#include <QByteArrayList>
#include <QObject>
#include <QtGlobal>

#include <functional>

namespace X11WindowState {

// `window` is an X11 window id on the display named by DISPLAY, mapped and managed; `states` are atom
// names such as "_NET_WM_STATE_DEMANDS_ATTENTION". Does nothing without an X display. Returns whether
// the request was sent.
bool change(quintptr window, bool add, const QByteArrayList &states);

// Whether the X server has given `window` the keyboard, from the FocusIn and FocusOut events the
// application receives. Qt's own active window can differ: it hands activation to a modal window the
// window manager has not focused. Meaningful only on the xcb platform; lives as long as its parent.
class FocusWatch : public QObject, public QAbstractNativeEventFilter
{
public:
    FocusWatch(quintptr window, QObject *parent);
    ~FocusWatch() override;

    bool focused() const { return m_focused; }
    // Called each time the window gets the keyboard.
    std::function<void()> gained;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    quintptr m_window;
    bool m_focused = false;
};

} // namespace X11WindowState
