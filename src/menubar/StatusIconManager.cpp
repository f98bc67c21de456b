#include "menubar/StatusIconManager.h"

#include <QPainter>
#include <QSystemTrayIcon>
#include <QTransform>

namespace {
constexpr qreal kBox = 14;
constexpr qreal kMargin = 2;
constexpr qreal kImage = 18;
} // namespace

QColor StatusIconManager::colour(StatusIconState state)
{
    // Fixed colours of the same hue as the desktop's green, yellow, red and grey.
    switch (state) {
    case StatusIconState::Connected:
        return QColor(0x34, 0xC7, 0x59);
    case StatusIconState::PartiallyConnected:
        return QColor(0xFF, 0xCC, 0x00);
    case StatusIconState::Disconnected:
        return QColor(0xFF, 0x3B, 0x30);
    case StatusIconState::Disabled:
        break;
    }
    return QColor(0x8E, 0x8E, 0x93);
}

QString StatusIconManager::tooltip(StatusIconState state)
{
    switch (state) {
    case StatusIconState::Connected:
        return QStringLiteral("Olvara Bridge: Connected");
    case StatusIconState::PartiallyConnected:
        return QStringLiteral("Olvara Bridge: Partially Connected");
    case StatusIconState::Disconnected:
        return QStringLiteral("Olvara Bridge: Disconnected");
    case StatusIconState::Disabled:
        break;
    }
    return QStringLiteral("Olvara Bridge: Disabled");
}

QPainterPath StatusIconManager::glyphOutline()
{
    // The mark: a rounded bridge arch over a base, one closed outline of cubic curves.
    QPainterPath p;
    p.moveTo(10, 90);
    p.cubicTo(10, 40, 40, 10, 60, 10);
    p.cubicTo(80, 10, 110, 40, 110, 90);
    p.cubicTo(110, 96, 104, 100, 98, 100);
    p.cubicTo(92, 100, 88, 96, 88, 90);
    p.cubicTo(88, 56, 74, 36, 60, 36);
    p.cubicTo(46, 36, 32, 56, 32, 90);
    p.cubicTo(32, 96, 28, 100, 22, 100);
    p.cubicTo(16, 100, 10, 96, 10, 90);
    p.closeSubpath();
    return p;
}

QPainterPath StatusIconManager::fittedPath(const QPainterPath &outline)
{
    QPainterPath path = outline;
    const QRectF b = path.boundingRect();
    if (b.width() <= 0 || b.height() <= 0)
        return path;
    const qreal s = std::min(kBox / b.width(), kBox / b.height());
    path = QTransform::fromTranslate(-b.x(), -b.y()).map(path);
    path = QTransform::fromScale(s, s).map(path);
    // The outline's y grows downwards like the painter's: the vertical flip that a y-up canvas
    // needs is already in the coordinates.
    const QRectF f = path.boundingRect();
    path = QTransform::fromTranslate((kBox - f.width()) / 2 + kMargin - f.x(),
                                     (kBox - f.height()) / 2 + kMargin - f.y())
               .map(path);
    return path;
}

bool StatusIconManager::drawIcon(QPainter &painter, StatusIconState state)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour(state));
    painter.drawPath(fittedPath(glyphOutline()));
    painter.restore();
    return true;
}

QImage StatusIconManager::image(StatusIconState state, int pixelSize)
{
    QImage img(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    painter.scale(pixelSize / kImage, pixelSize / kImage);
    drawIcon(painter, state);
    return img;
}

void StatusIconManager::update(StatusIconState state)
{
    if (!m_statusItem)
        return;
    // Drawn at several sizes so the tray can pick a sharp one; a new icon every time.
    QIcon icon;
    for (int size : {18, 36, 54, 72})
        icon.addPixmap(QPixmap::fromImage(image(state, size)));
    m_statusItem->setIcon(icon);
    m_statusItem->setToolTip(tooltip(state));
}
