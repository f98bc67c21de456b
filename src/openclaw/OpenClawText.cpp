/*
 * Reproduces, in JavaScript's terms, how the gateway and its display turn a sent message into the
 * text that history shows, and compares the two. asShown runs the chain: asStored's normalisation,
 * a time stamp put before the text and later taken off, the inline directives taken out in the
 * gateway's order, per-line "/think" removal and space collapsing, and then removal of the
 * display's envelope, message-id lines and reply or audio tags. Patterns follow JavaScript's \s
 * (jsSpace, isJsSpace) and its ASCII-only case folding (anyCase) rather than Qt's own. The file
 * also holds grapheme-cluster counting and cutting, the text of a chat message, a match that
 * allows for the display's truncation mark, and the splitting of a turn that collected queued
 * messages.
 */
#include "openclaw/OpenClawText.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <functional>

namespace OpenClawText {

namespace {

// Position after the first `count` clusters, or -1 when the text has fewer.
qsizetype boundaryAfter(const QString &text, long count)
{
    // Counting 2 in "ab" gives 2, and counting 3 gives -1, as toNextBoundary returns -1 past the
    // end; counting 0 gives 0.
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
// chopped(1) drops the class's closing ']' so that "\n]" can end it: the same class with newline
// added.
const QString jsSpace = jsInlineSpace.chopped(1) + QStringLiteral("\\n]");

bool isJsSpace(QChar c)
{
    const char16_t u = c.unicode();
    // 0x09 to 0x0d takes in '\n', so this is jsSpace, not jsInlineSpace.
    return (u >= 0x09 && u <= 0x0d) || u == 0x20 || u == 0xa0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200a) || u == 0x2028 || u == 0x2029 || u == 0x202f || u == 0x205f ||
           u == 0x3000 || u == 0xfeff;
}

// The gateway's check for a time stamp already present: then it adds none.
bool hasTimestampEnvelope(const QString &text)
{
    // A '[' first, and a date with hour and minute later on the same first line, since '.' stops
    // at a newline.
    static const QRegularExpression envelope(QStringLiteral("^\\[.*\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}"));
    return envelope.match(text).hasMatch();
}

// A leading "[...]" the display takes for a channel's envelope: a date and time, or a channel name.
QString withoutEnvelope(const QString &text)
{
    // The spaces after the brackets, newlines too, are in the match, so cutting capturedLength
    // takes them off as well.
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
    // A header that is neither a date-time nor a listed channel name followed by a space is kept:
    // "[note] hi" comes back as it is.
    const bool envelope = isoTime.match(header).hasMatch() || time.match(header).hasMatch() ||
                          std::any_of(channels.begin(), channels.end(), [&](const QString &channel) {
                              return header.startsWith(channel + QLatin1Char(' '));
                          });
    return envelope ? text.mid(match.capturedLength()) : text;
}

QString withoutMessageIdLines(const QString &text)
{
    // Quick check first: without "[message_id:" in any case, the text comes back untouched.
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
    // Unchanged text comes back as it was, "\r\n" included; once a line goes, the rest is joined
    // with '\n' only.
    return kept.size() == lines.size() ? text : kept.join(QLatin1Char('\n'));
}

// A directive name as the gateway's case-insensitive JavaScript patterns take it: only ASCII letters
// fold (PCRE would also take "ſ" for "s").
QString anyCase(QLatin1StringView name)
{
    QString pattern;
    for (const char c : name) {
        const QChar letter = QLatin1Char(c);
        if (letter.isLetter())
            pattern += QLatin1Char('[') + letter.toLower() + letter.toUpper() + QLatin1Char(']');
        else
            pattern += QRegularExpression::escape(QString(letter));
    }
    return pattern;
}

QString namesPattern(std::initializer_list<QLatin1StringView> names)
{
    QStringList alternatives;
    for (const QLatin1StringView name : names)
        alternatives.append(anyCase(name));
    // The slash must begin the text or follow a space, and the name must end the text or be
    // followed by a space or colon: "/think:high" and "go /v" match, while "/thinker" and
    // "a/think" do not.
    return QStringLiteral("(?:^|") + jsSpace + QStringLiteral(")/(?:") + alternatives.join(QLatin1Char('|')) +
           QStringLiteral(")(?=$|") + jsSpace + QStringLiteral("|:)");
}

// JavaScript's slice(): a negative bound counts from the end.
QString jsSlice(const QString &text, qsizetype from, qsizetype to)
{
    const auto clamp = [&](qsizetype at) {
        // With a size of 10, -3 becomes 7 and 20 becomes 10; a from at or past to gives an empty
        // string.
        return at < 0 ? std::max<qsizetype>(0, text.size() + at) : std::min(at, text.size());
    };
    from = clamp(from);
    to = clamp(to);
    return from < to ? text.mid(from, to - from) : QString();
}

// What each directive's extraction leaves when it found one: every run of whitespace one space.
QString collapsed(const QString &text)
{
    // Used only after a directive was found: "a \t\n b" becomes "a b", with newlines collapsed
    // too.
    static const QRegularExpression spaces(jsSpace + QStringLiteral("+"));
    return jsTrimmed(QString(text).replace(spaces, QStringLiteral(" ")));
}

// body.replace(match[0], " "): the first place the matched text stands, which may come before the match.
QString replacedFirst(const QString &text, const QRegularExpressionMatch &match)
{
    const qsizetype at = text.indexOf(match.captured(0));
    return text.left(at) + QLatin1Char(' ') + text.mid(at + match.capturedLength());
}

qsizetype afterSpaces(const QString &text, qsizetype i)
{
    while (i < text.size() && isJsSpace(text.at(i)))
        ++i;
    return i;
}

// Past the spaces, one colon and the spaces after it that may stand before a directive's argument.
qsizetype afterArgumentPrefix(const QString &text, qsizetype i)
{
    i = afterSpaces(text, i);
    // Only one colon is skipped: after "/think :: high" the argument starts at the second colon,
    // so no level word is taken.
    return i < text.size() && text.at(i) == QLatin1Char(':') ? afterSpaces(text, i + 1) : i;
}

// A level directive ("/think high", "/verbose: on"): its name, then a word of letters and dashes.
QString withoutLevelDirective(const QString &text, const QRegularExpression &names)
{
    const QRegularExpressionMatch match = names.match(text);
    if (!match.hasMatch())
        return jsTrimmed(text);
    qsizetype i = afterArgumentPrefix(text, match.capturedEnd());
    // Only ASCII letters and dashes form the word: "go /think high now" gives "go now", while
    // "/think hö" leaves "ö".
    while (i < text.size() &&
           ((text.at(i).isLetter() && text.at(i).unicode() < 0x80) || text.at(i) == QLatin1Char('-')))
        ++i;
    return collapsed(text.left(match.capturedStart()) + QLatin1Char(' ') + text.mid(i));
}

QString withoutReplacedDirective(const QString &text, const QRegularExpression &directive)
{
    const QRegularExpressionMatch match = directive.match(text);
    // Without a match the text is only trimmed; either way, the result is trimmed.
    return match.hasMatch() ? collapsed(replacedFirst(text, match)) : jsTrimmed(text);
}

// "/exec" and "/queue" take option tokens after them; the first token that is none ends them.
QString withoutOptionDirective(const QString &text, const QRegularExpression &directive,
                               QLatin1StringView name,
                               const std::function<bool(const QString &token, bool &last)> &isOption)
{
    const QRegularExpressionMatch match = directive.match(text);
    if (!match.hasMatch())
        return jsTrimmed(text);
    // As the gateway finds it: the name in lower case within the match (-1 when written otherwise).
    const qsizetype start = match.capturedStart() + match.captured(0).indexOf(name);
    const qsizetype argsStart = start + name.size();
    const QString args = jsSlice(text, argsStart, text.size());
    qsizetype i = afterArgumentPrefix(args, 0);
    // consumed counts from argsStart: the spaces and colon after the name, then each option token
    // with the spaces after it.
    qsizetype consumed = i;
    while (i < args.size()) {
        i = afterSpaces(args, i);
        const qsizetype tokenStart = i;
        while (i < args.size() && !isJsSpace(args.at(i)))
            ++i;
        // An empty token means the arguments are used up.
        if (tokenStart == i)
            break;
        const QString token = args.mid(tokenStart, i - tokenStart);
        i = afterSpaces(args, i);
        bool last = false;
        // The first token that is not an option stays in the text: "/queue collect debounce:2s hi"
        // leaves "hi".
        if (!isOption(token, last))
            break;
        consumed = i;
        // default, reset and clear end the options even when more follow: "/queue reset collect"
        // leaves "collect".
        if (last)
            break;
    }
    return collapsed(jsSlice(text, 0, start) + QLatin1Char(' ') + text.mid(argsStart + consumed));
}

bool isExecOption(const QString &token, bool &)
{
    const qsizetype eq = token.indexOf(QLatin1Char('='));
    const qsizetype colon = token.indexOf(QLatin1Char(':'));
    // The key ends at the earlier of '=' and ':'; no separator, or one at the start, means no
    // option: "host=gw" and "ask:on" count, "=x" does not.
    const qsizetype at = eq < 0 ? colon : colon < 0 ? eq : std::min(eq, colon);
    if (at <= 0)
        return false;
    const QString key = token.left(at).toLower();
    return key == QLatin1String("host") || key == QLatin1String("security") || key == QLatin1String("ask") ||
           key == QLatin1String("node");
}

bool isQueueOption(const QString &token, bool &last)
{
    static const QStringList modes{
        QStringLiteral("queue"),         QStringLiteral("queued"),        QStringLiteral("interrupt"),
        QStringLiteral("interrupts"),    QStringLiteral("abort"),         QStringLiteral("steer"),
        QStringLiteral("steering"),      QStringLiteral("followup"),      QStringLiteral("follow-ups"),
        QStringLiteral("followups"),     QStringLiteral("collect"),       QStringLiteral("coalesce"),
        QStringLiteral("steer+backlog"), QStringLiteral("steer-backlog"), QStringLiteral("steer_backlog")};
    const QString lowered = token.toLower();
    if (lowered == QLatin1String("default") || lowered == QLatin1String("reset") ||
        lowered == QLatin1String("clear")) {
        last = true;
        return true;
    }
    for (const QLatin1StringView option :
         {QLatin1StringView("debounce"), QLatin1StringView("cap"), QLatin1StringView("drop")}) {
        // The separator must follow the key at once: "cap:5" and "drop=old" count, while "cap"
        // alone does not.
        if (lowered.startsWith(option) && lowered.size() > option.size() &&
            (lowered.at(option.size()) == QLatin1Char(':') || lowered.at(option.size()) == QLatin1Char('=')))
            return true;
    }
    return modes.contains(lowered);
}

// The inline directives the reply pipeline takes out of the whole message before the agent sees it,
// in its order; then inline "/status" and one inline simple command ("/help", "/whoami", …).
QString withoutInlineDirectives(QString text)
{
    static const QRegularExpression think(
        namesPattern({QLatin1StringView("thinking"), QLatin1StringView("think"), QLatin1StringView("t")}));
    static const QRegularExpression verbose(
        namesPattern({QLatin1StringView("verbose"), QLatin1StringView("v")}));
    static const QRegularExpression trace(namesPattern({QLatin1StringView("trace")}));
    static const QRegularExpression fast(namesPattern({QLatin1StringView("fast")}));
    static const QRegularExpression reasoning(
        namesPattern({QLatin1StringView("reasoning"), QLatin1StringView("reason")}));
    static const QRegularExpression elevated(
        namesPattern({QLatin1StringView("elevated"), QLatin1StringView("elev")}));
    static const QRegularExpression exec(namesPattern({QLatin1StringView("exec")}));
    static const QRegularExpression status(namesPattern({QLatin1StringView("status")}) +
                                           QStringLiteral("(?:") + jsSpace + QStringLiteral("*:") + jsSpace +
                                           QStringLiteral("*)?"));
    static const QRegularExpression model(
        namesPattern({QLatin1StringView("model")}) + jsSpace + QStringLiteral("*:?") + jsSpace +
        QStringLiteral("*([A-Za-z0-9_.:@-]+(?:/[A-Za-z0-9_.:@-]+)*)?(?:") + jsSpace + QStringLiteral("+(?:") +
        anyCase(QLatin1StringView("--runtime")) + QLatin1Char('|') + anyCase(QLatin1StringView("runtime=")) +
        QLatin1Char('|') + anyCase(QLatin1StringView("harness=")) + QStringLiteral(")") + jsSpace +
        QStringLiteral("*([A-Za-z0-9_.:-]+))?"));
    static const QRegularExpression queue(namesPattern({QLatin1StringView("queue")}));
    // Each pass works on the previous one's output and takes out only the first match of its
    // directive, so the order changes the result.
    for (const QRegularExpression *level : {&think, &verbose, &trace, &fast, &reasoning, &elevated})
        text = withoutLevelDirective(text, *level);
    text = withoutOptionDirective(text, exec, QLatin1StringView("/exec"), isExecOption);
    text = withoutReplacedDirective(text, status);
    text = withoutReplacedDirective(text, model);
    text = withoutOptionDirective(text, queue, QLatin1StringView("/queue"), isQueueOption);
    // Inline "/status" everywhere, then one simple command: inline whitespace collapsed, lines kept.
    static const QRegularExpression inlineSpaces(jsInlineSpace + QStringLiteral("+"));
    // Here every "/status" goes, not only the first, and runs of spaces within a line become one
    // while newlines stay.
    text = jsTrimmed(
        jsTrimmed(text).replace(status, QStringLiteral(" ")).replace(inlineSpaces, QStringLiteral(" ")));
    static const QRegularExpression simple(
        namesPattern({QLatin1StringView("help"), QLatin1StringView("commands"), QLatin1StringView("whoami"),
                      QLatin1StringView("id")}));
    // Only the first simple command is cut.
    if (const QRegularExpressionMatch match = simple.match(text); match.hasMatch())
        text = jsTrimmed(replacedFirst(text, match).replace(inlineSpaces, QStringLiteral(" ")));
    return text;
}

} // namespace

long graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    long count = 0;
    // Counts the boundaries after the start: an empty text counts 0, and "a" followed by "e" with
    // a combining accent counts 2.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString dropGraphemes(const QString &text, long count)
{
    const qsizetype position = boundaryAfter(text, count);
    // Fewer clusters than count give an empty string here, and the whole text in leadingGraphemes.
    return position < 0 ? QString() : text.mid(position);
}

QString leadingGraphemes(const QString &text, long count)
{
    const qsizetype position = boundaryAfter(text, count);
    return position < 0 ? text : text.left(position);
}

QString chatMessageText(const QJsonValue &message)
{
    // The result is a plain string, a "content" string, the joined parts of a "content" array, or
    // else the object's own "text"; anything else gives an empty string.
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
        // Parts of any other shape are passed over, so ["a", 5, {"text":"b"}] gives "ab".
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
    // NFC first; then every C0 control except tab, newline and carriage return is dropped, and so
    // is DEL.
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
    // A message of spaces only comes back as stored, with no stamp and no directive handling.
    if (jsTrimmed(text).isEmpty())
        return text;
    // The time stamp the gateway puts before a message that has none: the display takes it off
    // again, and with it nothing of the message, but the message's own leading spaces are collapsed
    // behind it.
    if (!hasTimestampEnvelope(text) && !text.contains(QLatin1String("Current time: ")))
        text = QStringLiteral("[Mon 2000-01-03 00:00 UTC] ") + text;
    text = withoutInlineDirectives(text);
    // Group 1 keeps the space before the directive, so replacing with "\1" leaves it in place;
    // every "/think", "/t" or "/thinking" with its level word goes from each line.
    static const QRegularExpression think(
        QStringLiteral("(^|") + jsSpace + QStringLiteral(")/(?:") + anyCase(QLatin1StringView("thinking")) +
        QLatin1Char('|') + anyCase(QLatin1StringView("think")) + QLatin1Char('|') +
        anyCase(QLatin1StringView("t")) + QStringLiteral(")(?=$|") + jsSpace + QStringLiteral("|:)(?:") +
        jsSpace + QStringLiteral("*:") + jsSpace + QStringLiteral("*|") + jsSpace +
        QStringLiteral("+)?[A-Za-z-]*"));
    static const QRegularExpression doubleSpace(QStringLiteral("[ \\t]{2,}"));
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        // Runs of spaces and tabs become one, then trailing JavaScript spaces are cut from the
        // line.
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
    // Only a stamp of this shape at the very start goes, whether it was added above or is the
    // message's own.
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
    // remove() takes out every tag, not only the first.
    return text.remove(audioTag).remove(replyTag);
}

QString truncationMark()
{
    return QStringLiteral("\n...(truncated)...");
}

bool sameShownText(const QString &shown, const QString &whole)
{
    const QString wholeTrimmed = jsTrimmed(whole);
    // Equal after trimming JavaScript spaces at both ends.
    if (jsTrimmed(shown) == wholeTrimmed)
        return true;
    if (!shown.endsWith(truncationMark()))
        return false;
    const QString start = jsTrimmed(shown.chopped(truncationMark().size()));
    // A shown text that is only the mark matches nothing, while "Hello wor" followed by
    // truncationMark() matches "Hello world".
    return !start.isEmpty() && wholeTrimmed.startsWith(start);
}

QString collectedHeading()
{
    return QStringLiteral("[Queued messages while agent was busy]");
}

std::optional<QStringList> collectedMessages(const QString &turn)
{
    // Not a collected turn unless it begins with the heading exactly.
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
        // With headers #1, #3, #2 in that order, #3 is text of message 1, and #2 starts message 2.
        if (match.captured(1).toLongLong() != messages.size() + 1)
            continue;
        if (start >= 0)
            messages.last() = turn.mid(start, match.capturedStart() - start).trimmed();
        messages.append(QString());
        start = match.capturedEnd();
    }
    // A heading with no "#1" header yields no list.
    if (messages.isEmpty())
        return std::nullopt;
    // The last message runs to the end; text between the heading and "#1" is dropped.
    messages.last() = turn.mid(start).trimmed();
    return messages;
}

} // namespace OpenClawText
