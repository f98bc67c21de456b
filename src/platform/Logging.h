#pragma once

// One logging category per component, all under "chat.olvara.bridge". Levels: debug → qCDebug,
// info → qCInfo, error → qCWarning, fault → qCCritical. No secret ever goes into a message; message
// and answer texts only into debug lines, which are off unless the logging rules turn them on.

#include <QList>
#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcBridge)
Q_DECLARE_LOGGING_CATEGORY(lcKeychain)
Q_DECLARE_LOGGING_CATEGORY(lcAuth)
Q_DECLARE_LOGGING_CATEGORY(lcWebSocket)
Q_DECLARE_LOGGING_CATEGORY(lcOpenClaw)
Q_DECLARE_LOGGING_CATEGORY(lcOCWS)
Q_DECLARE_LOGGING_CATEGORY(lcDeviceID)
Q_DECLARE_LOGGING_CATEGORY(lcMemorySync)
Q_DECLARE_LOGGING_CATEGORY(lcOpenClawBackend)
Q_DECLARE_LOGGING_CATEGORY(lcOpenAICompat)
Q_DECLARE_LOGGING_CATEGORY(lcMCPStdio)
Q_DECLARE_LOGGING_CATEGORY(lcMCPHTTP)
Q_DECLARE_LOGGING_CATEGORY(lcMCPEndpoint)
Q_DECLARE_LOGGING_CATEGORY(lcMCPDispatcher)
Q_DECLARE_LOGGING_CATEGORY(lcMCPAPIKeyManager)
Q_DECLARE_LOGGING_CATEGORY(lcProviderDetection)
Q_DECLARE_LOGGING_CATEGORY(lcFrameworkDetector)
Q_DECLARE_LOGGING_CATEGORY(lcMenuBar)
Q_DECLARE_LOGGING_CATEGORY(lcQR)
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
Q_DECLARE_LOGGING_CATEGORY(lcTrayWatch)
Q_DECLARE_LOGGING_CATEGORY(lcSingleInstance)
Q_DECLARE_LOGGING_CATEGORY(lcAgentPermissions)
Q_DECLARE_LOGGING_CATEGORY(lcBackendConfigStore)

// `text` with the user information (name and password) of every URL in it left out, for log lines
// that name something derived from a URL.
QString withoutURLCredentials(const QString &text);

// What a peer sent (a header value, a path, a method, a name, an error text), fit for a log line:
// control characters written as \xNN, invisible characters (every default-ignorable code point,
// format characters, code points not yet assigned, private-use ones) as \uNNNN (beyond the Basic
// Multilingual Plane as \UNNNNNNNN), so that no peer can put terminal sequences, false lines or
// hidden text into the log of whoever reads it, and cut to `maxLength` characters, and to
// maxPeerTextBytes of UTF-8 as written (escapes and the "…" that marks a cut included) whatever it
// holds.
constexpr qsizetype maxPeerTextBytes = 1024;
QString loggablePeerText(QStringView text, qsizetype maxLength = 256);

// Records every log message while alive (for tests); messages still reach the previous handler.
class LogCapture
{
public:
    struct Entry
    {
        QString category;
        QtMsgType type;
        QString message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Entry> entries() const;
    bool contains(const QString &text) const; // any message containing `text`
    bool containsExactly(const QString &message) const;
    void clear();
};
