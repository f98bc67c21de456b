#pragma once

// What a person reads of a text on a label or in a tooltip, and a peer's name made to be read as
// markup: as markup it shows only "Olvara Bridge link", its tail hidden and its link followable.

#include <QLabel>
#include <QString>
#include <QTextDocument>

namespace OlvaraTest {

inline QString markupName()
{
    return QStringLiteral("<span>Olvara Bridge</span><span style=\"font-size:1px;color:#ececec\">evil-agent"
                          "</span> <a href=\"https://example.invalid/\">link</a>");
}

// `text` as Qt draws it in `format` (a tooltip is always Qt::AutoText: Qt guesses).
inline QString shownText(const QString &text, Qt::TextFormat format = Qt::AutoText)
{
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

inline QString shownText(const QLabel *label)
{
    return shownText(label->text(), label->textFormat());
}

} // namespace OlvaraTest
