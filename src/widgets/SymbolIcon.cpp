/*
 * Turns symbol names into icons. icon() uses the theme's icon when no colour is asked for and
 * themeName() knows the symbol; otherwise it stacks glyphs that drawn() paints at four sizes.
 * drawn() sends coloured outline symbols to drawnOutline() and paints every other symbol with a
 * stroke scaled to the pixmap size, falling back to a filled dot for unknown names. forSpeedTier()
 * and forCostTier() map recommendation tiers to symbol names that drawn() paints.
 */
#include "widgets/SymbolIcon.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

QString SymbolIcon::themeName(const QString &symbol)
{
    // Built once on first use; only these ten symbols can come from the theme, and value() returns
    // an empty string for any other name, so those are always drawn.
    static const QHash<QString, QString> names = {
        {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("dialog-warning")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("emblem-ok")},
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("dialog-error")},
        {QStringLiteral("plus"), QStringLiteral("list-add")},
        {QStringLiteral("trash"), QStringLiteral("user-trash")},
        {QStringLiteral("person.circle.fill"), QStringLiteral("avatar-default")},
        {QStringLiteral("antenna.radiowaves.left.and.right"), QStringLiteral("network-wireless")},
        {QStringLiteral("text.alignleft"), QStringLiteral("format-justify-left")},
        {QStringLiteral("key"), QStringLiteral("dialog-password")},
    };
    return names.value(symbol);
}

QIcon SymbolIcon::icon(const QString &symbol, const QColor &colour)
{
    // A valid colour skips the theme altogether, so a coloured icon is always the drawn glyph in
    // that colour.
    if (!colour.isValid()) {
        const QString name = themeName(symbol);
        if (!name.isEmpty() && QIcon::hasThemeIcon(name))
            return QIcon::fromTheme(name);
    }
    QIcon result;
    // QIcon serves each request from the best-matching of these four pixmaps, scaling down only
    // where none matches exactly.
    for (int size : {16, 24, 32, 48})
        result.addPixmap(drawn(symbol, size, colour));
    return result;
}

QPixmap SymbolIcon::pixmap(const QString &symbol, int size, const QColor &colour)
{
    // Goes through icon(), so the theme's icon still wins when it exists. QIcon never returns a
    // pixmap larger than asked for, so a drawn glyph requested at 64 comes back at 48.
    return icon(symbol, colour).pixmap(size, size);
}

