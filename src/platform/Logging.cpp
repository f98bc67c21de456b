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
