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

// Beyond the Basic Multilingual Plane: invisible format characters (the tag block whole, so that no
// hidden text rides along in it) and controls. Emoji and other printable characters stay.
bool hiddenAstral(char32_t code)
{
    if (code >= 0xe0000 && code <= 0xe007f)
        return true;
    const QChar::Category category = QChar::category(code);
    return category == QChar::Other_Format || category == QChar::Other_Control;
}

} // namespace

QString loggablePeerText(QStringView text, qsizetype maxLength)
{
    static constexpr char hex[] = "0123456789abcdef";
    const auto escape = [](QString &out, const char *prefix, char32_t u, int digits) {
        out += QLatin1String(prefix);
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            out += QLatin1Char(hex[(u >> shift) & 0xf]);
    };
    QString out;
    out.reserve(qMin(text.size(), maxLength) + 8);
    qsizetype kept = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++kept) {
        if (kept == maxLength) {
            out += QChar(0x2026);
            break;
        }
        const QChar c = text[i];
        const char16_t u = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, text[i + 1]);
            if (hiddenAstral(code)) {
                escape(out, "\\U", code, 8);
            } else {
                out += c;
                out += text[i + 1];
            }
            ++i;
        } else if (u < 0x20 || (u >= 0x7f && u < 0xa0) || u == '\\') {
            // The backslash too: an escape in the log is always one of ours.
            escape(out, "\\x", u, 2);
        } else if (c.category() == QChar::Other_Format || u == 0x2028 || u == 0x2029 || c.isSurrogate()) {
            // Direction overrides, invisible characters and line separators change how the rest of
            // the line reads; a lone surrogate would not survive the way to UTF-8.
            escape(out, "\\u", u, 4);
        } else {
            out += c;
        }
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
