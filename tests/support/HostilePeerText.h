#pragma once

// A peer's text made to mislead whoever reads the log, and the check that none of it reached a log
// line raw: terminal sequences, a bell, a line of its own that passes for one of ours, a direction
// override and an invisible tag character.

#include "platform/Logging.h"

#include <QString>
#include <QStringList>

namespace OlvaraTest {

// Carries no comma and no backslash, so that it also fits a command-line list and a JSON text as is.
inline QString hostilePeerText()
{
    return QStringLiteral("x\x1b[31mred\x1b]0;title\x07\r\nchat.olvara.bridge.MCPEndpoint: FORGED LINE ") +
           QChar(0x202e) + QStringLiteral("desrever") + QString::fromUtf8("\xf3\xa0\x81\x81");
}

// As much of it as an HTTP reason phrase can carry: no CR or LF.
inline QString hostileOneLineText()
{
    return QStringLiteral("x\x1b[31mred\x07 FORGED LINE ") + QChar(0x202e) + QStringLiteral("desrever") +
           QString::fromUtf8("\xf3\xa0\x81\x81");
}

// The first message in `log` that carries a raw piece of either text, or an empty string.
inline QString rawPeerTextIn(const LogCapture &log)
{
    const QStringList raw{QStringLiteral("\x1b"), QStringLiteral("\x07"),
                          QStringLiteral("\r"),   QStringLiteral("\nchat.olvara.bridge.MCPEndpoint: FORGED"),
                          QString(QChar(0x202e)), QString::fromUtf8("\xf3\xa0\x81\x81")};
    const auto entries = log.entries();
    for (const LogCapture::Entry &entry : entries) {
        for (const QString &piece : raw) {
            if (entry.message.contains(piece))
                return entry.category + QStringLiteral(": ") + entry.message;
        }
    }
    return {};
}

// How hostilePeerText() stands in a log line once escaped (hostileOneLineText() ends the same way).
inline QString escapedHostileTail()
{
    return QStringLiteral("FORGED LINE \\u202edesrever\\U000e0041");
}

} // namespace OlvaraTest
