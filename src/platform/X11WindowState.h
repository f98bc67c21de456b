#pragma once

// Tells the X11 window manager about a managed window, on the application's own connection to the
// X server (Qt's): that it wants the person's attention without the keyboard (_NET_WM_STATE and the
// urgency flag of WM_HINTS), or that it belongs in the taskbar after all.

#include <QAbstractNativeEventFilter>
#include <QByteArrayList>
#include <QList>
#include <QObject>
#include <QtGlobal>

#include <functional>

namespace X11WindowState {

// Whether the application runs on X11 with a connection these calls can use.
bool available();

// `window` is an X11 window id of this application, mapped and managed; `states` are atom names such as
// "_NET_WM_STATE_DEMANDS_ATTENTION". Does nothing off X11. Returns whether the request was sent.
bool change(quintptr window, bool add, const QByteArrayList &states);

// Sets or clears the urgency flag of the window's WM_HINTS (ICCCM), which panels and window managers
// that do not read _NET_WM_STATE show. Keeps the hints the window has. Does nothing off X11.
bool setUrgent(quintptr window, bool urgent);
// Whether the window's WM_HINTS carry the urgency flag (a round trip; for tests).
bool isUrgent(quintptr window);

// The managed windows as the window manager stacks them, bottom first (_NET_CLIENT_LIST_STACKING);
// empty off X11 or where the window manager does not say.
QList<quintptr> stacking();
// Whether no window the window manager stacks above `window` covers any of it (on screen, by its
// client area). True off X11 and where the window manager does not say.
bool inFront(quintptr window);

// Whether the X server has given `window` the keyboard, from the FocusIn and FocusOut events the
// application receives, and whether another window covers it whole (VisibilityNotify; a compositing
// window manager never says so). Qt's own active window can differ: it hands activation to a modal
// window the window manager has not focused. Also passes on the server's time of each event that
// carries one, and asks the server for its time on request. Meaningful only on the xcb platform;
// lives as long as its parent.
class FocusWatch : public QObject, public QAbstractNativeEventFilter
{
public:
    FocusWatch(quintptr window, QObject *parent);
    ~FocusWatch() override;

    bool focused() const { return m_focused; }
    bool covered() const { return m_covered; }
    // Called each time the window gets the keyboard, and each time it loses it.
    std::function<void()> gained;
    std::function<void()> lost;
    // Called each time the window becomes covered whole, or shows again.
    std::function<void(bool covered)> coveredChanged;
    // Called with the server's time (ms) of every event that carries one.
    std::function<void(quint32 time)> serverTime;
    // Asks the server for its time now (a property change of the window, which comes back as an
    // event with the server's time, passed to serverTime).
    void askTime();

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    quintptr m_window;
    bool m_focused = false;
    bool m_covered = false;
};

} // namespace X11WindowState
