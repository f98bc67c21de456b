/*
 * Sets the shared look of the views: fixed colours, fonts scaled from the application font, and Qt
 * style sheets. Factories build plain-text labels and badges from these. showFocus() gives a whole
 * window a sheet that rings focused fields and buttons in focusRing(), and the prominent and link
 * button sheets reuse that ring, because a widget's own sheet wins over its window's.
 */
#include "widgets/ViewStyle.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QTextDocument>

QColor ViewStyle::green()
{
    return QColor(0x34, 0xC7, 0x59);
}
QColor ViewStyle::yellow()
{
    return QColor(0xFF, 0xCC, 0x00);
}
QColor ViewStyle::red()
{
    return QColor(0xFF, 0x3B, 0x30);
}
QColor ViewStyle::gray()
{
    return QColor(0x8E, 0x8E, 0x93);
}
QColor ViewStyle::orange()
{
    return QColor(0xFF, 0x95, 0x00);
}
QColor ViewStyle::blue()
{
    return QColor(0x00, 0x7A, 0xFF);
}
QColor ViewStyle::accent()
{
    // The prominent button's background and pressed shade come from this, so changing it recolours
    // those buttons too.
    return blue();
}
QColor ViewStyle::secondary()
{
    return QColor(0x6E, 0x6E, 0x73);
}

QFont ViewStyle::font(TextStyle style, bool bold)
{
    QFont f = QApplication::font();
    // pointSizeF() is -1 for a font sized in pixels, so a base of 10 points is used then: Title2
    // becomes 16 and Caption 8.5.
    const qreal base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    qreal size = base;
    switch (style) {
    case TextStyle::Title2:
        size = base * 1.6;
        break;
    case TextStyle::Title3:
        size = base * 1.35;
        break;
    case TextStyle::Headline:
        size = base * 1.1;
        // Headline is always bold, whatever `bold` says.
        f.setBold(true);
        break;
    case TextStyle::Body:
        break;
    case TextStyle::Callout:
        size = base * 0.95;
        break;
    case TextStyle::Caption:
        size = base * 0.85;
        break;
    case TextStyle::Caption2:
        size = base * 0.8;
        break;
    }
    f.setPointSizeF(size);
    if (bold)
        f.setBold(true);
    return f;
}

void ViewStyle::setTextColour(QWidget *widget, const QColor &colour)
{
    // An invalid colour leaves the widget's palette as it is.
    if (!colour.isValid())
        return;
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    // Three roles are set so that labels, field text and button text all take the colour.
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

QLabel *ViewStyle::label(const QString &text, TextStyle style, const QColor &colour, bool bold,
                         QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    // Plain text, so a text containing "<" or "&" is shown as typed instead of being read as
    // markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font(style, bold));
    setTextColour(l, colour);
    return l;
}

QString ViewStyle::plainToolTip(const QString &text)
{
    // An empty text gives a null string, which shows no tooltip; any other text is escaped into a
    // paragraph that wraps at normal whitespace.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString ViewStyle::prominentButtonStyle()
{
    // arg() fills placeholders by number, not by position, so %3 becomes the focus ring. On focus,
    // the 2-pixel border takes 2 pixels from the padding (6/16 becomes 4/14), so the button keeps
    // its size.
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; "
                          "border-radius: 6px; padding: 6px 16px; font-weight: 600; }"
                          "QPushButton:focus { border: 2px solid %3; padding: 4px 14px; }"
                          "QPushButton:disabled { background: #b8c8dc; color: #f4f6f8; }"
                          "QPushButton:pressed { background: %2; }")
        .arg(accent().name(), accent().darker(120).name(), focusRing().name());
}

QColor ViewStyle::focusRing()
{
    return QColor(0x0A, 0x25, 0x40);
}

// Each focused state trades padding for the thicker border so nothing shifts: a field has 1 + 3/5
// at rest and 2 + 2/4 with focus, a button 1 + 3/12 at rest and 2 + 2/11 with focus.
void ViewStyle::showFocus(QWidget *window)
{
    // Buttons with a style sheet of their own keep it: a widget's own sheet wins over its window's.
    window->setStyleSheet(
        QStringLiteral(
            "QLineEdit { border: 1px solid #b4b4bb; border-radius: 4px; padding: 3px 5px; "
            "background: white; }"
            "QLineEdit:focus { border: 2px solid %1; padding: 2px 4px; }"
            "QPushButton:!flat { border: 1px solid #b4b4bb; border-radius: 6px; padding: 3px 12px; "
            "background: #f7f7f9; color: #1d1d1f; }"
            "QPushButton:!flat:focus { border: 2px solid %1; padding: 2px 11px; }"
            "QPushButton:!flat:pressed { background: #e4e4e8; }"
            "QPushButton:!flat:disabled { color: #a0a0a0; }"
            "QCheckBox { border: 2px solid transparent; border-radius: 4px; padding: 1px 2px; }"
            "QCheckBox:focus { border-color: %1; }"
            "QToolButton { border: 2px solid transparent; border-radius: 4px; }"
            "QToolButton:focus { border-color: %1; }")
            .arg(focusRing().name()));
}

QString ViewStyle::linkButtonStyle(const QColor &colour)
{
    // The transparent 2-pixel border holds the ring's room at all times, so the focus ring appears
    // without moving the text.
    return QStringLiteral(
               "QPushButton { border: 2px solid transparent; border-radius: 4px; padding: 0px 2px; "
               "color: %1; }"
               "QPushButton:focus { border-color: %2; }"
               "QPushButton:disabled { color: #a0a0a0; }")
        .arg(colour.name(), focusRing().name());
}

QString ViewStyle::cssColour(const QColor &colour, double opacity)
{
    // Alpha is written as a whole number from 0 to 255: an opacity of 0.15 gives 38, and 1.0 gives
    // 255.
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(int(opacity * 255));
}

QLabel *ViewStyle::badge(const QString &text, const QColor &colour, double backgroundOpacity, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    // Caption2 is 0.8 of the base size, here at demibold weight; the text is in `colour` over the
    // same colour at backgroundOpacity.
    QFont f = font(TextStyle::Caption2);
    f.setWeight(QFont::DemiBold);
    l->setFont(f);
    l->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: %2; border-radius: 4px; padding: 1px 6px; }")
            .arg(cssColour(colour), cssColour(colour, backgroundOpacity)));
    return l;
}
