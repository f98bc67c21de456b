#pragma once

// Wrapping that reads well: lines of even length rather than a last word left alone, and an address
// that is not broken after its scheme.

#include <QString>

class QFont;

namespace WrapText {

// The number of lines `text` takes in `font` when wrapped at word boundaries to `width`.
int lineCount(const QString &text, const QFont &font, int width);

// The narrowest width, up to `maxWidth`, at which `text` takes no more lines than at `maxWidth`: its
// lines come out of even length.
int balancedWidth(const QString &text, const QFont &font, int maxWidth);

// `text` as shown: a word joiner (invisible) after each "://", so that no line ends with a URL's
// scheme.
QString keepSchemesAttached(const QString &text);

} // namespace WrapText
