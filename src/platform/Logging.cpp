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

// Characters that show nothing, or nothing yet, and so could hide text in a line: format characters,
// the tag block whole, variation selectors (which can carry a byte each), the grapheme joiner, the
// Hangul fillers, the blank Braille pattern and code points not assigned yet (a later Unicode, or a
// terminal's font, may draw them as anything). Emoji and other printable characters stay.
bool hidden(char32_t code)
{
    if ((code >= 0xe0000 && code <= 0xe007f) || (code >= 0xfe00 && code <= 0xfe0f) ||
        (code >= 0xe0100 && code <= 0xe01ef))
        return true;
    if (code == 0x034f || code == 0x115f || code == 0x3164 || code == 0x2800)
        return true;
    const QChar::Category category = QChar::category(code);
    return category == QChar::Other_Format || category == QChar::Other_NotAssigned;
}

qsizetype utf8Size(char32_t code)
{
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

} // namespace

QString loggablePeerText(QStringView text, qsizetype maxLength)
{
    static constexpr char hex[] = "0123456789abcdef";
    // Each character as it is written: itself, or its escape. Escapes count as the bytes they take.
    QString piece;
    const auto escape = [&piece](const char *prefix, char32_t u, int digits) {
        piece = QLatin1String(prefix);
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            piece += QLatin1Char(hex[(u >> shift) & 0xf]);
        return piece.size(); // all ASCII
    };
    QString out;
    out.reserve(qMin(text.size(), maxLength) + 8);
    qsizetype bytes = 0;
    for (qsizetype i = 0, kept = 0; i < text.size(); ++i, ++kept) {
        const QChar c = text[i];
        const char16_t u = c.unicode();
        qsizetype size = 0;
        qsizetype taken = 1;
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, text[i + 1]);
            taken = 2;
            if (hidden(code)) {
                size = escape("\\U", code, 8);
            } else {
                piece = text.mid(i, 2).toString();
                size = 4;
            }
        } else if (u < 0x20 || (u >= 0x7f && u < 0xa0) || u == '\\') {
            // The backslash too: an escape in the log is always one of ours.
            size = escape("\\x", u, 2);
        } else if (c.isSurrogate() || u == 0x2028 || u == 0x2029 || hidden(u)) {
            // Direction overrides, invisible characters and line separators change how the rest of
            // the line reads; a lone surrogate would not survive the way to UTF-8.
            size = escape("\\u", u, 4);
        } else {
            piece = QString(c);
            size = utf8Size(u);
        }
        if (kept == maxLength || bytes + size > maxPeerTextBytes) {
            out += QChar(0x2026);
            break;
        }
        out += piece;
        bytes += size;
        i += taken - 1;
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
