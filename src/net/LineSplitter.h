#pragma once

// Splits bytes that arrive in pieces into text lines, for the server-sent event reader (SSELineReader).
// Lines end at LF, CR LF or CR; a CR at the end of one piece waits for the next before it counts.

#include <QByteArray>
#include <QList>

class LineSplitter
{
public:
    // The longest line kept; a longer one means a peer that never ends its line.
    static constexpr qsizetype maxLineSize = 16 * 1024 * 1024;

    // Once a line grows past maxLineSize the stream is broken: nothing more is kept or returned.
    QList<QByteArray> feed(const QByteArray &bytes);
    bool overflowed() const { return m_overflowed; }
    // The unfinished last line, if any, at the end of the body.
    QList<QByteArray> finish();

private:
    QByteArray m_buffer;
    bool m_pendingCR = false;
    bool m_overflowed = false;
};
