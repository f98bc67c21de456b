#pragma once
// Small building blocks shared by the setup wizard's steps: text styles, prominent buttons, symbol
// labels, and character counting as the person sees characters. Colours and symbols come from
// ViewStyle and SymbolIcon, shared with the tray's windows.

#include <QColor>
#include <QPixmap>
#include <QString>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QLineEdit;
class QPushButton;
class QWidget;

class WizardUi
{
public:
    enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, caption, caption2 };

    // A label in `style`; `bold` adds weight to styles that are not bold already.
    static QLabel *label(const QString &text, TextStyle style = TextStyle::body, QWidget *parent = nullptr);
    static QLabel *boldLabel(const QString &text, TextStyle style, QWidget *parent = nullptr);
    static void setStyle(QWidget *widget, TextStyle style, bool bold = false);
    // A wrapping, centred label of at most `maxWidth` pixels (0: no limit) in the secondary colour.
    static QLabel *paragraph(const QString &text, int maxWidth = 0, TextStyle style = TextStyle::body,
                             QWidget *parent = nullptr);

    // The filled accent-coloured button of primary actions.
    static QPushButton *prominentButton(const QString &text, QWidget *parent = nullptr);
    // A text-only button (links, "Skip for now").
    static QPushButton *borderlessButton(const QString &text, QWidget *parent = nullptr);
    // The row at the foot of a step or sheet: `leading` (Skip, Pair Again, ...) on the left when
    // given, and `forward` (Continue, Done) in the bottom right corner at one width, so that it
    // stands in the same place on every page.
    static QHBoxLayout *forwardRow(QPushButton *forward, QWidget *leading = nullptr);

    // A small indeterminate indicator inside `button`, shown in place of its text while busy.
    static QProgressBar *busyIndicator(QPushButton *button, int width);
    static void setBusy(QPushButton *button, QProgressBar *indicator, bool busy, const QString &text);
    // Sets the text of a bound field only when it differs, so typing keeps its cursor.
    static void syncText(QLineEdit *field, const QString &text);

    // Lists rebuilt on every change: which of `list`'s controls has the focus (empty: none), told
    // apart by object name and "modelId", so that its new copy can have it back.
    static QString focusKey(const QWidget *list);
    // Puts the controls shown in `list` in the Tab order in the order they were made, followed by
    // `after` (the controls under the list), and gives the focus to the one that matches `focusKey`.
    static void orderTabs(QWidget *list, const QList<QWidget *> &after, const QString &focusKey);

    // A drawn symbol ("checkmark.circle.fill", "xmark.circle", ...) at a fixed size.
    static QLabel *symbolLabel(const QString &name, int size, const QColor &color, QWidget *parent = nullptr);

    // Characters as the person sees them (grapheme clusters), not UTF-16 units.
    static int graphemeCount(const QString &text);

    // This machine's name as people see it, or "My Computer" when it has none.
    static QString hostDisplayName();
};
