#pragma once

// Asks the X11 window manager to show that a window wants the person's attention
// (_NET_WM_STATE_DEMANDS_ATTENTION: a flashing taskbar entry or title), without giving it the keyboard.

#include <QtGlobal>

namespace DesktopAttention {

// `window` is an X11 window id on the display named by DISPLAY, mapped and managed. Does nothing
// elsewhere (no X display). Returns whether the request was sent.
bool demand(quintptr window);

} // namespace DesktopAttention
