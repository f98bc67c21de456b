#pragma once

// The tray glyph in one of four colours, with its tooltip.

#include <QIcon>
#include <QImage>
#include <QMetaType>
#include <QPainterPath>
#include <QString>

class QSystemTrayIcon;
class QPainter;

enum class StatusIconState { Connected, PartiallyConnected, Disconnected, Disabled };

Q_DECLARE_METATYPE(StatusIconState)

class StatusIconManager
{
public:
    explicit StatusIconManager(QSystemTrayIcon *statusItem) : m_statusItem(statusItem) {}

    // Sets the tray icon's image and tooltip; without a tray icon it does nothing.
    void update(StatusIconState state);

    // Draws the glyph into an 18×18 box of `painter`, fitted into the 14×14 square 2 points inside.
    static bool drawIcon(QPainter &painter, StatusIconState state);
    static QImage image(StatusIconState state, int pixelSize = 18);
    static QColor colour(StatusIconState state);
    static QString tooltip(StatusIconState state);
    // The mark's outline in its own design coordinates (y grows downwards).
    static QPainterPath glyphOutline();
    // The outline fitted and centred as the tray draws it (exposed for tests of the fitting).
    static QPainterPath fittedPath(const QPainterPath &outline);

private:
    QSystemTrayIcon *m_statusItem;
};
