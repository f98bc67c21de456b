/*
 * Makes the labels, buttons, rows and busy indicators the wizard's steps are built from, with
 * point sizes from one table and text always shown as plain text. It also keeps keyboard focus
 * across lists that are rebuilt: focusKey is read before the old rows go, and orderTabs is called
 * once the new rows exist, so that the matching new control takes the focus back.
 */
#include "wizard/WizardUi.h"

#include "platform/StoredNames.h"
#include "platform/SystemInfo.h"
#include "widgets/SymbolIcon.h"
#include "widgets/ViewStyle.h"

#include <QApplication>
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
    // Reached only for a value outside the enum; it falls back to the body size.
    return 11;
}

bool boldByDefault(WizardUi::TextStyle style)
{
    // Only headline is bold without asking, so setStyle with bold false still gives a bold
    // headline.
    return style == WizardUi::TextStyle::headline;
}

// A wrapping label that works out its height at its own width: a layout asks for the height at
// the width it offers, which is wider than a label held narrower, and the last lines got cut off.
class ParagraphLabel : public QLabel
{
public:
    using QLabel::QLabel;
    int heightForWidth(int width) const override
    {
        // Clamping to the label's own width gives the true wrapped height: a layout offering 600
        // pixels to a 380-pixel label gets the height of the text wrapped at 380.
        return QLabel::heightForWidth(qMin(width, maximumWidth()));
    }
};

} // namespace

QLabel *WizardUi::label(const QString &text, TextStyle style, QWidget *parent)
{
    auto *result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    setStyle(result, style);
    return result;
}

QLabel *WizardUi::boldLabel(const QString &text, TextStyle style, QWidget *parent)
{
    auto *result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    setStyle(result, style, true);
    return result;
}

void WizardUi::setStyle(QWidget *widget, TextStyle style, bool bold)
{
    QFont font = widget->font();
    font.setPointSize(pointSize(style));
    font.setBold(bold || boldByDefault(style));
    widget->setFont(font);
}

QLabel *WizardUi::paragraph(const QString &text, int maxWidth, TextStyle style, QWidget *parent)
{
    auto *result = new ParagraphLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    setStyle(result, style);
    result->setWordWrap(true);
    result->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // A fixed width lets the layout ask for the right height of the wrapped text.
    if (maxWidth > 0)
        result->setFixedWidth(maxWidth);
    ViewStyle::setTextColour(result, ViewStyle::secondary());
    return result;
}

QPushButton *WizardUi::prominentButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setMinimumHeight(30);
    button->setStyleSheet(ViewStyle::prominentButtonStyle());
    return button;
}

QPushButton *WizardUi::borderlessButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(ViewStyle::linkButtonStyle(ViewStyle::accent()));
    return button;
}

QHBoxLayout *WizardUi::forwardRow(QPushButton *forward, QWidget *leading)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    if (leading)
        row->addWidget(leading);
    row->addStretch(1);
    forward->setMinimumWidth(120);
    // Clears any earlier maximum, so that a long label can widen the button past 120.
    forward->setMaximumWidth(QWIDGETSIZE_MAX);
    // At the foot of the row, so a taller button beside it does not lift it.
    row->addWidget(forward, 0, Qt::AlignBottom);
    return row;
}

namespace {

QString keyOf(const QWidget *widget)
{
    // The newline keeps the two parts apart, so that a name and a modelId cannot run together into
    // another pair's key.
    return widget->objectName() + QLatin1Char('\n') + widget->property("modelId").toString();
}

} // namespace

QString WizardUi::focusKey(const QWidget *list)
{
    const QWidget *focus = QApplication::focusWidget();
    // Focus held by a control outside the list, or by none, gives the empty key.
    return focus && list->isAncestorOf(focus) ? keyOf(focus) : QString();
}

void WizardUi::orderTabs(QWidget *list, const QList<QWidget *> &after, const QString &focusKey)
{
    QWidget *previous = nullptr;
    const auto append = [&previous](QWidget *widget) {
        if (previous)
            QWidget::setTabOrder(previous, widget);
        previous = widget;
    };
    // Rows made just now are not shown yet; old ones on their way out, and what they hold, are hidden.
    const auto hidden = [list](const QWidget *widget) {
        for (; widget && widget != list; widget = widget->parentWidget()) {
            // A widget created but not yet shown is hidden without the explicit show/hide flag, so
            // only widgets hidden with hide() (or inside one) are left out.
            if (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
                return true;
        }
        return false;
    };
    for (QWidget *widget : list->findChildren<QWidget *>()) {
        // Controls without the TabFocus bit, such as plain labels, never enter the chain.
        if (hidden(widget) || !(widget->focusPolicy() & Qt::TabFocus))
            continue;
        append(widget);
        // Every match is given the focus, so when several controls share a key the last one
        // reached keeps it.
        if (!focusKey.isEmpty() && keyOf(widget) == focusKey)
            widget->setFocus(Qt::OtherFocusReason);
    }
    // Controls in `after` are appended whatever their visibility or focus policy.
    for (QWidget *widget : after)
        append(widget);
}

QProgressBar *WizardUi::busyIndicator(QPushButton *button, int width)
{
    auto *layout = new QHBoxLayout(button);
    layout->setContentsMargins(6, 0, 6, 0);
    auto *indicator = new QProgressBar(button);
    // A range of 0 to 0 turns the bar into an indeterminate busy animation.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(width, 6);
    // Hidden until setBusy shows it.
    indicator->hide();
    layout->addWidget(indicator, 0, Qt::AlignCenter);
    return indicator;
}

void WizardUi::setBusy(QPushButton *button, QProgressBar *indicator, bool busy, const QString &text)
{
    // The caller passes the button's text each time; while busy it is cleared so the indicator
    // shows alone.
    button->setText(busy ? QString() : text);
    indicator->setVisible(busy);
}

void WizardUi::syncText(QLineEdit *field, const QString &text)
{
    // setText moves the cursor to the end, so an unchanged value is left alone.
    if (field->text() != text)
        field->setText(text);
}

QLabel *WizardUi::symbolLabel(const QString &name, int size, const QColor &color, QWidget *parent)
{
    auto *result = new QLabel(parent);
    result->setPixmap(SymbolIcon::drawn(name, size, color));
    result->setFixedSize(size, size);
    result->setProperty("symbolName", name);
    return result;
}

int WizardUi::graphemeCount(const QString &text)
{
    // Empty text is answered at once as 0.
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // Each boundary past the start ends one character: "e" followed by a combining accent is two
    // UTF-16 units but one boundary, so the count is 1.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString WizardUi::hostDisplayName()
{
    const QString name = prettyHostName();
    // A name of only whitespace, or the literal "Unknown", falls back to the default bridge name.
    if (name.trimmed().isEmpty() || name == QLatin1String("Unknown"))
        return QString(SettingsKey::bridgeNameDefault);
    return name;
}
