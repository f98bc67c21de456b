#include "inbound/HTTPFrame.h"

#include "inbound/HTTPFrameError.h"

#include <QHash>
#include <QStringDecoder>

#include <utility>

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QStringView trimmed(QStringView s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    return s.mid(begin, end - begin);
}

} // namespace

std::optional<QString> HTTPFrame::Request::header(const QString &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

qsizetype HTTPFrame::headEnd(const QByteArray &buffer)
{
    return buffer.indexOf("\r\n\r\n");
}

qsizetype HTTPFrame::headerLineCount(QByteArrayView head)
{
    return head.count(QByteArrayView("\r\n"));
}

Result<HTTPFrame::Request> HTTPFrame::parseHead(QByteArrayView headBlock)
{
    if (headerLineCount(headBlock) > maxHeaderLines)
        return Result<Request>::failure(HTTPFrameError::tooManyHeaders());
    // UTF-8 first, ISO Latin-1 otherwise (which decodes any byte sequence).
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(headBlock);
    if (utf8.hasError())
        text = QString::fromLatin1(headBlock);
    const QStringView all(text);
    const QLatin1String crlf("\r\n");

    qsizetype lineEnd = all.indexOf(crlf);
    const QStringView requestLine = lineEnd < 0 ? all : all.left(lineEnd);

    // method SP+ path SP rest-of-line
    QStringView parts[3];
    qsizetype pos = 0;
    const qsizetype n = requestLine.size();
    for (int piece = 0; piece < 2; ++piece) {
        while (pos < n && requestLine[pos] == QLatin1Char(' '))
            ++pos;
        const qsizetype start = pos;
        while (pos < n && requestLine[pos] != QLatin1Char(' '))
            ++pos;
        if (pos == start)
            return Result<Request>::failure(HTTPFrameError::malformedRequest());
        parts[piece] = requestLine.mid(start, pos - start);
    }
    // The version is everything after the one space that ends the path, further spaces included.
    if (pos < n)
        ++pos;
    if (pos >= n)
        return Result<Request>::failure(HTTPFrameError::malformedRequest());
    parts[2] = requestLine.mid(pos);

    Request request;
    request.method = parts[0].toString();
    request.path = parts[1].toString();
    request.httpVersion = parts[2].toString();

    // A later line of the same name (in any case) replaces the earlier value in its place. A handful
    // of names is merged by comparing; beyond that one table by case-folded name keeps the merge
    // linear however many names a head carries.
    constexpr qsizetype comparedNames = 8;
    QHash<QString, qsizetype> byName;
    request.headers.reserve(comparedNames);
    const auto slotOf = [&](const QString &name) -> qsizetype {
        if (request.headers.size() < comparedNames) {
            for (qsizetype i = 0; i < request.headers.size(); ++i) {
                if (request.headers[i].first.compare(name, Qt::CaseInsensitive) == 0)
                    return i;
            }
            return -1;
        }
        if (byName.isEmpty()) {
            for (qsizetype i = 0; i < request.headers.size(); ++i)
                byName.insert(request.headers[i].first.toCaseFolded(), i);
        }
        const QString key = name.toCaseFolded();
        if (const auto found = byName.constFind(key); found != byName.constEnd())
            return *found;
        byName.insert(key, request.headers.size());
        return -1;
    };
    while (lineEnd >= 0) {
        const qsizetype lineStart = lineEnd + 2;
        lineEnd = all.indexOf(crlf, lineStart);
        const QStringView line = all.mid(lineStart, lineEnd < 0 ? -1 : lineEnd - lineStart);
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        QString name = trimmed(line.left(colon)).toString();
        QString value = trimmed(line.mid(colon + 1)).toString();
        const qsizetype slot = slotOf(name);
        if (slot < 0)
            request.headers.append({std::move(name), std::move(value)});
        else
            request.headers[slot] = {std::move(name), std::move(value)};
    }
    return Result<Request>::ok(std::move(request));
}

std::optional<qint64> HTTPFrame::declaredLength(const Request &request)
{
    const std::optional<QString> text = request.header(QStringLiteral("Content-Length"));
    if (!text || text->isEmpty())
        return std::nullopt;
    // Digits only after an optional sign; range-checked by the conversion itself.
    QString digits = *text;
    if (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-')))
        digits = digits.mid(1);
    if (digits.isEmpty())
        return std::nullopt;
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text->toLongLong(&ok, 10);
    if (!ok || value < 1)
        return std::nullopt;
    return value;
}

QString HTTPFrame::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return QStringLiteral("OK");
    case 202:
        return QStringLiteral("Accepted");
    case 204:
        return QStringLiteral("No Content");
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case 413:
        return QStringLiteral("Payload Too Large");
    case 431:
        return QStringLiteral("Request Header Fields Too Large");
    case 500:
        return QStringLiteral("Internal Server Error");
    case 503:
        return QStringLiteral("Service Unavailable");
    default:
        return QStringLiteral("Unknown");
    }
}

QByteArray HTTPFrame::response(int status, const Headers &headers, const QByteArray &body)
{
    QByteArray out;
    out.reserve(160 + headers.size() * 48 + body.size());
    out += "HTTP/1.1 ";
    out += QByteArray::number(status);
    out += ' ';
    out += reasonPhrase(status).toLatin1();
    out += "\r\n";
    bool hasConnection = false;
    for (const auto &[name, value] : headers) {
        out += name.toUtf8();
        out += ": ";
        out += value.toUtf8();
        out += "\r\n";
        if (name == QLatin1String("Connection"))
            hasConnection = true;
    }
    if (!hasConnection)
        out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

QByteArray HTTPFrame::textResponse(int status, const QString &text)
{
    const QByteArray body = text.toUtf8();
    return response(status,
                    {{QStringLiteral("Content-Type"), QStringLiteral("text/plain; charset=utf-8")},
                     {QStringLiteral("Content-Length"), QString::number(body.size())},
                     {QStringLiteral("Connection"), QStringLiteral("close")}},
                    body);
}
