#include "wizard/WizardUi.h"

#include "bridge/SystemInfo.h"
#include "menubar/SymbolIcon.h"
#include "menubar/ViewStyle.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTextBoundaryFinder>

namespace {

int pointSize(WizardUi::TextStyle style)
{
    switch (style) {
    case WizardUi::TextStyle::largeTitle:
        return 24;
    case WizardUi::TextStyle::title:
        return 20;
    case WizardUi::TextStyle::title2:
        return 16;
    case WizardUi::TextStyle::title3:
        return 14;
    case WizardUi::TextStyle::headline:
        return 11;
    case WizardUi::TextStyle::body:
        return 11;
    case WizardUi::TextStyle::callout:
        return 10;
    case WizardUi::TextStyle::caption:
        return 9;
    case WizardUi::TextStyle::caption2:
        return 8;
    }
    return 11;
}

bool boldByDefault(WizardUi::TextStyle style)
{
    return style == WizardUi::TextStyle::headline;
}

void drawCross(QPainter &p, const QRectF &r, const QColor &color)
{
    p.setPen(QPen(color, r.width() * 0.1, Qt::SolidLine, Qt::RoundCap));
    const qreal a = 0.33, b = 0.67;
    p.drawLine(QPointF(r.left() + r.width() * a, r.top() + r.height() * a),
               QPointF(r.left() + r.width() * b, r.top() + r.height() * b));
    p.drawLine(QPointF(r.left() + r.width() * b, r.top() + r.height() * a),
               QPointF(r.left() + r.width() * a, r.top() + r.height() * b));
}

// Symbols the settings windows have no drawing for.
bool drawnHere(const QString &name)
{
    static const QStringList names = {
        QStringLiteral("xmark.circle"),      QStringLiteral("plus.circle"),
        QStringLiteral("arrow.down.circle"), QStringLiteral("arrow.clockwise.circle"),
        QStringLiteral("chevron.left"),      QStringLiteral("server.rack"),
        QStringLiteral("key.fill")};
    return names.contains(name);
}

// A wrapping label that works out its height at its own width: a layout asks for the height at
// the width it offers, which is wider than a label held narrower, and the last lines got cut off.
class ParagraphLabel : public QLabel
{
public:
    using QLabel::QLabel;
    int heightForWidth(int width) const override
    {
        return QLabel::heightForWidth(qMin(width, maximumWidth()));
    }
};

} // namespace

QColor WizardUi::accentColor()
{
    return ViewStyle::accent();
}
QColor WizardUi::secondaryColor()
{
    return ViewStyle::secondary();
}
QColor WizardUi::greenColor()
{
    return ViewStyle::green();
}
QColor WizardUi::redColor()
{
    return ViewStyle::red();
}
QColor WizardUi::orangeColor()
{
    return ViewStyle::orange();
}

QLabel *WizardUi::label(const QString &text, TextStyle style, QWidget *parent)
{
    auto *result = new QLabel(text, parent);
    setStyle(result, style);
    return result;
}

QLabel *WizardUi::boldLabel(const QString &text, TextStyle style, QWidget *parent)
{
    auto *result = new QLabel(text, parent);
    setStyle(result, style, true);
    return result;
}

void WizardUi::setStyle(QLabel *label, TextStyle style, bool bold)
{
    QFont font = label->font();
    font.setPointSize(pointSize(style));
    font.setBold(bold || boldByDefault(style));
    label->setFont(font);
}

void WizardUi::setColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel *WizardUi::paragraph(const QString &text, int maxWidth, TextStyle style, QWidget *parent)
{
    auto *result = new ParagraphLabel(text, parent);
    setStyle(result, style);
    result->setWordWrap(true);
    result->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // A fixed width lets the layout ask for the right height of the wrapped text.
    if (maxWidth > 0)
        result->setFixedWidth(maxWidth);
    setColor(result, secondaryColor());
    return result;
}

