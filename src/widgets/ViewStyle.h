#pragma once

// The look shared by the tray's windows and the wizard: the fixed colours that stand for the
// desktop's system colours, the text styles (title, headline, caption) and small badge and label
// helpers.

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

class ViewStyle
{
public:
    enum class TextStyle { Title2, Title3, Headline, Body, Callout, Caption, Caption2 };

    static QColor green();
    static QColor yellow();
    static QColor red();
    static QColor gray();
    static QColor orange();
    static QColor blue();
    static QColor accent();
    static QColor secondary();

    static QFont font(TextStyle style, bool bold = false);
    // A label in a text style and colour (an invalid colour keeps the palette's). Its text is plain:
    // much of what the windows show comes from a server, an agent or the relay, never to be read as markup.
    static QLabel *label(const QString &text, TextStyle style, const QColor &colour = {}, bool bold = false,
                         QWidget *parent = nullptr);
    static void setTextColour(QWidget *widget, const QColor &colour);
    // A tooltip that shows `text` as it is (a tooltip has no text format of its own: Qt guesses).
    static QString plainToolTip(const QString &text);
    // A small rounded badge: `colour` text on the same colour at `backgroundOpacity`.
    static QLabel *badge(const QString &text, const QColor &colour, double backgroundOpacity,
                         QWidget *parent = nullptr);
    // The style sheet of a prominent (default) button: white on the accent colour, with a darker ring
    // while it has the keyboard focus.
    static QString prominentButtonStyle();
    // The ring round the control with the keyboard focus: dark enough to stand out at 3:1 or more from
    // white, the window's gray and the accent blue alike.
    static QColor focusRing();
    // Shows the ring on whichever text field, button or check box of `window` has the focus.
    static void showFocus(QWidget *window);
    // A button drawn as a link, with the ring when it has the focus.
    static QString linkButtonStyle(const QColor &colour);
    // "rgba(r, g, b, a)" for style sheets.
    static QString cssColour(const QColor &colour, double opacity = 1.0);
};
