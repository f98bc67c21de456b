#pragma once

// Reads a server-sent event stream as it arrives: cuts it into lines at LF, CR LF or CR (a CR at
// the end of one piece waits for the next) and hands on the payload of each "data: " line. Every
// streamed reply of the bridge (gateway, OpenAI-compatible servers, MCP over HTTP) reads through it.

#include "net/LineSplitter.h"

#include <QByteArray>
#include <QList>

class SSELineReader
{
public:
    // The payloads of the "data: " lines that `bytes` completes.
    QList<QByteArray> feed(const QByteArray &bytes);
    // The payload of an unfinished last line at the end of the body, if it is a "data: " line.
    QList<QByteArray> finish();
    // A line grew past LineSplitter::maxLineSize: nothing more is read.
    bool overflowed() const { return m_lines.overflowed(); }

    // Every payload of a whole body, its unfinished last line included.
    static QList<QByteArray> readAll(const QByteArray &body);

private:
    static QList<QByteArray> payloads(const QList<QByteArray> &lines);

    LineSplitter m_lines;
};
