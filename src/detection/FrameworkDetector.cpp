/*
 * Runs nine independent checks for agent frameworks and local model servers and gathers their
 * results into one list. detect starts every check. Each check answers either at once from the
 * file system or later from an HTTP probe. It reports through a callback that stores its result at
 * its own index and counts down a shared counter. When the last one reports, the list replaces the
 * published results, the signals fire and the caller's callback runs. Helpers look for
 * executables, home-folder markers and XDG desktop entries, with systemRoot prefixed to
 * system-wide folders.
 */
#include "detection/FrameworkDetector.h"

#include "platform/Logging.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

using Status = DetectedFramework::Status;

FrameworkDetector::FrameworkDetector(QObject *parent) : QObject(parent) {}

// isDetecting turns true before any check starts, because checks without a probe report during the
// loop below.
void FrameworkDetector::detect(std::function<void()> done)
{
    setIsDetecting(true);
    qCInfo(lcFrameworkDetector, "Starting framework detection");

    using Check = void (FrameworkDetector::*)(CheckDone);
    // Member-function pointers in a fixed order; that order becomes the order of the published
    // results, whatever order the checks finish in.
    static const QList<Check> checks{
        &FrameworkDetector::checkOpenClaw,   &FrameworkDetector::checkHermes,
        &FrameworkDetector::checkClaudeCode, &FrameworkDetector::checkClaudeDesktop,
        &FrameworkDetector::checkGoose,      &FrameworkDetector::checkLetta,
        &FrameworkDetector::checkCursor,     &FrameworkDetector::checkOllama,
        &FrameworkDetector::checkLMStudio,
    };
    // Pre-sized so each callback writes into its own slot by index; shared because the callbacks
    // outlive this call while probes are pending.
    auto collected = std::make_shared<QList<DetectedFramework>>(checks.size());
    // Counts the checks still outstanding, starting at nine.
    auto remaining = std::make_shared<qsizetype>(checks.size());
    // Copied into every check callback. Only the callback that brings the counter to zero runs it,
    // so m_results is replaced once per detect call.
    auto finish = [this, collected, done = std::move(done)]() {
        m_results = *collected;
        Q_EMIT resultsChanged();
        const auto found =
            std::count_if(m_results.cbegin(), m_results.cend(),
                          [](const DetectedFramework &result) { return result.status != Status::notFound; });
        qCInfo(lcFrameworkDetector, "Detection complete: %ld framework(s) found", long(found));
        setIsDetecting(false);
        if (done)
            done();
    };
    // With these checks, five report synchronously inside this loop and four probe and report
    // later, so finish runs from the last probe reply, not from here.
    for (qsizetype i = 0; i < checks.size(); ++i) {
        (this->*checks.at(i))([collected, remaining, finish, i](DetectedFramework result) {
            (*collected)[i] = std::move(result);
            // Every check calls its callback exactly once on each path, so exactly one call sees
            // zero.
            if (--*remaining == 0)
                finish();
        });
    }
}

QString FrameworkDetector::dumpResults() const
{
    QStringList lines;
    for (const DetectedFramework &result : m_results) {
        QString line = QLatin1Char('[') + DetectedFramework::statusWord(result.status) +
                       QStringLiteral("] ") + result.displayName;
        if (result.notes)
            line += QStringLiteral(" — ") + *result.notes;
        lines.append(line);
    }
    // Before the first detect finishes, m_results is empty, and the hint text is returned and
    // logged instead.
    const QString text = lines.isEmpty() ? QStringLiteral("No results yet. Run detection first.")
                                         : lines.join(QLatin1Char('\n'));
    qCInfo(lcFrameworkDetector, "Framework detection dump:\n%s", qUtf8Printable(text));
    return text;
}

