#pragma once

// Gives the app's X11 windows the screen's default colormap where they use the screen's default
// visual. Qt makes a colormap of its own for every window; tools that read the whole screen (xwd,
// screen sharing and recorders built on the same multi-visual logic) then take each such window for
// a separate visual and read a window that lies inside another from the one below it, which shows a
// dialog over a wizard as black. With the default colormap the whole screen is one region again.

#include <QObject>

class ScreenColormap : public QObject
{
public:
    // Installs itself on the application when it runs on X11; a no-op elsewhere.
    static void install(QObject *application);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
