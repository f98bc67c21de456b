#pragma once

// Splits bytes that arrive in pieces into text lines, for the streamed replies of the HTTP backends.
// Lines end at LF, CR LF or CR; a CR at the end of one piece waits for the next before it counts.

#include <QByteArray>
#include <QList>

class LineSplitter
{
public:
    QList<QByteArray> feed(const QByteArray &bytes);
    // The unfinished last line, if any, at the end of the body.
    QList<QByteArray> finish();

private:
    QByteArray m_buffer;
    bool m_pendingCR = false;
};
