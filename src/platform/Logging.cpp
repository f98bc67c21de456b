#include "platform/Logging.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

// Info and above unless QT_LOGGING_RULES or a qtlogging.ini asks for debug: the journal is the
// person's, and debug lines carry message texts.
Q_LOGGING_CATEGORY(lcApp, "chat.olvara.bridge.App", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBridge, "chat.olvara.bridge.Bridge", QtInfoMsg)
Q_LOGGING_CATEGORY(lcKeychain, "chat.olvara.bridge.Keychain", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAuth, "chat.olvara.bridge.Auth", QtInfoMsg)
Q_LOGGING_CATEGORY(lcWebSocket, "chat.olvara.bridge.WebSocket", QtInfoMsg)
Q_LOGGING_CATEGORY(lcOpenClaw, "chat.olvara.bridge.OpenClaw", QtInfoMsg)
Q_LOGGING_CATEGORY(lcOCWS, "chat.olvara.bridge.OC-WS", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDeviceID, "chat.olvara.bridge.DeviceID", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMemorySync, "chat.olvara.bridge.MemorySync", QtInfoMsg)
Q_LOGGING_CATEGORY(lcOpenClawBackend, "chat.olvara.bridge.OpenClawBackend", QtInfoMsg)
Q_LOGGING_CATEGORY(lcOpenAICompat, "chat.olvara.bridge.OpenAICompat", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMCPStdio, "chat.olvara.bridge.MCPStdio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMCPHTTP, "chat.olvara.bridge.MCPHTTP", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMCPEndpoint, "chat.olvara.bridge.MCPEndpoint", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMCPDispatcher, "chat.olvara.bridge.MCPDispatcher", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMCPAPIKeyManager, "chat.olvara.bridge.MCPAPIKeyManager", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProviderDetection, "chat.olvara.bridge.ProviderDetection", QtInfoMsg)
Q_LOGGING_CATEGORY(lcFrameworkDetector, "chat.olvara.bridge.FrameworkDetector", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMenuBar, "chat.olvara.bridge.MenuBar", QtInfoMsg)
Q_LOGGING_CATEGORY(lcQR, "chat.olvara.bridge.QR", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPlatform, "chat.olvara.bridge.Platform", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTrayWatch, "chat.olvara.bridge.TrayWatch", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSingleInstance, "chat.olvara.bridge.SingleInstance", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAgentPermissions, "chat.olvara.bridge.AgentPermissions", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBackendConfigStore, "chat.olvara.bridge.BackendConfigStore", QtInfoMsg)

QString withoutURLCredentials(const QString &text)
{
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/?#@\\s]*@"));
    QString out = text;
    return out.replace(userInfo, QStringLiteral("\\1"));
}

namespace {

// Characters that show nothing, or nothing yet, and so could hide text in a line: every default-
// ignorable code point (format characters, variation selectors, fillers, the tag block whole, the
// grapheme joiner...), format characters, code points not assigned yet (a later Unicode, or a
// terminal's font, may draw them as anything), private-use ones (whatever a font makes of them) and
// the blank Braille pattern. Emoji and other printable characters stay.
bool hidden(char32_t code)
{
    struct Range
    {
        char32_t first;
        char32_t last;
    };
    // Default_Ignorable_Code_Point, and private use beyond the first plane (planes 15 and 16).
    static constexpr Range ranges[] = {
        {0x00ad, 0x00ad}, {0x034f, 0x034f},   {0x061c, 0x061c},   {0x115f, 0x1160},   {0x17b4, 0x17b5},
        {0x180b, 0x180f}, {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x206f},   {0x2800, 0x2800},
        {0x3164, 0x3164}, {0xe000, 0xf8ff},   {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},
        {0xfff0, 0xfff8}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff}, {0xf0000, 0x10ffff},
    };
    for (const Range &range : ranges) {
        if (code < range.first)
            break;
        if (code <= range.last)
            return true;
    }
    const QChar::Category category = QChar::category(code);
    return category == QChar::Other_Format || category == QChar::Other_NotAssigned;
}

qsizetype utf8Size(char32_t code)
{
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

// The hex digits of the escape a code point is written as: 2 (\xNN), 4 (\uNNNN) or 8 (\UNNNNNNNN);
// 0 when it is written as itself.
int escapeDigits(char32_t code, bool lone)
{
    if (code < 0x20 || (code >= 0x7f && code < 0xa0) || code == '\\')
        return 2; // the backslash too: an escape in the log is always one of ours
    // Direction overrides, invisible characters and line separators change how the rest of the line
    // reads; a lone surrogate would not survive the way to UTF-8.
    if (lone || code == 0x2028 || code == 0x2029 || hidden(code))
        return code > 0xffff ? 8 : 4;
    return 0;
}

} // namespace

QString loggablePeerText(QStringView text, qsizetype maxLength)
{
    static constexpr char hex[] = "0123456789abcdef";
    static constexpr qsizetype markBytes = 3; // "…" in UTF-8
    QString out;
    out.reserve(qMin(text.size(), maxLength) + 8);
    // Characters written as themselves are copied a run at a time; escapes count as the bytes they
    // take. Where the text must be cut, the mark takes its bytes from the bound too.
    qsizetype runStart = 0;
    qsizetype bytes = 0;
    qsizetype cutAt = -1; // the length of `out` where a cut text ends, once the mark may not fit after
    qsizetype i = 0;
    bool cut = false;
    for (qsizetype kept = 0; i < text.size(); ++kept) {
        const char16_t u = text[i].unicode();
        char32_t code = u;
        qsizetype taken = 1;
        int digits = 0;
        if (u >= 0x20 && u < 0x7f && u != '\\') {
            // Plain ASCII: written as itself.
        } else if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(u, text[i + 1].unicode());
            taken = 2;
            digits = escapeDigits(code, false);
        } else {
            digits = escapeDigits(code, QChar::isSurrogate(u));
        }
        const qsizetype size = digits ? 2 + digits : utf8Size(code);
        if (kept == maxLength || bytes + size > maxPeerTextBytes) {
            cut = true;
            break;
        }
        if (cutAt < 0 && bytes + size > maxPeerTextBytes - markBytes)
            cutAt = out.size() + (i - runStart);
        if (digits) {
            if (i > runStart)
                out.append(text.sliced(runStart, i - runStart));
            char escaped[10] = {'\\', digits == 2 ? 'x' : digits == 4 ? 'u' : 'U'};
            for (int d = 0; d < digits; ++d)
                escaped[2 + d] = hex[(code >> ((digits - 1 - d) * 4)) & 0xf];
            out += QLatin1StringView(escaped, 2 + digits);
            runStart = i + taken;
        }
        bytes += size;
        i += taken;
    }
    out.append(text.sliced(runStart, i - runStart));
    if (cut) {
        if (cutAt >= 0)
            out.truncate(cutAt);
        out += QChar(0x2026);
    }
    return out;
}

