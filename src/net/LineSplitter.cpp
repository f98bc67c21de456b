/*
 * Keeps the unfinished line across calls to feed; each LF or CR closes a line, empty lines
 * included, and m_pendingCR drops the LF of a CR LF pair that was split between two pieces.
 */
#include "net/LineSplitter.h"

QList<QByteArray> LineSplitter::feed(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    if (m_overflowed)
        return lines;
    for (const char c : bytes) {
        if (m_pendingCR) {
            m_pendingCR = false;
            if (c == '\n')
                continue; // the LF of a CR LF pair
        }
        if (c == '\n' || c == '\r') {
            lines.append(m_buffer);
            m_buffer.clear();
            m_pendingCR = c == '\r';
            continue;
        }
        // A line of exactly maxLineSize bytes still passes, and the next byte breaks the stream;
        // lines already closed within this piece are still returned.
        if (m_buffer.size() >= maxLineSize) {
            m_overflowed = true;
            m_buffer.clear();
            return lines;
        }
        m_buffer.append(c);
    }
    return lines;
}

QList<QByteArray> LineSplitter::finish()
{
    QList<QByteArray> lines;
    if (!m_buffer.isEmpty())
        lines.append(m_buffer);
    m_buffer.clear();
    m_pendingCR = false;
    return lines;
}
