/*
 * Counts wrapped lines by laying `text` out in a throwaway QTextLayout, then uses that count to
 * search for the narrowest width that still needs no more lines; keepSchemesAttached only inserts
 * an invisible word joiner after each "://".
 */
#include "widgets/WrapText.h"

#include <QFont>
#include <QTextLayout>

namespace WrapText {

int lineCount(const QString &text, const QFont &font, int width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

int balancedWidth(const QString &text, const QFont &font, int maxWidth)
{
    const int lines = lineCount(text, font, maxWidth);
    int low = 1;
    int high = maxWidth;
    // Bisects 1..maxWidth, assuming a narrower width never takes fewer lines; `high` always holds
    // a width that fits in `lines`, so it is the answer once the range closes. A `maxWidth` below
    // 1 is returned unchanged.
    while (low < high) {
        const int middle = (low + high) / 2;
        if (lineCount(text, font, middle) <= lines)
            high = middle;
        else
            low = middle + 1;
    }
    return high;
}

QString keepSchemesAttached(const QString &text)
{
    QString shown = text;
    return shown.replace(QStringLiteral("://"), QStringLiteral("://\u2060"));
}

} // namespace WrapText