namespace {

// Points are fractions of the side s: at s = 24 the tick runs (6.72, 12.48) to (10.56, 16.32) to
// (17.52, 8.4).
QPainterPath checkMark(qreal s)
{
    QPainterPath p;
    p.moveTo(s * 0.28, s * 0.52);
    p.lineTo(s * 0.44, s * 0.68);
    p.lineTo(s * 0.73, s * 0.35);
    return p;
}

// The second moveTo starts a separate stroke, so the two diagonals cross without being joined,
// each spanning the middle third.
QPainterPath crossMark(qreal s)
{
    QPainterPath p;
    p.moveTo(s * 0.33, s * 0.33);
    p.lineTo(s * 0.67, s * 0.67);
    p.moveTo(s * 0.67, s * 0.33);
    p.lineTo(s * 0.33, s * 0.67);
    return p;
}

// Sets its own pen, 10% of the rect's width, which replaces the caller's pen: for size 24, r is 22
// wide, so the pen is 2.2 pixels.
void drawCross(QPainter &p, const QRectF &r, const QColor &color)
{
    p.setPen(QPen(color, r.width() * 0.1, Qt::SolidLine, Qt::RoundCap));
    const qreal a = 0.33, b = 0.67;
    p.drawLine(QPointF(r.left() + r.width() * a, r.top() + r.height() * a),
               QPointF(r.left() + r.width() * b, r.top() + r.height() * b));
    p.drawLine(QPointF(r.left() + r.width() * b, r.top() + r.height() * a),
               QPointF(r.left() + r.width() * a, r.top() + r.height() * b));
}

// Outlined symbols of the wizard, drawn apart from the glyphs below.
bool outlined(const QString &name)
{
    // Must stay in step with the branches of drawnOutline: a name listed here without its own
    // branch gets only the ring.
    static const QStringList names = {
        QStringLiteral("xmark.circle"),      QStringLiteral("plus.circle"),
        QStringLiteral("arrow.down.circle"), QStringLiteral("arrow.clockwise.circle"),
        QStringLiteral("chevron.left"),      QStringLiteral("server.rack"),
        QStringLiteral("key.fill")};
    return names.contains(name);
}

QPixmap drawnOutline(const QString &name, int size, const QColor &color)
{
    QPixmap pixmap(size, size);
    // A transparent start means only the strokes show over any background.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by one pixel so antialiased edges along the border are not clipped.
    const QRectF r(1, 1, size - 2, size - 2);
    // The stroke is 8% of the size, at least one pixel: size 24 gives 1.92, size 10 gives 1.0
    // instead of 0.8.
    const qreal stroke = qMax<qreal>(1.0, size * 0.08);
    const QPointF c = r.center();
    // The reach of the inner marks from the centre: at size 24, r is 22 wide, so k = 4.84.
    const qreal k = r.width() * 0.22;
    p.setBrush(Qt::NoBrush);

    if (name == QLatin1String("chevron.left")) {
        p.setPen(QPen(color, stroke * 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The tip sits 15% of the width left of the centre; both arms start at 65% across, at 15%
        // and 85% of the height.
        const QPointF tip = c - QPointF(r.width() * 0.15, 0);
        p.drawLine(QPointF(r.left() + r.width() * 0.65, r.top() + r.height() * 0.15), tip);
        p.drawLine(tip, QPointF(r.left() + r.width() * 0.65, r.top() + r.height() * 0.85));
    } else if (name == QLatin1String("server.rack")) {
        p.setPen(QPen(color, stroke));
        for (int i = 0; i < 3; ++i) {
            // Three units, each 22% of the height, start at 12%, 39% and 66%, leaving 5% gaps; the
            // last ends at 88%.
            const QRectF unit(r.left() + r.width() * 0.1, r.top() + r.height() * (0.12 + i * 0.27),
                              r.width() * 0.8, r.height() * 0.22);
            p.drawRoundedRect(unit, 2, 2);
        }
    } else if (name == QLatin1String("key.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The bow is a disc 2.6k wide at the left edge, centred vertically. The shaft runs from
        // 2.2k to the right edge and is two strokes tall. The tooth hangs below the shaft, k in
        // from the right.
        p.drawEllipse(QRectF(r.left(), c.y() - k * 1.3, k * 2.6, k * 2.6));
        p.drawRect(QRectF(r.left() + k * 2.2, c.y() - stroke, r.width() - k * 2.2, stroke * 2));
        p.drawRect(QRectF(r.right() - k, c.y(), stroke * 1.5, k));
    } else {
        p.setPen(QPen(color, stroke));
        // The ring is inset by half a stroke so its outer edge stays inside r.
        p.drawEllipse(r.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2));
        p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        if (name == QLatin1String("xmark.circle")) {
            drawCross(p, r, color);
        } else if (name == QLatin1String("plus.circle")) {
            p.drawLine(QPointF(c.x() - k, c.y()), QPointF(c.x() + k, c.y()));
            p.drawLine(QPointF(c.x(), c.y() - k), QPointF(c.x(), c.y() + k));
        } else if (name == QLatin1String("arrow.down.circle")) {
            p.drawLine(QPointF(c.x(), c.y() - k), QPointF(c.x(), c.y() + k));
            p.drawLine(QPointF(c.x() - k * 0.7, c.y() + k * 0.3), QPointF(c.x(), c.y() + k));
            p.drawLine(QPointF(c.x() + k * 0.7, c.y() + k * 0.3), QPointF(c.x(), c.y() + k));
        } else if (name == QLatin1String("arrow.clockwise.circle")) {
            // Angles are in sixteenths of a degree: the arc runs 300° counterclockwise from 100°
            // to 40°, leaving a gap at the upper right. The two lines that follow form the head at
            // the top of the ring.
            p.drawArc(QRectF(c.x() - k, c.y() - k, 2 * k, 2 * k), 100 * 16, 300 * 16);
            p.drawLine(QPointF(c.x() + k * 0.1, c.y() - k), QPointF(c.x() - k * 0.35, c.y() - k * 1.35));
            p.drawLine(QPointF(c.x() + k * 0.1, c.y() - k), QPointF(c.x() - k * 0.35, c.y() - k * 0.6));
        }
    }
    return pixmap;
}

} // namespace

QPixmap SymbolIcon::drawn(const QString &symbol, int size, const QColor &requested)
{
    // Outline symbols take this path only with a valid colour; without one they fall through to
    // the branches below.
    if (outlined(symbol) && requested.isValid())
        return drawnOutline(symbol, size, requested);
    const QColor colour =
        requested.isValid() ? requested : QApplication::palette().color(QPalette::WindowText);
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // The stroke is a twelfth of the size, at least one pixel: 24 gives 2, 16 gives 1.33 and 8
    // gives 1.
    const qreal w = qMax<qreal>(1.0, s / 12.0);
    QPen pen(colour, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Inset by one stroke so circles drawn in this box keep their whole stroke inside the pixmap.
    const QRectF box(w, w, s - 2 * w, s - 2 * w);

    if (symbol == QLatin1String("checkmark.circle.fill") || symbol == QLatin1String("xmark.circle.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(box);
        p.setPen(QPen(Qt::white, w * 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        // The mark is placed by the full side s, not by box, and is drawn white over the filled
        // disc; startsWith only has to tell these two names apart.
        p.drawPath(symbol.startsWith(QLatin1String("checkmark")) ? checkMark(s) : crossMark(s));
    } else if (symbol == QLatin1String("circle")) {
        p.drawEllipse(box);
    } else if (symbol == QLatin1String("largecircle.fill.circle")) {
        p.drawEllipse(box);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        // A ring with a centre dot of radius 22% of the side.
        p.drawEllipse(box.center(), s * 0.22, s * 0.22);
    } else if (symbol == QLatin1String("exclamationmark.triangle")) {
        QPainterPath t;
        // The apex sits 1.5 strokes below the top, the base 1.5 strokes above the bottom and the
        // base corners one stroke in from each side; the bar runs from 38% to 62% and the dot sits
        // at 76%.
        t.moveTo(s / 2, w * 1.5);
        t.lineTo(s - w, s - w * 1.5);
        t.lineTo(w, s - w * 1.5);
        t.closeSubpath();
        p.drawPath(t);
        p.drawLine(QPointF(s / 2, s * 0.38), QPointF(s / 2, s * 0.62));
        // With the round-cap pen, a point is drawn as a dot one stroke wide.
        p.drawPoint(QPointF(s / 2, s * 0.76));
    } else if (symbol == QLatin1String("plus")) {
        p.drawLine(QPointF(s / 2, s * 0.2), QPointF(s / 2, s * 0.8));
        p.drawLine(QPointF(s * 0.2, s / 2), QPointF(s * 0.8, s / 2));
    } else if (symbol == QLatin1String("trash")) {
        p.drawLine(QPointF(s * 0.18, s * 0.25), QPointF(s * 0.82, s * 0.25));
        p.drawLine(QPointF(s * 0.4, s * 0.15), QPointF(s * 0.6, s * 0.15));
        QPainterPath can;
        can.moveTo(s * 0.26, s * 0.25);
        can.lineTo(s * 0.32, s * 0.88);
        can.lineTo(s * 0.68, s * 0.88);
        can.lineTo(s * 0.74, s * 0.25);
        p.drawPath(can);
    } else if (symbol == QLatin1String("arrow.clockwise")) {
        const QRectF arc(s * 0.18, s * 0.18, s * 0.64, s * 0.64);
        // A negative sweep runs clockwise: from the top (90°) for 300°, ending at 150°. The head's
        // middle vertex at (0.66s, 0.18s) points right, where the arc begins on the top edge of
        // its rect.
        p.drawArc(arc, 90 * 16, -300 * 16);
        QPainterPath head;
        head.moveTo(s * 0.5, s * 0.06);
        head.lineTo(s * 0.66, s * 0.18);
        head.lineTo(s * 0.5, s * 0.3);
        p.drawPath(head);
    } else if (symbol == QLatin1String("person.circle.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(box);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(s / 2, s * 0.38), s * 0.14, s * 0.14);
        // A chord from 0° to 180° keeps the upper half of its ellipse, which gives rounded
        // shoulders below the head disc of radius 14%.
        p.drawChord(QRectF(s * 0.25, s * 0.58, s * 0.5, s * 0.4), 0, 180 * 16);
    } else if (symbol == QLatin1String("antenna.radiowaves.left.and.right")) {
        p.setBrush(colour);
        p.drawEllipse(QPointF(s / 2, s / 2), s * 0.07, s * 0.07);
        p.setBrush(Qt::NoBrush);
        // Two radii, 22% and 40% of the side. Each circle gets two 90° arcs, one centred on the
        // left (135° to 225°) and one on the right (-45° to 45°), around a filled dot of radius
        // 7%.
        for (qreal r : {0.22, 0.4}) {
            const QRectF arc(s / 2 - s * r, s / 2 - s * r, 2 * s * r, 2 * s * r);
            p.drawArc(arc, 135 * 16, 90 * 16);
            p.drawArc(arc, -45 * 16, 90 * 16);
        }
    } else if (symbol == QLatin1String("text.alignleft")) {
        for (int i = 0; i < 4; ++i) {
            // The rows sit at 22%, 41%, 60% and 79% of the height; odd rows stop at 60% across,
            // the others at 85%, so the right edge is ragged.
            const qreal y = s * (0.22 + i * 0.19);
            p.drawLine(QPointF(s * 0.15, y), QPointF(s * (i % 2 ? 0.6 : 0.85), y));
        }
    } else if (symbol == QLatin1String("key")) {
        // The bow is a circle of radius 15% centred at 30% across; the shaft starts at its right
        // edge (45%) and runs to 88%, and the tooth drops from 75% across down to 66% of the
        // height.
        p.drawEllipse(QPointF(s * 0.3, s * 0.5), s * 0.15, s * 0.15);
        p.drawLine(QPointF(s * 0.45, s * 0.5), QPointF(s * 0.88, s * 0.5));
        p.drawLine(QPointF(s * 0.75, s * 0.5), QPointF(s * 0.75, s * 0.66));
    } else if (symbol == QLatin1String("gift")) {
        p.drawRect(QRectF(s * 0.18, s * 0.4, s * 0.64, s * 0.46));
        p.drawRect(QRectF(s * 0.12, s * 0.28, s * 0.76, s * 0.12));
        p.drawLine(QPointF(s / 2, s * 0.28), QPointF(s / 2, s * 0.86));
    } else if (symbol == QLatin1String("creditcard")) {
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.24, s * 0.8, s * 0.52), s * 0.06, s * 0.06);
        p.drawLine(QPointF(s * 0.1, s * 0.4), QPointF(s * 0.9, s * 0.4));
    } else if (symbol == QLatin1String("hare")) {
        p.drawEllipse(QRectF(s * 0.15, s * 0.45, s * 0.55, s * 0.35));
        p.drawEllipse(QPointF(s * 0.72, s * 0.42), s * 0.12, s * 0.12);
        p.drawLine(QPointF(s * 0.7, s * 0.3), QPointF(s * 0.62, s * 0.08));
        p.drawLine(QPointF(s * 0.78, s * 0.3), QPointF(s * 0.84, s * 0.08));
    } else if (symbol == QLatin1String("gauge.with.dots.needle.50percent")) {
        // The upper half of a circle centred at (0.5s, 0.6s), with the needle pointing straight up
        // from that centre to 30%.
        p.drawArc(QRectF(s * 0.1, s * 0.2, s * 0.8, s * 0.8), 0, 180 * 16);
        p.drawLine(QPointF(s / 2, s * 0.6), QPointF(s / 2, s * 0.3));
    } else if (symbol == QLatin1String("brain.head.profile")) {
        QPainterPath head;
        head.moveTo(s * 0.35, s * 0.9);
        head.lineTo(s * 0.35, s * 0.7);
        // An open outline that climbs from the neck over the crown and down the face to the chin.
        head.cubicTo(s * 0.1, s * 0.6, s * 0.12, s * 0.12, s * 0.5, s * 0.12);
        head.cubicTo(s * 0.85, s * 0.12, s * 0.88, s * 0.45, s * 0.8, s * 0.55);
        head.lineTo(s * 0.75, s * 0.9);
        p.drawPath(head);
    } else {
        // Any unknown name still shows something: a filled dot of radius 25%.
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(box.center(), s * 0.25, s * 0.25);
    }
    return pm;
}

QString SymbolIcon::forSpeedTier(ModelRecommendation::SpeedTier tier)
{
    // Every enumerator returns here; the empty string after the switch only covers values outside
    // the enum.
    switch (tier) {
    case ModelRecommendation::SpeedTier::fast:
        return QStringLiteral("hare");
    case ModelRecommendation::SpeedTier::balanced:
        return QStringLiteral("gauge.with.dots.needle.50percent");
    case ModelRecommendation::SpeedTier::deepThinking:
        return QStringLiteral("brain.head.profile");
    }
    return {};
}

QString SymbolIcon::forCostTier(ModelRecommendation::CostTier tier)
{
    // Every enumerator returns here; the empty string after the switch only covers values outside
    // the enum.
    switch (tier) {
    case ModelRecommendation::CostTier::free:
        return QStringLiteral("gift");
    case ModelRecommendation::CostTier::paid:
        return QStringLiteral("creditcard");
    case ModelRecommendation::CostTier::byok:
        return QStringLiteral("key");
    }
    return {};
}
