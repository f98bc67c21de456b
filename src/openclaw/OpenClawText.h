#pragma once
// Text lengths of the gateway link count characters as the person sees them (grapheme clusters).

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace OpenClawText {

long graphemeCount(const QString &text);
// The text after its first `count` grapheme clusters (empty when it has fewer).
QString dropGraphemes(const QString &text, long count);
// The first `count` grapheme clusters of the text.
QString leadingGraphemes(const QString &text, long count);
// The text of a "chat" event's "message": a string, {"content": string}, {"content": [parts]} or
// {"text": string}.
QString chatMessageText(const QJsonValue &message);

// How the gateway shows a text the bridge sent it.

// A "chat.send" message as the gateway stores it: NFC, and without the control characters other
// than tab, LF and CR (DEL too goes).
QString asStored(const QString &message);
// A "chat.send" message as "chat.history" shows its user turn: stored, stamped with the time; the
// inline directives ("/think", "/verbose", "/reasoning", "/elevated", "/exec", "/status", "/model",
// "/queue", …) taken out of the whole message as the reply pipeline does (where it finds one, every
// run of whitespace, newlines too, becomes one space), inline "/status" and one simple command
// ("/help", "/whoami", …) out, every run of whitespace but a newline collapsed to one space, the ends
// trimmed, and each line's "/think" directive and trailing whitespace removed as the agent's turn is
// built; then, for the display, a leading time stamp or channel envelope, "[message_id: …]" lines and
// reply/voice directive tags removed. Model aliases that a gateway's config defines as directives
// are not known here: such a message does not tie.
QString asShown(const QString &message);
// JavaScript's trim(): its whitespace, not Qt's (U+0085 is not one, U+FEFF is).
QString jsTrimmed(const QString &text);
// What "chat.history" puts in place of the end of a text longer than asked for.
QString truncationMark();
// A shown text (trimmed, maybe cut short with truncationMark()) against a whole one, both as stored.
bool sameShownText(const QString &shown, const QString &whole);
// The heading of a turn in which the gateway runs several queued messages together.
QString collectedHeading();
// The messages of such a turn, in queue order ("---\nQueued #<n>[ (from <sender>)]\n<message>"
// blocks after the heading, each trimmed); none when the text is not one. The last one may be cut
// short in a history.
std::optional<QStringList> collectedMessages(const QString &turn);

} // namespace OpenClawText