// Tries the fixed folders first, then extraPaths in the order given, and returns the first
// candidate that is a regular executable file; only the fixed system folders get the systemRoot
// prefix.
std::optional<QString> FrameworkDetector::findBinary(const QString &named,
                                                     const QStringList &extraPaths) const
{
    const QString home = QDir::homePath();
    QStringList candidates{
        home + QStringLiteral("/.local/bin/") + named,
        systemRoot + QStringLiteral("/usr/local/bin/") + named,
        systemRoot + QStringLiteral("/home/linuxbrew/.linuxbrew/bin/") + named,
        home + QStringLiteral("/.cargo/bin/") + named,
        home + QStringLiteral("/bin/") + named,
        systemRoot + QStringLiteral("/usr/bin/") + named,
    };
    // A leading tilde stands for the home folder: "~" becomes the home path and "~/tools/x"
    // becomes home + "/tools/x"; any other form is kept exactly as given.
    for (const QString &extra : extraPaths) {
        if (extra == QLatin1String("~") || extra.startsWith(QLatin1String("~/")))
            candidates.append(home + extra.mid(1));
        else
            candidates.append(extra);
    }
    for (const QString &candidate : candidates) {
        const QFileInfo info(candidate);
        // A folder with its search bit set is not a program.
        if (info.isFile() && info.isExecutable())
            return candidate;
    }
    return std::nullopt;
}

// Reports true only for an HTTP status from 200 to 299; a refused connection, a timeout or any
// other status reports false.
void FrameworkDetector::probe(const QUrl &url, std::chrono::milliseconds timeout,
                              std::function<void(bool)> done)
{
    // A manager per probe: no cache, cookie or credential outlives it. Probes stay on loopback, so
    // no proxy applies.
    auto *network = new QNetworkAccessManager(this);
    network->setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    // The same millisecond value also drives the hard cut-off below, so the probe lasts at most
    // about probeTimeout.
    request.setTransferTimeout(int(timeout.count()));
    QNetworkReply *reply = network->get(request);
    // The transfer timeout only bounds silence; a server that trickles bytes is cut off here.
    QTimer::singleShot(timeout, reply, [reply]() { reply->abort(); });
    // Connected with the detector as context: if the detector is destroyed first, this handler
    // never runs, which is why detect's `done` may not run.
    connect(reply, &QNetworkReply::finished, this, [network, reply, done = std::move(done)]() {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status attribute means no HTTP response arrived (refused, aborted or unresolved), so
        // code 0 counts as not running.
        const int code = status.isValid() ? status.toInt() : 0;
        // The reply is a child of the manager, so deleting the manager later, after this handler
        // returns, also frees the reply.
        network->deleteLater();
        done(code >= 200 && code <= 299);
    });
}

QUrl FrameworkDetector::localURL(int port, const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(probeHost);
    url.setPort(port);
    url.setPath(path);
    return url;
}

// Expects a path that starts with "~": the first character is dropped and the rest appended to the
// home path, so "~/.letta" checks <home>/.letta. A file or a folder both count.
bool FrameworkDetector::homeMarkerExists(const QString &tildePath) const
{
    return QFileInfo::exists(QDir::homePath() + tildePath.mid(1));
}

// Lists the applications folders named by the XDG base directory rules, the user's folder first,
// then each system data folder in order.
QStringList FrameworkDetector::applicationFolders() const
{
    // An unset, empty or relative XDG_DATA_HOME falls back to ~/.local/share; being in the home
    // folder, it gets no systemRoot prefix.
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || QDir::isRelativePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    QStringList dataDirs;
    const QStringList fromEnvironment =
        qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // Relative entries are dropped; if none are left, the XDG defaults /usr/local/share and
    // /usr/share apply.
    for (const QString &dir : fromEnvironment) {
        if (QDir::isAbsolutePath(dir))
            dataDirs.append(dir);
    }
    if (dataDirs.isEmpty())
        dataDirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};

    QStringList folders{dataHome + QStringLiteral("/applications")};
    // With systemRoot "/tmp/r", /usr/share becomes /tmp/r/usr/share/applications.
    for (const QString &dir : dataDirs)
        folders.append(systemRoot + dir + QStringLiteral("/applications"));
    return folders;
}

// True when any of the names is a regular file in any applications folder; the first hit stops the
// search.
bool FrameworkDetector::desktopEntryExists(const QStringList &fileNames) const
{
    const QStringList folders = applicationFolders();
    for (const QString &folder : folders) {
        for (const QString &name : fileNames) {
            if (QFileInfo(folder + QLatin1Char('/') + name).isFile())
                return true;
        }
    }
    return false;
}

// The order inside the braces must match DetectedFramework's field order: id, displayName, status,
// suggestedBackend, notes.
static DetectedFramework framework(const QString &id, const QString &displayName, Status status,
                                   std::optional<BackendConfig> suggestion = std::nullopt,
                                   std::optional<QString> notes = std::nullopt)
{
    return DetectedFramework{id, displayName, status, std::move(suggestion), std::move(notes)};
}

