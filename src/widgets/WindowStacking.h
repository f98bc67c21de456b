#pragma once

// Where the app's windows stand against each other. The setup wizard floats above other programs'
// windows; a window the app opens while it is up would open beneath it and still take the keyboard,
// so such a window is made the wizard's transient, which window managers keep above it. Once the
// wizard is gone, the window stands alone again as it was made: in the taskbar, not above other
// programs, where it was and as it was.

class QWidget;

namespace WindowStacking {

// Marks `window` as floating above other programs' windows (before it is shown).
void setFloating(QWidget *window);

// When a floating window of the app is shown, makes `window` (not yet shown) stand above it until
// that floating window is hidden or goes.
void keepAboveFloating(QWidget *window);

} // namespace WindowStacking
