#include "widgets/ScreenFit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QWidget>

namespace {

// The window manager's frame is not known before the window is mapped: room for a title bar and
// borders, twice, since a window is centred on its own area and its frame then sticks out on one side.
constexpr int frameWidth = 2 * 8;
constexpr int frameHeight = 2 * 36;

class Page : public QWidget
{
public:
    int heightForWidth(int width) const override
    {
        return layout() ? layout()->minimumHeightForWidth(width) : QWidget::heightForWidth(width);
    }
};

} // namespace

QSize ScreenFit::bounded(const QSize &wanted, const QWidget *window)
{
    const QScreen *screen = window ? window->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return wanted;
    const QSize room = screen->availableGeometry().size() - QSize(frameWidth, frameHeight);
    return wanted.boundedTo(room.expandedTo(QSize(1, 1)));
}

void ScreenFit::setFixedSize(QWidget *window, const QSize &wanted)
{
    window->setFixedSize(bounded(wanted, window));
}

QWidget *ScreenFit::page()
{
    return new Page;
}

QScrollArea *ScreenFit::scrollArea(QWidget *content, QWidget *parent)
{
    auto *area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setFocusPolicy(Qt::NoFocus);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    area->setWidget(content);
    // A control that gets the focus below the fold (a view that opens with its default button at the
    // bottom of a page taller than the screen) is scrolled into view, once its page is laid out.
    QObject::connect(qApp, &QApplication::focusChanged, area, [area](QWidget *, QWidget *now) {
        if (!now || !area->widget() || !area->widget()->isAncestorOf(now))
            return;
        QPointer<QWidget> focused(now);
        QMetaObject::invokeMethod(
            area,
            [area, focused] {
                if (!focused || !focused->hasFocus())
                    return;
                if (QLayout *layout = area->widget()->layout())
                    layout->activate();
                area->ensureWidgetVisible(focused);
            },
            Qt::QueuedConnection);
    });
    return area;
}
