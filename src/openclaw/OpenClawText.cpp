#include "openclaw/OpenClawText.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTextBoundaryFinder>

namespace OpenClawText {

namespace {

// Position after the first `count` clusters, or -1 when the text has fewer.
qsizetype boundaryAfter(const QString &text, long count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    for (long i = 0; i < count; ++i) {
        position = finder.toNextBoundary();
        if (position < 0)
            return -1;
    }
    return position;
}

} // namespace

long graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    long count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString dropGraphemes(const QString &text, long count)
{
    const qsizetype position = boundaryAfter(text, count);
    return position < 0 ? QString() : text.mid(position);
}

QString leadingGraphemes(const QString &text, long count)
{
    const qsizetype position = boundaryAfter(text, count);
    return position < 0 ? text : text.left(position);
}

QString chatMessageText(const QJsonValue &message)
{
    if (message.isString())
        return message.toString();
    if (!message.isObject())
        return {};
    const QJsonObject object = message.toObject();
    const QJsonValue content = object.value(QLatin1String("content"));
    if (content.isString())
        return content.toString();
    if (content.isArray()) {
        QString text;
        for (const QJsonValue &part : content.toArray()) {
            if (part.isString())
                text += part.toString();
            else if (part.isObject() && part.toObject().value(QLatin1String("text")).isString())
                text += part.toObject().value(QLatin1String("text")).toString();
        }
        return text;
    }
    return object.value(QStringLiteral("text")).toString();
}

} // namespace OpenClawText