QPushButton *WizardUi::prominentButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setMinimumHeight(30);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; "
                                         "border-radius: 6px; padding: 6px 16px; "
                                         "font-weight: 600; }"
                                         "QPushButton:disabled { background: #b8c8dc; color: #f4f6f8; }"
                                         "QPushButton:pressed { background: %2; }")
                              .arg(accentColor().name(), accentColor().darker(120).name()));
    return button;
}

QPushButton *WizardUi::borderlessButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: %1; }"
                                         "QPushButton:disabled { color: #a0a0a0; }")
                              .arg(accentColor().name()));
    return button;
}

QProgressBar *WizardUi::busyIndicator(QPushButton *button, int width)
{
    auto *layout = new QHBoxLayout(button);
    layout->setContentsMargins(6, 0, 6, 0);
    auto *indicator = new QProgressBar(button);
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(width, 6);
    indicator->hide();
    layout->addWidget(indicator, 0, Qt::AlignCenter);
    return indicator;
}

void WizardUi::setBusy(QPushButton *button, QProgressBar *indicator, bool busy, const QString &text)
{
    button->setText(busy ? QString() : text);
    indicator->setVisible(busy);
}

void WizardUi::syncText(QLineEdit *field, const QString &text)
{
    if (field->text() != text)
        field->setText(text);
}

QPixmap WizardUi::symbol(const QString &name, int size, const QColor &color)
{
    if (!drawnHere(name))
        return SymbolIcon::drawn(name, size, color);
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(1, 1, size - 2, size - 2);
    const qreal stroke = qMax<qreal>(1.0, size * 0.08);
    const QPointF c = r.center();
    const qreal k = r.width() * 0.22;
    p.setBrush(Qt::NoBrush);

    if (name == QLatin1String("chevron.left")) {
        p.setPen(QPen(color, stroke * 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF tip = c - QPointF(r.width() * 0.15, 0);
        p.drawLine(QPointF(r.left() + r.width() * 0.65, r.top() + r.height() * 0.15), tip);
        p.drawLine(tip, QPointF(r.left() + r.width() * 0.65, r.top() + r.height() * 0.85));
    } else if (name == QLatin1String("server.rack")) {
        p.setPen(QPen(color, stroke));
        for (int i = 0; i < 3; ++i) {
            const QRectF unit(r.left() + r.width() * 0.1, r.top() + r.height() * (0.12 + i * 0.27),
                              r.width() * 0.8, r.height() * 0.22);
            p.drawRoundedRect(unit, 2, 2);
        }
    } else if (name == QLatin1String("key.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(r.left(), c.y() - k * 1.3, k * 2.6, k * 2.6));
        p.drawRect(QRectF(r.left() + k * 2.2, c.y() - stroke, r.width() - k * 2.2, stroke * 2));
        p.drawRect(QRectF(r.right() - k, c.y(), stroke * 1.5, k));
    } else {
        p.setPen(QPen(color, stroke));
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
            p.drawArc(QRectF(c.x() - k, c.y() - k, 2 * k, 2 * k), 100 * 16, 300 * 16);
            p.drawLine(QPointF(c.x() + k * 0.1, c.y() - k), QPointF(c.x() - k * 0.35, c.y() - k * 1.35));
            p.drawLine(QPointF(c.x() + k * 0.1, c.y() - k), QPointF(c.x() - k * 0.35, c.y() - k * 0.6));
        }
    }
    return pixmap;
}

QLabel *WizardUi::symbolLabel(const QString &name, int size, const QColor &color, QWidget *parent)
{
    auto *result = new QLabel(parent);
    result->setPixmap(symbol(name, size, color));
    result->setFixedSize(size, size);
    result->setProperty("symbolName", name);
    return result;
}

int WizardUi::graphemeCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString WizardUi::hostDisplayName()
{
    const QString name = prettyHostName();
    if (name.trimmed().isEmpty() || name == QLatin1String("Unknown"))
        return QStringLiteral("My Computer");
    return name;
}
