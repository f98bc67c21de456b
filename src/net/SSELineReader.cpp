/*
 * Sits on a LineSplitter: feed and finish pass its closed lines through payloads, which keeps only
 * the lines that start with "data: " (with its one space) and cuts that prefix off; blank lines
 * and every other line are dropped.
 */
#include "net/SSELineReader.h"

namespace {

const QByteArray dataPrefix = QByteArrayLiteral("data: ");

} // namespace

QList<QByteArray> SSELineReader::feed(const QByteArray &bytes)
{
    return payloads(m_lines.feed(bytes));
}

QList<QByteArray> SSELineReader::finish()
{
    return payloads(m_lines.finish());
}

QList<QByteArray> SSELineReader::readAll(const QByteArray &body)
{
    SSELineReader reader;
    return reader.feed(body) + reader.finish();
}

QList<QByteArray> SSELineReader::payloads(const QList<QByteArray> &lines)
{
    QList<QByteArray> found;
    for (const QByteArray &line : lines) {
        if (line.startsWith(dataPrefix))
            found.append(line.mid(dataPrefix.size()));
    }
    return found;
}
