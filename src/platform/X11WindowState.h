#pragma once

// Asks the X11 window manager to change the states of a managed window (_NET_WM_STATE): that it wants
// the person's attention (a flashing taskbar entry or title) without the keyboard, or that it belongs
// in the taskbar after all.

#include <QByteArrayList>
#include <QtGlobal>

namespace X11WindowState {

// `window` is an X11 window id on the display named by DISPLAY, mapped and managed; `states` are atom
// names such as "_NET_WM_STATE_DEMANDS_ATTENTION". Does nothing without an X display. Returns whether
// the request was sent.
bool change(quintptr window, bool add, const QByteArrayList &states);

} // namespace X11WindowState
