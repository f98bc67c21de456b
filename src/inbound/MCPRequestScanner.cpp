#include "inbound/MCPRequestScanner.h"

namespace {

// Nesting deeper than this is left to the full parser.
constexpr int kMaxDepth = 32;
// Longer numbers are left to the full parser.
constexpr qsizetype kMaxPlainNumberLength = 64;

class Scanner
{
public:
    explicit Scanner(QByteArrayView text) : m_at(text.data()), m_end(text.data() + text.size()) {}

    bool atEnd()
    {
        skipSpace();
        return m_at == m_end;
    }

    // A string without escapes; its characters (between the quotes) in `out`.
    bool string(QByteArrayView &out)
    {
        skipSpace();
        if (m_at == m_end || *m_at != '"')
            return false;
        const char *start = ++m_at;
        while (m_at < m_end && *m_at != '"') {
            // Escapes and everything outside printable ASCII are the full parser's.
            if (*m_at == '\\' || uchar(*m_at) < 0x20 || uchar(*m_at) > 0x7e)
                return false;
            ++m_at;
        }
        if (m_at == m_end)
            return false;
        out = QByteArrayView(start, m_at - start);
        ++m_at;
        return true;
    }

    // Any value; its text in `out`.
    bool value(QByteArrayView &out, int depth = 0)
    {
        skipSpace();
        const char *start = m_at;
        if (m_at == m_end || depth > kMaxDepth)
            return false;
        bool ok = false;
        QByteArrayView ignored;
        switch (*m_at) {
        case '"':
            ok = string(ignored);
            break;
        case '{':
            ok = object(depth);
            break;
        case '[':
            ok = array(depth);
            break;
        case 't':
            ok = word("true");
            break;
        case 'f':
            ok = word("false");
            break;
        case 'n':
            ok = word("null");
            break;
        default:
            ok = number();
        }
        if (ok)
            out = QByteArrayView(start, m_at - start);
        return ok;
    }

    // Walks an object, handing each member's name and value text to `member`, which may refuse.
    template <typename Member> bool members(Member member, int depth = 0)
    {
        return sequence('{', '}', [&] {
            QByteArrayView name;
            QByteArrayView text;
            return string(name) && take(':') && value(text, depth + 1) && member(name, text);
        });
    }

    bool take(char c)
    {
        skipSpace();
        if (m_at == m_end || *m_at != c)
            return false;
        ++m_at;
        return true;
    }

private:
    void skipSpace()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }

    bool object(int depth)
    {
        return members([](QByteArrayView, QByteArrayView) { return true; }, depth);
    }

    bool array(int depth)
    {
        return sequence('[', ']', [&] {
            QByteArrayView ignored;
            return value(ignored, depth + 1);
        });
    }

    // `open`, items separated by commas, `close`.
    template <typename Item> bool sequence(char open, char close, Item item)
    {
        if (!take(open))
            return false;
        if (take(close))
            return true;
        for (;;) {
            if (!item())
                return false;
            if (take(close))
                return true;
            if (!take(','))
                return false;
        }
    }

    bool word(QByteArrayView w)
    {
        if (m_end - m_at < w.size() || QByteArrayView(m_at, w.size()) != w)
            return false;
        m_at += w.size();
        return true;
    }

    bool digits()
    {
        const char *start = m_at;
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
        return m_at > start;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, and only what Qt's parser takes too: it refuses
    // a number whose double overflows or underflows to zero (1e400, 2e-324).
    bool number()
    {
        const char *start = m_at;
        if (m_at < m_end && *m_at == '-')
            ++m_at;
        if (m_at < m_end && *m_at == '0')
            ++m_at;
        else if (!digits())
            return false;
        if (m_at < m_end && *m_at == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        bool exponent = false;
        if (m_at < m_end && (*m_at == 'e' || *m_at == 'E')) {
            exponent = true;
            ++m_at;
            if (m_at < m_end && (*m_at == '+' || *m_at == '-'))
                ++m_at;
            if (!digits())
                return false;
        }
        // Without an exponent, so few digits can neither overflow nor underflow; longer numbers are
        // the parser's, and those with an exponent are converted as the parser converts them.
        const qsizetype length = m_at - start;
        if (length > kMaxPlainNumberLength)
            return false;
        bool inRange = true;
        if (exponent)
            (void)QByteArrayView(start, length).toDouble(&inRange);
        return inRange;
    }

    const char *m_at;
    const char *m_end;
};

// A plain integer of at most 15 digits (exact as a double too), else none: the parser decides.
std::optional<qint64> plainInteger(QByteArrayView text)
{
    const bool negative = text.startsWith('-');
    const QByteArrayView digits = negative ? text.sliced(1) : text;
    if (digits.isEmpty() || digits.size() > 15 || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    qint64 value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // "-0" may read as the floating -0, which is no integer id.
    if (negative && value == 0)
        return std::nullopt;
    return negative ? -value : value;
}

// Each member at most once.
struct Seen
{
    unsigned bits = 0;
    bool first(unsigned bit)
    {
        const bool fresh = !(bits & bit);
        bits |= bit;
        return fresh;
    }
};

} // namespace

std::optional<MCPScannedRequest> scanMCPRequest(QByteArrayView body)
{
    MCPScannedRequest request;
    QByteArrayView method;
    QByteArrayView params;
    Seen seen;
    Scanner top(body);
    const bool read = top.members([&](QByteArrayView name, QByteArrayView text) {
        if (name == "jsonrpc")
            return seen.first(1) && (text.startsWith('"') || text == "null");
        if (name == "id") {
            if (!seen.first(2))
                return false;
            if (text == "null")
                return true;
            if (text.startsWith('"')) {
                request.id = JSONRPCId(QString::fromLatin1(text.sliced(1, text.size() - 2)));
                return true;
            }
            const std::optional<qint64> integer = plainInteger(text);
            if (integer)
                request.id = JSONRPCId(*integer);
            return integer.has_value();
        }
        if (name == "method") {
            method = text;
            return seen.first(4) && text.startsWith('"');
        }
        if (name == "params") {
            params = text;
            return seen.first(8);
        }
        return true;
    });
    if (!read || !top.atEnd())
        return std::nullopt;
    if (method == "\"tools/list\"")
        return request;
    if (method != "\"tools/call\"" || !params.startsWith('{'))
        return std::nullopt;

    request.isToolsCall = true;
    Seen inParams;
    bool named = false;
    Scanner call(params);
    const bool readParams = call.members([&](QByteArrayView name, QByteArrayView text) {
        if (name == "name") {
            if (!inParams.first(1) || !text.startsWith('"'))
                return false;
            request.toolName = QString::fromLatin1(text.sliced(1, text.size() - 2));
            named = true;
            return true;
        }
        if (name == "arguments") {
            if (text != "null")
                request.arguments = text;
            return inParams.first(2);
        }
        return true;
    });
    if (!readParams || !named)
        return std::nullopt;
    return request;
}