void FrameworkDetector::checkOpenClaw(CheckDone done)
{
    // The binary lookup runs before the probe and its result is captured, because the probe
    // answers later.
    const auto path = findBinary(QStringLiteral("openclaw"));
    const QUrl endpoint = localURL(openClawPort);
    probe(localURL(openClawPort, QStringLiteral("/health")), probeTimeout,
          [path, endpoint, port = openClawPort, done = std::move(done)](bool running) {
              const QString id = QStringLiteral("openclaw"), name = QStringLiteral("OpenClaw");
              // A live /health answer takes precedence over an installed binary; both cases
              // suggest the gateway's root URL, not the /health path, as the endpoint.
              if (running)
                  done(framework(id, name, Status::running,
                                 BackendConfig::openclaw(endpoint, std::nullopt, QString()),
                                 QStringLiteral("Running on port %1").arg(port)));
              else if (path)
                  done(framework(
                      id, name, Status::installed, BackendConfig::openclaw(endpoint, std::nullopt, QString()),
                      QStringLiteral("Installed at ") + *path + QStringLiteral("; not currently running")));
              else
                  done(framework(id, name, Status::notFound));
          });
}

void FrameworkDetector::checkHermes(CheckDone done)
{
    const QString id = QStringLiteral("hermes"), name = QStringLiteral("Hermes Agent");
    // A binary found yields a suggestion that launches it with `mcp serve`; the home marker alone
    // means installed, but with no way to connect.
    if (const auto path = findBinary(QStringLiteral("hermes")))
        done(framework(id, name, Status::installed,
                       BackendConfig::mcpStdio(*path, {QStringLiteral("mcp"), QStringLiteral("serve")}, name),
                       QStringLiteral("Installed at ") + *path));
    else if (homeMarkerExists(QStringLiteral("~/.hermes")))
        done(framework(id, name, Status::installed, std::nullopt,
                       QStringLiteral("~/.hermes directory exists")));
    else
        done(framework(id, name, Status::notFound));
}

void FrameworkDetector::checkClaudeCode(CheckDone done)
{
    const QString id = QStringLiteral("claude-code"), name = QStringLiteral("Claude Code");
    // Same precedence as Hermes: the binary, with an MCP stdio suggestion, first, then the
    // ~/.claude marker without one.
    if (const auto path = findBinary(QStringLiteral("claude")))
        done(framework(id, name, Status::installed,
                       BackendConfig::mcpStdio(*path, {QStringLiteral("mcp"), QStringLiteral("serve")}, name),
                       QStringLiteral("Installed at ") + *path));
    else if (homeMarkerExists(QStringLiteral("~/.claude")))
        done(framework(id, name, Status::installed, std::nullopt,
                       QStringLiteral("~/.claude directory exists; binary not found in standard locations")));
    else
        done(framework(id, name, Status::notFound));
}

void FrameworkDetector::checkClaudeDesktop(CheckDone done)
{
    const QString id = QStringLiteral("claude-desktop"),
                  name = QStringLiteral("Claude Desktop (incl. Cowork)");
    // A desktop entry or a binary counts as installed; nothing is probed, so this check never
    // reports running.
    const bool installed = desktopEntryExists({QStringLiteral("claude-desktop.desktop")}) ||
                           findBinary(QStringLiteral("claude-desktop")).has_value();
    if (installed)
        done(framework(id, name, Status::installed, std::nullopt,
                       QStringLiteral("Use Olvara's inbound MCP endpoint to connect Cowork")));
    else
        done(framework(id, name, Status::notFound));
}

void FrameworkDetector::checkGoose(CheckDone done)
{
    const QString id = QStringLiteral("goose"), name = QStringLiteral("Goose");
    // No home-marker fallback here, and the suggestion launches the binary with the single
    // argument `mcp`.
    if (const auto path = findBinary(QStringLiteral("goose")))
        done(framework(id, name, Status::installed,
                       BackendConfig::mcpStdio(*path, {QStringLiteral("mcp")}, name),
                       QStringLiteral("Installed at ") + *path));
    else
        done(framework(id, name, Status::notFound));
}

