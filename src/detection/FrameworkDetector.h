#pragma once

// Looks for nine agent frameworks and local model servers: executables in the usual folders,
// marker folders in the home folder, desktop entries in the XDG application folders and short
// requests to well-known loopback ports. Every caller owns its own detector.

#include "detection/DetectedFramework.h"
#include "openclaw/OpenClawGateway.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class FrameworkDetector : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<DetectedFramework> results READ results NOTIFY resultsChanged)
    Q_PROPERTY(bool isDetecting READ isDetecting NOTIFY isDetectingChanged)

public:
    explicit FrameworkDetector(QObject *parent = nullptr);

    QList<DetectedFramework> results() const { return m_results; }
    bool isDetecting() const { return m_isDetecting; }

    // Runs the nine checks concurrently and publishes their results in one step, in check order;
    // `done` runs once afterwards (not if the detector is destroyed first).
    void detect(std::function<void()> done = {});

    // One line per result ("[RUNNING] Ollama — ..."), also logged.
    QString dumpResults() const;

    // Full path of the first executable candidate for `named`, or absent.
    std::optional<QString> findBinary(const QString &named, const QStringList &extraPaths = {}) const;

    // Where the probes go; tests point these at loopback stand-ins.
    QString probeHost = QStringLiteral("localhost");
    int openClawPort = OpenClawGateway::defaultPort;
    int lettaPort = 8283;
    int ollamaPort = 11434;
    int lmStudioPort = 1234;
    std::chrono::milliseconds probeTimeout{2000};
    // Prefix for every system-wide folder searched (binary folders, XDG data dirs); tests use a
    // temporary folder. Paths in the home folder come from QDir::homePath().
    QString systemRoot;

Q_SIGNALS:
    void resultsChanged();
    void isDetectingChanged();

private:
    using CheckDone = std::function<void(DetectedFramework)>;

    void probe(const QUrl &url, std::chrono::milliseconds timeout, std::function<void(bool)> done);
    QUrl localURL(int port, const QString &path = QString()) const;
    bool homeMarkerExists(const QString &tildePath) const;
    bool desktopEntryExists(const QStringList &fileNames) const;
    QStringList applicationFolders() const;

    void checkOpenClaw(CheckDone done);
    void checkHermes(CheckDone done);
    void checkClaudeCode(CheckDone done);
    void checkClaudeDesktop(CheckDone done);
    void checkGoose(CheckDone done);
    void checkLetta(CheckDone done);
    void checkCursor(CheckDone done);
    void checkOllama(CheckDone done);
    void checkLMStudio(CheckDone done);

    void setIsDetecting(bool value);

    QList<DetectedFramework> m_results;
    bool m_isDetecting = false;
};
