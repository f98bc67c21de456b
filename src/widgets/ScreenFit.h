#pragma once

// Window sizes that fit the screen: a window keeps its own size where the screen has room and
// shrinks to the screen's free area where it has not (large text, a small screen); its content then
// scrolls.

#include <QSize>

class QScrollArea;
class QWidget;

class ScreenFit
{
public:
    // `wanted` bounded by the free area of the screen `window` is on, less room for its frame.
    static QSize bounded(const QSize &wanted, const QWidget *window);
    // Fixes `window` at `wanted`, bounded as above.
    static void setFixedSize(QWidget *window, const QSize &wanted);
    // A page for scrollArea(): it asks for no more height than its layout's minimum, so that a page
    // that fits is never scrolled for its lists' preferred heights.
    static QWidget *page();
    // A frameless scroll area over `page` that scrolls only when the page's minimum does not fit,
    // takes no focus of its own and shows the window's background.
    static QScrollArea *scrollArea(QWidget *page, QWidget *parent);
};
