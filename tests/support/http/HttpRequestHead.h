#pragma once

// The head of one HTTP/1.1 request at the front of a buffer, as the loopback stand-ins read it:
// request line, header fields by lower-case name, and where the body starts.

#include <QByteArray>
#include <QList>
#include <QMap>

#include <optional>

struct HttpRequestHead
{
    QByteArray method;
    QByteArray target;                    // path and query as sent
    QMap<QByteArray, QByteArray> headers; // names lower-cased, values trimmed
    qsizetype bodyStart = 0;              // bytes of the head, blank line included
    bool wellFormed = false;              // the request line has method, target and version

    // The head at the front of `data`, or nothing while its blank line has not arrived.
    static std::optional<HttpRequestHead> read(const QByteArray &data)
    {
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        HttpRequestHead head;
        const QList<QByteArray> lines = data.left(end).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        head.wellFormed = requestLine.size() == 3;
        head.method = requestLine.value(0);
        head.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                head.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        head.bodyStart = end + 4;
        return head;
    }

    // The declared body length (0 without the field); nothing when the field is not a length.
    std::optional<qint64> contentLength() const
    {
        bool ok = true;
        const qint64 length = headers.value("content-length", "0").toLongLong(&ok);
        if (!ok || length < 0)
            return std::nullopt;
        return length;
    }
};