void FrameworkDetector::checkLetta(CheckDone done)
{
    const auto path = findBinary(QStringLiteral("letta"));
    const bool folder = homeMarkerExists(QStringLiteral("~/.letta"));
    const QUrl baseURL = localURL(lettaPort, QStringLiteral("/v1"));
    // Precedence is running, then binary, then ~/.letta. Only a running server gets a backend
    // suggestion, and it points at /v1 rather than the /v1/health probe path.
    probe(localURL(lettaPort, QStringLiteral("/v1/health")), probeTimeout,
          [path, folder, baseURL, port = lettaPort, done = std::move(done)](bool running) {
              const QString id = QStringLiteral("letta"), name = QStringLiteral("Letta");
              if (running)
                  done(framework(id, name, Status::running,
                                 BackendConfig::openAICompatible(baseURL, std::nullopt, QString(), name),
                                 QStringLiteral("Running on port %1").arg(port)));
              else if (path)
                  done(framework(id, name, Status::installed, std::nullopt,
                                 QStringLiteral("Installed at ") + *path +
                                     QStringLiteral(" — run `letta server` to enable")));
              else if (folder)
                  done(framework(id, name, Status::installed, std::nullopt,
                                 QStringLiteral("~/.letta directory exists — run `letta server` to enable")));
              else
                  done(framework(id, name, Status::notFound));
          });
}

void FrameworkDetector::checkCursor(CheckDone done)
{
    const QString id = QStringLiteral("cursor"), name = QStringLiteral("Cursor");
    const bool installed = desktopEntryExists({QStringLiteral("cursor.desktop")}) ||
                           findBinary(QStringLiteral("cursor")).has_value();
    if (installed)
        done(framework(id, name, Status::installed, std::nullopt,
                       QStringLiteral("Use Olvara's inbound MCP endpoint to connect Cursor")));
    else
        done(framework(id, name, Status::notFound));
}

void FrameworkDetector::checkOllama(CheckDone done)
{
    // Only the probe decides: no Ollama binary or files are looked for, so a stopped server
    // reports not found.
    const QUrl baseURL = localURL(ollamaPort, QStringLiteral("/v1"));
    probe(localURL(ollamaPort, QStringLiteral("/api/tags")), probeTimeout,
          [baseURL, port = ollamaPort, done = std::move(done)](bool running) {
              const QString id = QStringLiteral("ollama"), name = QStringLiteral("Ollama");
              if (running)
                  done(framework(id, name, Status::running,
                                 BackendConfig::openAICompatible(baseURL, std::nullopt, QString(),
                                                                 QStringLiteral("Local Ollama")),
                                 QStringLiteral("Running on port %1 — use as OpenAI-compatible?").arg(port)));
              else
                  done(framework(id, name, Status::notFound));
          });
}

void FrameworkDetector::checkLMStudio(CheckDone done)
{
    // Two desktop-entry names and two binary names are accepted. The lookups stop at the first hit
    // and all run before the probe starts.
    const bool installed =
        desktopEntryExists({QStringLiteral("lm-studio.desktop"), QStringLiteral("lmstudio.desktop")}) ||
        findBinary(QStringLiteral("lm-studio")).has_value() ||
        findBinary(QStringLiteral("lmstudio")).has_value();
    const QUrl baseURL = localURL(lmStudioPort, QStringLiteral("/v1"));
    probe(localURL(lmStudioPort, QStringLiteral("/v1/models")), probeTimeout,
          [installed, baseURL, port = lmStudioPort, done = std::move(done)](bool running) {
              const QString id = QStringLiteral("lm-studio"), name = QStringLiteral("LM Studio");
              if (running)
                  done(framework(id, name, Status::running,
                                 BackendConfig::openAICompatible(baseURL, std::nullopt, QString(), name),
                                 QStringLiteral("Running on port %1").arg(port)));
              else if (installed)
                  done(framework(id, name, Status::installed, std::nullopt,
                                 QStringLiteral("Installed; not currently serving")));
              else
                  done(framework(id, name, Status::notFound));
          });
}

// Emits even when the value is unchanged, so listeners see isDetectingChanged at every start and
// every finish.
void FrameworkDetector::setIsDetecting(bool value)
{
    m_isDetecting = value;
    Q_EMIT isDetectingChanged();
}