namespace {

struct CaptureState
{
    QMutex mutex;
    QList<LogCapture::Entry> entries;
    QtMessageHandler previous = nullptr;
    int captures = 0;
};

CaptureState &state()
{
    static CaptureState s;
    return s;
}

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    auto &s = state();
    QtMessageHandler previous;
    {
        QMutexLocker lock(&s.mutex);
        s.entries.append({QString::fromUtf8(context.category ? context.category : ""), type, message});
        previous = s.previous;
    }
    if (previous)
        previous(type, context, message);
}

} // namespace

LogCapture::LogCapture()
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.captures++ == 0) {
        s.entries.clear();
        s.previous = qInstallMessageHandler(captureHandler);
    }
}

LogCapture::~LogCapture()
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    if (--s.captures == 0)
        qInstallMessageHandler(s.previous);
}

QList<LogCapture::Entry> LogCapture::entries() const
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    return s.entries;
}

bool LogCapture::contains(const QString &text) const
{
    const auto all = entries();
    for (const auto &e : all) {
        if (e.message.contains(text))
            return true;
    }
    return false;
}

bool LogCapture::containsExactly(const QString &message) const
{
    const auto all = entries();
    for (const auto &e : all) {
        if (e.message == message)
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    auto &s = state();
    QMutexLocker lock(&s.mutex);
    s.entries.clear();
}
