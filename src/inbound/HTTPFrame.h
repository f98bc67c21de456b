#pragma once

// The small HTTP/1.1 layer of the inbound endpoint: parsing one request's head, the declared body
// length, and the bytes of one response. No keep-alive, no chunked coding, no pipelining; the socket
// side is HTTPConnection.

#include "platform/Error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <initializer_list>
#include <optional>
#include <utility>

class HTTPFrame
{
public:
    using Headers = QList<std::pair<QString, QString>>;

    struct Request
    {
        QString method;                 // as sent, case kept
        QString path;                   // the request target as sent, query included
        QString httpVersion;            // kept, never examined
        Headers headers;                // names as sent, values trimmed; one entry per name (later lines win)
        std::optional<QByteArray> body; // absent without a usable Content-Length

        // Header names are matched without regard to case.
        std::optional<QString> header(const QString &name) const;
    };

    static constexpr qsizetype headerReadSize = 8192;
    static constexpr qsizetype bodyReadSize = 65536;
    static constexpr qsizetype maxHeaderBlockSize = 64 * 1024;
    static constexpr qint64 maxBodySize = 4 * 1024 * 1024;
    // More header lines than this are refused before any of them is looked at.
    static constexpr qsizetype maxHeaderLines = 100;

    // Position of the CR LF CR LF that ends the head, or -1.
    static qsizetype headEnd(const QByteArray &buffer);
    // Header lines in a head so far (the line breaks after the request line).
    static qsizetype headerLineCount(QByteArrayView head);
    // Request line and header lines (the bytes before CR LF CR LF); body left absent. More than
    // maxHeaderLines header lines fail with tooManyHeaders.
    static Result<Request> parseHead(QByteArrayView headBlock);
    // The Content-Length when it is a whole decimal number (optional sign) of at least 1; else none.
    static std::optional<qint64> declaredLength(const Request &request);

    static QString reasonPhrase(int status);
    // Status line, headers (plus "Connection: close" unless a "Connection" header is given), blank
    // line, body. Content-Length is the caller's.
    static QByteArray response(int status, const Headers &headers, const QByteArray &body);
    // The same from names and values already in bytes, as the request path writes them.
    using RawHeaders = std::initializer_list<std::pair<QByteArrayView, QByteArrayView>>;
    static QByteArray rawResponse(int status, RawHeaders headers, QByteArrayView body);
    // A plain-text response with exactly Content-Type, Content-Length and Connection headers.
    static QByteArray textResponse(int status, const QString &text);

private:
    static const char *reasonText(int status);
    template <typename List>
    static QByteArray responseOf(int status, const List &headers, QByteArrayView body);
};
