#include "openclaw/OpenClawText.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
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

QString asStored(const QString &message)
{
    QString stored = message.normalized(QString::NormalizationForm_C);
    stored.removeIf([](QChar c) {
        const char16_t unit = c.unicode();
        return (unit < 0x20 && unit != u'\t' && unit != u'\n' && unit != u'\r') || unit == 0x7f;
    });
    return stored;
}

QString truncationMark()
{
    return QStringLiteral("\n...(truncated)...");
}

bool sameShownText(const QString &shown, const QString &whole)
{
    const QString wholeTrimmed = whole.trimmed();
    if (shown == wholeTrimmed)
        return true;
    if (!shown.endsWith(truncationMark()))
        return false;
    const QString start = shown.chopped(truncationMark().size()).trimmed();
    return !start.isEmpty() && wholeTrimmed.startsWith(start);
}

QString collectedHeading()
{
    return QStringLiteral("[Queued messages while agent was busy]");
}

std::optional<QStringList> collectedMessages(const QString &turn)
{
    if (!turn.startsWith(collectedHeading()))
        return std::nullopt;
    // Each block is numbered from 1 in order; a block header with the wrong number is text of the
    // message before it.
    static const QRegularExpression block(QStringLiteral("\n\n---\nQueued #(\\d+)(?: \\(from [^\n]*\\))?\n"));
    QStringList messages;
    qsizetype start = -1;
    QRegularExpressionMatchIterator it = block.globalMatch(turn, collectedHeading().size());
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (match.captured(1).toLongLong() != messages.size() + 1)
            continue;
        if (start >= 0)
            messages.last() = turn.mid(start, match.capturedStart() - start).trimmed();
        messages.append(QString());
        start = match.capturedEnd();
    }
    if (messages.isEmpty())
        return std::nullopt;
    messages.last() = turn.mid(start).trimmed();
    return messages;
}

} // namespace OpenClawText
