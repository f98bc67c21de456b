#include "inbound/HTTPFrame.h"

#include "inbound/HTTPFrameError.h"

#include <QStringDecoder>

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString trimmed(const QString &s)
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

Result<HTTPFrame::Request> HTTPFrame::parseHead(const QByteArray &headBlock)
{
    // UTF-8 first, ISO Latin-1 otherwise (which decodes any byte sequence).
    QString text;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    text = utf8.decode(headBlock);
    if (utf8.hasError())
        text = QString::fromLatin1(headBlock);

    const QStringList lines = text.split(QStringLiteral("\r\n"));
    const QString &requestLine = lines.first();

    // method SP+ path SP rest-of-line
    QStringList parts;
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
        parts << requestLine.mid(start, pos - start);
    }
    // The version is everything after the one space that ends the path, further spaces included.
    if (pos < n)
        ++pos;
    if (pos >= n)
        return Result<Request>::failure(HTTPFrameError::malformedRequest());
    parts << requestLine.mid(pos);

    Request request;
    request.method = parts[0];
    request.path = parts[1];
    request.httpVersion = parts[2];

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QString name = trimmed(line.left(colon));
        const QString value = trimmed(line.mid(colon + 1));
        bool replaced = false;
        for (auto &entry : request.headers) {
            if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
                entry = {name, value};
                replaced = true;
                break;
            }
        }
        if (!replaced)
            request.headers.append({name, value});
    }
    return Result<Request>::ok(request);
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
    case 500:
        return QStringLiteral("Internal Server Error");
    default:
        return QStringLiteral("Unknown");
    }
}

QByteArray HTTPFrame::response(int status, const Headers &headers, const QByteArray &body)
{
    QString head = QStringLiteral("HTTP/1.1 %1 %2\r\n").arg(status).arg(reasonPhrase(status));
    bool hasConnection = false;
    for (const auto &[name, value] : headers) {
        head += name + QStringLiteral(": ") + value + QStringLiteral("\r\n");
        if (name == QLatin1String("Connection"))
            hasConnection = true;
    }
    if (!hasConnection)
        head += QStringLiteral("Connection: close\r\n");
    head += QStringLiteral("\r\n");
    return head.toUtf8() + body;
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
