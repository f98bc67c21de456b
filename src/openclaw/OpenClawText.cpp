#include "openclaw/OpenClawText.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>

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

// JavaScript's \s without \n, and with it.
const QString jsInlineSpace =
    QStringLiteral("[\\t\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
                   "\\x{205f}\\x{3000}\\x{feff}]");
const QString jsSpace = jsInlineSpace.chopped(1) + QStringLiteral("\\n]");

bool isJsSpace(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x09 && u <= 0x0d) || u == 0x20 || u == 0xa0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200a) || u == 0x2028 || u == 0x2029 || u == 0x202f || u == 0x205f ||
           u == 0x3000 || u == 0xfeff;
}

// The gateway's check for a time stamp already present: then it adds none.
bool hasTimestampEnvelope(const QString &text)
{
    static const QRegularExpression envelope(QStringLiteral("^\\[.*\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}"));
    return envelope.match(text).hasMatch();
}

// A leading "[...]" the display takes for a channel's envelope: a date and time, or a channel name.
QString withoutEnvelope(const QString &text)
{
    static const QRegularExpression prefix(QStringLiteral("^\\[([^\\]]+)\\]") + jsSpace +
                                           QStringLiteral("*"));
    static const QRegularExpression isoTime(QStringLiteral("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}Z\\b"));
    static const QRegularExpression time(QStringLiteral("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}\\b"));
    static const QStringList channels{
        QStringLiteral("WebChat"),     QStringLiteral("WhatsApp"), QStringLiteral("Telegram"),
        QStringLiteral("Signal"),      QStringLiteral("Slack"),    QStringLiteral("Discord"),
        QStringLiteral("Google Chat"), QStringLiteral("iMessage"), QStringLiteral("Teams"),
        QStringLiteral("Matrix"),      QStringLiteral("Zalo"),     QStringLiteral("Zalo Personal"),
        QStringLiteral("BlueBubbles")};
    const QRegularExpressionMatch match = prefix.match(text);
    if (!match.hasMatch())
        return text;
    const QString header = match.captured(1);
    const bool envelope = isoTime.match(header).hasMatch() || time.match(header).hasMatch() ||
                          std::any_of(channels.begin(), channels.end(), [&](const QString &channel) {
                              return header.startsWith(channel + QLatin1Char(' '));
                          });
    return envelope ? text.mid(match.capturedLength()) : text;
}

QString withoutMessageIdLines(const QString &text)
{
    if (!text.contains(QLatin1String("[message_id:"), Qt::CaseInsensitive))
        return text;
    static const QRegularExpression idLine(QStringLiteral("^") + jsSpace + QStringLiteral("*\\[message_id:") +
                                               jsSpace + QStringLiteral("*[^\\]]+\\]") + jsSpace +
                                               QStringLiteral("*$"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression lineEnd(QStringLiteral("\\r?\\n"));
    const QStringList lines = text.split(lineEnd);
    QStringList kept;
    for (const QString &line : lines) {
        if (!idLine.match(line).hasMatch())
            kept.append(line);
    }
    return kept.size() == lines.size() ? text : kept.join(QLatin1Char('\n'));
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

QString jsTrimmed(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isJsSpace(text.at(start)))
        ++start;
    while (end > start && isJsSpace(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QString asShown(const QString &message)
{
    QString text = asStored(message);
    if (jsTrimmed(text).isEmpty())
        return text;
    // The time stamp the gateway puts before a message that has none: the display takes it off
    // again, and with it nothing of the message, but the message's own leading spaces are collapsed
    // behind it.
    if (!hasTimestampEnvelope(text) && !text.contains(QLatin1String("Current time: ")))
        text = QStringLiteral("[Mon 2000-01-03 00:00 UTC] ") + text;
    static const QRegularExpression inlineSpaces(jsInlineSpace + QStringLiteral("+"));
    text = jsTrimmed(text.replace(inlineSpaces, QStringLiteral(" ")));
    // The prompt's clean-up, line by line: thinking directives out, the line's end trimmed.
    static const QRegularExpression think(
        QStringLiteral("(^|") + jsSpace + QStringLiteral(")/(?:thinking|think|t)(?=$|") + jsSpace +
            QStringLiteral("|:)(?:") + jsSpace + QStringLiteral("*:") + jsSpace + QStringLiteral("*|") +
            jsSpace + QStringLiteral("+)?[A-Za-z-]*"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression doubleSpace(QStringLiteral("[ \\t]{2,}"));
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        line.replace(think, QStringLiteral("\\1")).replace(doubleSpace, QStringLiteral(" "));
        qsizetype end = line.size();
        while (end > 0 && isJsSpace(line.at(end - 1)))
            --end;
        line.truncate(end);
    }
    text = lines.join(QLatin1Char('\n'));
    // The display.
    static const QRegularExpression stamp(
        QStringLiteral("^\\[[A-Za-z]{3} \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}[^\\]]*\\] *"));
    text.remove(stamp);
    text = withoutMessageIdLines(withoutEnvelope(text));
    static const QRegularExpression audioTag(QStringLiteral("\\[\\[") + jsSpace +
                                                 QStringLiteral("*audio_as_voice") + jsSpace +
                                                 QStringLiteral("*\\]\\]"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression replyTag(
        QStringLiteral("\\[\\[") + jsSpace + QStringLiteral("*(?:reply_to_current|reply_to") + jsSpace +
            QStringLiteral("*:") + jsSpace + QStringLiteral("*[^\\]\\n]+)") + jsSpace +
            QStringLiteral("*\\]\\]"),
        QRegularExpression::CaseInsensitiveOption);
    return text.remove(audioTag).remove(replyTag);
}

QString looselyShown(const QString &text)
{
    QString loose;
    const QString folded = text.normalized(QString::NormalizationForm_KC).toCaseFolded();
    for (const char32_t c : folded.toUcs4()) {
        if (QChar::isLetterOrNumber(c))
            loose.append(QString::fromUcs4(&c, 1));
    }
    return loose;
}

QString truncationMark()
{
    return QStringLiteral("\n...(truncated)...");
}

bool sameShownText(const QString &shown, const QString &whole)
{
    const QString wholeTrimmed = jsTrimmed(whole);
    if (jsTrimmed(shown) == wholeTrimmed)
        return true;
    if (!shown.endsWith(truncationMark()))
        return false;
    const QString start = jsTrimmed(shown.chopped(truncationMark().size()));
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
