/*
 * Turns the raw head of an HTTP/1.1 request into a Request and builds the bytes of responses.
 * headEnd finds where a buffered head ends, and parseHead bounds its line count and then hands the
 * head's characters to one templated parser: the bytes as they are when all are ASCII, else
 * decoded UTF-16. The parser splits the request line and merges repeated header names, and
 * declaredLength reads Content-Length strictly. response, rawResponse and textResponse all go
 * through responseOf, which gathers the pieces and copies them into one buffer, adding
 * "Connection: close" unless a Connection header is given.
 */
#include "inbound/HTTPFrame.h"

#include "inbound/HTTPFrameError.h"

#include <QHash>
#include <QStringDecoder>
#include <QVarLengthArray>

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

template <typename Char> using Text = std::basic_string_view<Char>;

char16_t asciiLower(char16_t c)
{
    // Only A to Z are folded; any other unit passes through unchanged, so non-ASCII letters of
    // different case never match here.
    return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

// Header names are ASCII tokens: folded as ASCII, a name with other characters matches only itself.
bool sameName(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    const char16_t *x = reinterpret_cast<const char16_t *>(a.utf16());
    const char16_t *y = reinterpret_cast<const char16_t *>(b.utf16());
    for (qsizetype i = 0; i < a.size(); ++i) {
        // Exact equality is tried first, so folding only runs where the units differ: "Host" and
        // "HOST" match.
        if (x[i] != y[i] && asciiLower(x[i]) != asciiLower(y[i]))
            return false;
    }
    return true;
}

// Where "\r\n" next starts in [from, end), or end.
const char *nextLineBreak(const char *from, const char *end)
{
    while (from < end) {
        // Each CR is found with memchr. A CR in the last byte returns end, since its LF may not
        // have arrived yet. A lone CR is skipped by resuming after it, e.g. "a\rb\r\n" skips the
        // CR at 1 and returns the one at 3.
        const auto *cr = static_cast<const char *>(std::memchr(from, '\r', size_t(end - from)));
        if (!cr || cr + 1 >= end)
            return end;
        if (cr[1] == '\n')
            return cr;
        from = cr + 1;
    }
    return end;
}

template <typename Char> bool isBlank(Char c)
{
    return c == Char(' ') || c == Char('\t');
}

template <typename Char> Text<Char> trimmed(Text<Char> s)
{
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

QString toQString(std::u16string_view s)
{
    return QString(reinterpret_cast<const QChar *>(s.data()), qsizetype(s.size()));
}

// Only ever given ASCII, which reads the same as UTF-8 and as Latin-1. The words most requests carry
// come from static text, without an allocation each.
QString toQString(std::string_view s)
{
    struct Word
    {
        std::string_view text;
        QString string;
    };
    // Matching is exact, case included: "post" is not in the table and takes the Latin-1 copy
    // below.
    static const Word common[] = {
        {"POST", QStringLiteral("POST")},
        {"GET", QStringLiteral("GET")},
        {"DELETE", QStringLiteral("DELETE")},
        {"OPTIONS", QStringLiteral("OPTIONS")},
        {"/mcp", QStringLiteral("/mcp")},
        {"HTTP/1.1", QStringLiteral("HTTP/1.1")},
        {"Host", QStringLiteral("Host")},
        {"Authorization", QStringLiteral("Authorization")},
        {"Content-Type", QStringLiteral("Content-Type")},
        {"Content-Length", QStringLiteral("Content-Length")},
        {"Mcp-Session-Id", QStringLiteral("Mcp-Session-Id")},
        {"Accept", QStringLiteral("Accept")},
        {"Origin", QStringLiteral("Origin")},
        {"User-Agent", QStringLiteral("User-Agent")},
        {"Connection", QStringLiteral("Connection")},
        {"application/json", QStringLiteral("application/json")},
        {"close", QStringLiteral("close")},
        {"keep-alive", QStringLiteral("keep-alive")},
    };
    for (const Word &word : common) {
        if (word.text == s)
            return word.string;
    }
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

bool isAscii(QByteArrayView bytes)
{
    uchar seen = 0; // no early exit: the loop is vectorised
    for (const char c : bytes)
        seen |= uchar(c);
    return seen < 0x80;
}

// The head's text as one run of characters: bytes when they are all ASCII (almost every head), else
// the decoded UTF-16.
template <typename Char> Result<HTTPFrame::Request> parseText(const Text<Char> all)
{
    using Request = HTTPFrame::Request;
    constexpr Char crlfUnits[] = {Char('\r'), Char('\n')};
    const Text<Char> crlf(crlfUnits, 2);
    constexpr size_t none = Text<Char>::npos;

    // Without any CRLF, find gives npos, the request line is the whole text, and the header loop
    // below never runs.
    size_t lineEnd = all.find(crlf);
    const Text<Char> requestLine = all.substr(0, lineEnd);

    // method SP+ path SP rest-of-line
    Text<Char> parts[3];
    size_t pos = 0;
    const size_t n = requestLine.size();
    // Two pieces, method and path, each after skipping spaces. "GET  /mcp HTTP/1.1" gives "GET"
    // and "/mcp" and stops on the space after the path; an empty piece fails.
    for (int piece = 0; piece < 2; ++piece) {
        while (pos < n && requestLine[pos] == Char(' '))
            ++pos;
        const size_t start = pos;
        while (pos < n && requestLine[pos] != Char(' '))
            ++pos;
        if (pos == start)
            return Result<Request>::failure(HTTPFrameError::malformedRequest());
        parts[piece] = requestLine.substr(start, pos - start);
    }
    // The version is everything after the one space that ends the path, further spaces included.
    if (pos < n)
        ++pos;
    // No version fails: both "GET /mcp" and "GET /mcp " end here.
    if (pos >= n)
        return Result<Request>::failure(HTTPFrameError::malformedRequest());
    parts[2] = requestLine.substr(pos);

    Request request;
    request.method = toQString(parts[0]);
    request.path = toQString(parts[1]);
    request.httpVersion = toQString(parts[2]);

    // A later line of the same name (in any case) replaces the earlier value in its place. A handful
    // of names is merged by comparing; beyond that one table by case-folded name keeps the merge
    // linear however many names a head carries.
    constexpr qsizetype comparedNames = 8;
    QHash<QString, qsizetype> byName;
    request.headers.reserve(comparedNames);
    // Returns the index of an earlier header of the same name, or -1. Once there are eight
    // headers, the table is built once from those present. A new name is then recorded at the
    // index it is about to take, so the caller must append exactly when -1 comes back.
    const auto slotOf = [&](const QString &name) -> qsizetype {
        if (request.headers.size() < comparedNames) {
            for (qsizetype i = 0; i < request.headers.size(); ++i) {
                const QString &known = request.headers[i].first;
                // An all-ASCII head has ASCII names, which fold as ASCII.
                if constexpr (std::is_same_v<Char, char>) {
                    if (sameName(known, name))
                        return i;
                } else if (known.size() == name.size() && known.compare(name, Qt::CaseInsensitive) == 0) {
                    return i;
                }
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
    while (lineEnd != none) {
        const size_t lineStart = lineEnd + 2;
        lineEnd = all.find(crlf, lineStart);
        const Text<Char> line = all.substr(lineStart, lineEnd == none ? none : lineEnd - lineStart);
        const size_t colon = line.find(Char(':'));
        // A line without a colon is dropped without failing the head.
        if (colon == none)
            continue;
        // Spaces and tabs around the name and the value are trimmed: "  Host :  x " gives "Host"
        // and "x".
        QString name = toQString(trimmed(line.substr(0, colon)));
        QString value = toQString(trimmed(line.substr(colon + 1)));
        const qsizetype slot = slotOf(name);
        if (slot < 0)
            request.headers.append({std::move(name), std::move(value)});
        else
            request.headers[slot] = {std::move(name), std::move(value)};
    }
    return Result<Request>::ok(std::move(request));
}

} // namespace

std::optional<QString> HTTPFrame::Request::header(const QString &name) const
{
    // The first match wins; a head parsed here carries each name once.
    for (const auto &[key, value] : headers) {
        if (sameName(key, name))
            return value;
    }
    return std::nullopt;
}

qsizetype HTTPFrame::headEnd(const QByteArray &buffer)
{
    const char *begin = buffer.constData();
    const char *end = begin + buffer.size();
    // The result is the offset of the CRLF that begins "\r\n\r\n". For "GET / HTTP/1.1\r\nHost:
    // x\r\n\r\n" the CRLF at 14 is passed over and 23 is returned. -1 while the terminator is not
    // whole, including a CRLF within the last three bytes.
    for (const char *at = nextLineBreak(begin, end); at + 4 <= end; at = nextLineBreak(at + 2, end)) {
        if (at[2] == '\r' && at[3] == '\n')
            return at - begin;
    }
    return -1;
}

qsizetype HTTPFrame::headerLineCount(QByteArrayView head)
{
    const char *end = head.data() + head.size();
    qsizetype count = 0;
    // Counts each CRLF in the view; a last line without one is not counted.
    for (const char *at = nextLineBreak(head.data(), end); at < end; at = nextLineBreak(at + 2, end))
        ++count;
    return count;
}

Result<HTTPFrame::Request> HTTPFrame::parseHead(QByteArrayView headBlock)
{
    // Checked before any decoding or parsing, so a head with too many lines costs no more than
    // this scan.
    if (headerLineCount(headBlock) > maxHeaderLines)
        return Result<Request>::failure(HTTPFrameError::tooManyHeaders());
    if (isAscii(headBlock))
        return parseText(std::string_view(headBlock.data(), size_t(headBlock.size())));
    // UTF-8 first, ISO Latin-1 otherwise (which decodes any byte sequence).
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(headBlock);
    if (utf8.hasError())
        text = QString::fromLatin1(headBlock);
    return parseText(
        std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size())));
}

std::optional<qint64> HTTPFrame::declaredLength(const Request &request)
{
    const std::optional<QString> text = request.header(QStringLiteral("Content-Length"));
    if (!text || text->isEmpty())
        return std::nullopt;
    // Digits only after an optional sign, and no more than fit.
    QStringView digits(*text);
    // An absent, empty, signless ("+" alone) or non-digit value gives no length. "+5" reads as 5
    // and "007" as 7.
    const bool negative = digits.front() == u'-';
    if (negative || digits.front() == u'+')
        digits = digits.mid(1);
    if (digits.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Stops before value * 10 + digit passes the qint64 maximum, so "9223372036854775808"
        // gives no length rather than wrapping.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    // Negative values and zero both count as no declared length, so "0" and "-3" mean no body is
    // read.
    if (negative || value < 1)
        return std::nullopt;
    return value;
}

QString HTTPFrame::reasonPhrase(int status)
{
    return QString::fromLatin1(reasonText(status));
}

const char *HTTPFrame::reasonText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    // The numeric status is still written by responseOf; only its phrase is "Unknown".
    default:
        return "Unknown";
    }
}

QByteArray HTTPFrame::response(int status, const Headers &headers, const QByteArray &body)
{
    QList<std::pair<QByteArray, QByteArray>> encoded;
    encoded.reserve(headers.size());
    for (const auto &[name, value] : headers)
        encoded.append({name.toUtf8(), value.toUtf8()});
    return responseOf(status, encoded, body);
}

QByteArray HTTPFrame::rawResponse(int status, RawHeaders headers, QByteArrayView body)
{
    return responseOf(status, headers, body);
}

template <typename List>
QByteArray HTTPFrame::responseOf(int status, const List &headers, QByteArrayView body)
{
    // Gathered first, then copied into one buffer of the right size: every answer goes through here.
    char code[16];
    // to_chars writes the decimal digits without a terminator; any int fits in 16 chars, and ptr
    // minus code is its length.
    const QByteArrayView codeText(code, std::to_chars(code, code + sizeof code, status).ptr - code);
    // The status line takes 5 pieces, each header 4, the Connection default 1 and the end 2, so up
    // to seven headers stay within the inline 40 without allocating.
    QVarLengthArray<QByteArrayView, 40> pieces;
    const auto add = [&pieces](std::initializer_list<QByteArrayView> more) {
        pieces.append(more.begin(), qsizetype(more.size()));
    };
    add({"HTTP/1.1 ", codeText, " ", reasonText(status), "\r\n"});
    bool hasConnection = false;
    for (const auto &[name, value] : headers) {
        add({QByteArrayView(name), ": ", QByteArrayView(value), "\r\n"});
        // Only the exact spelling "Connection" counts here; any other case leaves the default
        // added as well.
        if (QByteArrayView(name) == "Connection")
            hasConnection = true;
    }
    if (!hasConnection)
        pieces.append("Connection: close\r\n");
    add({"\r\n", body});
    qsizetype size = 0;
    for (const QByteArrayView piece : pieces)
        size += piece.size();
    QByteArray out(size, Qt::Uninitialized);
    char *at = out.data();
    for (const QByteArrayView piece : pieces) {
        // Empty views may carry no data pointer, so memcpy is skipped for them while the position
        // still advances by zero.
        if (!piece.isEmpty())
            std::memcpy(at, piece.data(), size_t(piece.size()));
        at += piece.size();
    }
    return out;
}

QByteArray HTTPFrame::textResponse(int status, const QString &text)
{
    const QByteArray body = text.toUtf8();
    // The length counts UTF-8 bytes, not characters: "é" gives Content-Length 2.
    return rawResponse(status,
                       {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Content-Length", QByteArray::number(body.size())},
                        {"Connection", "close"}},
                       body);
}
