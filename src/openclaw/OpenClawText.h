#pragma once
// Text lengths of the gateway link count characters as the person sees them (grapheme clusters).

#include <QJsonValue>
#include <QString>

namespace OpenClawText {

long graphemeCount(const QString &text);
// The text after its first `count` grapheme clusters (empty when it has fewer).
QString dropGraphemes(const QString &text, long count);
// The first `count` grapheme clusters of the text.
QString leadingGraphemes(const QString &text, long count);
// The text of a "chat" event's "message": a string, {"content": string}, {"content": [parts]} or
// {"text": string}.
QString chatMessageText(const QJsonValue &message);

} // namespace OpenClawText
