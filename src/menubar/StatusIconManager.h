#pragma once

// The tray glyph in one of four colours, with its tooltip. While agents wait for the person's answer
// the glyph carries a mark, the tooltip says how many wait, and a StatusNotifier item says
// "NeedsAttention" (trays that show only the icon see the mark).

#include <QIcon>
#include <QImage>
#include <QMetaType>
#include <QPainterPath>
#include <QString>

class QSystemTrayIcon;
class QObject;
class QPainter;

enum class StatusIconState { Connected, PartiallyConnected, Disconnected, Disabled };

Q_DECLARE_METATYPE(StatusIconState)

class StatusIconManager
{
public:
    explicit StatusIconManager(QSystemTrayIcon *statusItem) : m_statusItem(statusItem) {}

    // Sets the tray icon's image, tooltip and status, `waiting` being the number of agents that wait
    // for an answer; without a tray icon it does nothing.
    void update(StatusIconState state, int waiting = 0);

    // Draws the glyph into an 18×18 box of `painter`, fitted into the 14×14 square 2 points inside,
    // with the attention mark when `marked`.
    static bool drawIcon(QPainter &painter, StatusIconState state, bool marked = false);
    static QImage image(StatusIconState state, int pixelSize = 18, bool marked = false);
    static QColor colour(StatusIconState state);
    static QString tooltip(StatusIconState state, int waiting = 0);
    // "1 agent waits for permission", "2 agents wait for permission".
    static QString waitingText(int waiting);
    // The StatusNotifier item's "Status" as this process serves it ("Active", "NeedsAttention"), empty
    // while it has no such item.
    static QString itemStatus(QSystemTrayIcon *statusItem);
    // The name of the bus connection (and bus name) of the icon's StatusNotifier item, with Qt's item
    // object and its adaptor; empty while it has none, or while it cannot be told from another's.
    static QString itemConnection(QSystemTrayIcon *statusItem, QObject **item = nullptr,
                                  QObject **adaptor = nullptr);
    // The mark's outline in its own design coordinates (y grows downwards).
    static QPainterPath glyphOutline();
    // The outline fitted and centred as the tray draws it (exposed for tests of the fitting).
    static QPainterPath fittedPath(const QPainterPath &outline);

private:
    QSystemTrayIcon *m_statusItem;
};
