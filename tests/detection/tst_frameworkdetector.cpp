// Framework checks against a temporary home folder, a temporary system root and loopback stand-ins.

#include "TempHome.h"
#include "detection/FrameworkDetector.h"
#include "platform/Logging.h"
#include "support/probes/ProbeHttpStandIn.h"

#include <QtTest>

using Status = DetectedFramework::Status;

// What a check suggests, written as the backend model's entries.
namespace SuggestedBackend {
// Each helper wraps a BackendConfig factory in std::optional, the type of a result's
// suggestedBackend, so expected results compare with it directly; the third argument here is
// always an empty string.
std::optional<BackendConfig> openclaw(const QUrl &endpoint,
                                      const std::optional<QString> &token = std::nullopt)
{
    return BackendConfig::openclaw(endpoint, token, QString());
}
std::optional<BackendConfig> mcpStdio(const QString &command, const QStringList &arguments,
                                      const QString &name)
{
    return BackendConfig::mcpStdio(command, arguments, name);
}
std::optional<BackendConfig> openAICompatible(const QUrl &baseURL, const std::optional<QString> &model,
                                              const QString &name)
{
    // No key is passed, and an absent model becomes an empty string, so nullopt and an empty model
    // name give equal configs.
    return BackendConfig::openAICompatible(baseURL, std::nullopt, model.value_or(QString()), name);
}
std::optional<BackendConfig> none()
{
    // The empty optional; suggestionEquality checks that it differs from a config built from empty
    // values.
    return std::nullopt;
}
} // namespace SuggestedBackend

// init() gives each test a fresh home and system root; makeDetector() points systemRoot at that
// root and sends every probe to m_closedPort until a test assigns a live server's port.
class TestFrameworkDetector : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<QTemporaryDir> m_root;
    // Set once in initTestCase to a port that a server held and then gave up, so no service is
    // expected to answer there.
    quint16 m_closedPort = 0;

    QString home(const QString &relative) const { return m_home->path(relative); }
    // The argument is appended as is, so it must start with '/': root("/usr/bin/goose") gives the
    // temporary root path followed by /usr/bin/goose.
    QString root(const QString &absolute) const { return m_root->path() + absolute; }

    // Creates missing parent folders, writes a short script header so the file is not empty, and
    // sets owner read and write, plus owner execute when asked; group and other bits stay clear so
    // tests vary only the owner execute bit.
    static void makeFile(const QString &path, bool executable)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner;
        if (executable)
            mode |= QFile::ExeOwner;
        QVERIFY(file.setPermissions(mode));
    }

    // A detector whose every probe goes to a port where nothing listens.
    std::unique_ptr<FrameworkDetector> makeDetector() const
    {
        auto detector = std::make_unique<FrameworkDetector>();
        detector->systemRoot = m_root->path();
        // All four network probes start at the closed port; tests overwrite single members after
        // this call.
        detector->openClawPort = detector->lettaPort = detector->ollamaPort = detector->lmStudioPort =
            m_closedPort;
        return detector;
    }

    static void runDetection(FrameworkDetector &detector)
    {
        // detect() reports completion through the callback; QTRY_VERIFY keeps the event loop
        // running until it fires or the default five-second timeout fails the test, and detection
        // must no longer be in progress once the callback has run.
        bool done = false;
        detector.detect([&] { done = true; });
        QTRY_VERIFY(done);
        QVERIFY(!detector.isDetecting());
    }

    static QUrl local(quint16 port, const QString &path = QString())
    {
        return QUrl(QStringLiteral("http://localhost:%1%2").arg(port).arg(path));
    }

    static DetectedFramework byId(const FrameworkDetector &detector, const QString &id)
    {
        // Returns a default-constructed result when no entry has the id, so a missing framework
        // fails the comparison instead of crashing.
        for (const auto &result : detector.results()) {
            if (result.id == id)
                return result;
        }
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Listening on LocalHost without a port lets the system choose a free one; the server
        // closes when it leaves scope, leaving that port without a listener.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        m_closedPort = server.serverPort();
    }

    // Runs before every test: HOME moves to a new folder, and both XDG variables are cleared so
    // desktop-entry lookups use their defaults unless a test sets them again.
    void init()
    {
        m_home = std::make_unique<TempHome>();
        m_root = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid() && m_root->isValid());
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_DATA_DIRS");
    }

    void cleanup()
    {
        // Resetting the TempHome restores HOME and removes its folder, so no test sees another's
        // files.
        m_home.reset();
        m_root.reset();
    }

    void nothingInstalled()
    {
        auto detector = makeDetector();
        LogCapture log;
        // Before any detection the dump is a fixed message, and producing it also logs it under a
        // header line.
        QCOMPARE(detector->dumpResults(), QStringLiteral("No results yet. Run detection first."));
        QVERIFY(log.containsExactly("Framework detection dump:\nNo results yet. Run detection first."));

        QSignalSpy resultsChanged(detector.get(), &FrameworkDetector::resultsChanged);
        runDetection(*detector);
        // One detection run emits resultsChanged exactly once, not once per framework.
        QCOMPARE(resultsChanged.count(), 1);
        QStringList ids;
        for (const auto &result : detector->results()) {
            ids.append(result.id);
            QCOMPARE(result.status, Status::notFound);
            QCOMPARE(result.suggestedBackend, std::nullopt);
            QCOMPARE(result.notes, std::nullopt);
        }
        // The result order is fixed; everythingRunning indexes results[0] and results[7] and
        // relies on it.
        QCOMPARE(ids, (QStringList{"openclaw", "hermes", "claude-code", "claude-desktop", "goose", "letta",
                                   "cursor", "ollama", "lm-studio"}));
        QVERIFY(log.containsExactly("Starting framework detection"));
        QVERIFY(log.containsExactly("Detection complete: 0 framework(s) found"));
        QCOMPARE(
            detector->dumpResults(),
            QStringLiteral("[NOT FOUND] OpenClaw\n[NOT FOUND] Hermes Agent\n[NOT FOUND] Claude Code\n"
                           "[NOT FOUND] Claude Desktop (incl. Cowork)\n[NOT FOUND] Goose\n[NOT FOUND] Letta\n"
                           "[NOT FOUND] Cursor\n[NOT FOUND] Ollama\n[NOT FOUND] LM Studio"));
    }

    void everythingRunning()
    {
        ProbeHttpStandIn openclaw, letta, ollama, lmStudio;
        for (auto *server : {&openclaw, &letta, &ollama, &lmStudio})
            QVERIFY(server->listen());
        // Each server answers one path; 204 and 299 check that any 2xx status, with or without a
        // body, counts as running.
        openclaw.reply("/health", 200);
        letta.reply("/v1/health", 204);
        ollama.reply("/api/tags", 200, R"({"models":[]})");
        lmStudio.reply("/v1/models", 299);
        makeFile(home(".local/bin/hermes"), true);
        makeFile(home(".local/bin/claude"), true);
        makeFile(root("/usr/bin/goose"), true);
        // Desktop entries need no execute bit; they are made under the home and under the system
        // root to show both places are searched.
        makeFile(home(".local/share/applications/claude-desktop.desktop"), false);
        makeFile(root("/usr/local/share/applications/cursor.desktop"), false);

        auto detector = makeDetector();
        detector->openClawPort = openclaw.port();
        detector->lettaPort = letta.port();
        detector->ollamaPort = ollama.port();
        detector->lmStudioPort = lmStudio.port();
        LogCapture log;
        runDetection(*detector);

        // Entries follow detection order as id, display name, status, suggested backend and notes;
        // the two entries found only through desktop files get a note but no suggestion.
        const QList<DetectedFramework> expected{
            {"openclaw", "OpenClaw", Status::running, SuggestedBackend::openclaw(local(openclaw.port())),
             QStringLiteral("Running on port %1").arg(openclaw.port())},
            {"hermes", "Hermes Agent", Status::installed,
             SuggestedBackend::mcpStdio(home(".local/bin/hermes"), {"mcp", "serve"}, "Hermes Agent"),
             "Installed at " + home(".local/bin/hermes")},
            {"claude-code", "Claude Code", Status::installed,
             SuggestedBackend::mcpStdio(home(".local/bin/claude"), {"mcp", "serve"}, "Claude Code"),
             "Installed at " + home(".local/bin/claude")},
            {"claude-desktop", "Claude Desktop (incl. Cowork)", Status::installed, std::nullopt,
             "Use Olvara's inbound MCP endpoint to connect Cowork"},
            {"goose", "Goose", Status::installed,
             SuggestedBackend::mcpStdio(root("/usr/bin/goose"), {"mcp"}, "Goose"),
             "Installed at " + root("/usr/bin/goose")},
            {"letta", "Letta", Status::running,
             SuggestedBackend::openAICompatible(local(letta.port(), "/v1"), std::nullopt, "Letta"),
             QStringLiteral("Running on port %1").arg(letta.port())},
            {"cursor", "Cursor", Status::installed, std::nullopt,
             "Use Olvara's inbound MCP endpoint to connect Cursor"},
            {"ollama", "Ollama", Status::running,
             SuggestedBackend::openAICompatible(local(ollama.port(), "/v1"), std::nullopt, "Local Ollama"),
             QStringLiteral("Running on port %1 — use as OpenAI-compatible?").arg(ollama.port())},
            {"lm-studio", "LM Studio", Status::running,
             SuggestedBackend::openAICompatible(local(lmStudio.port(), "/v1"), std::nullopt, "LM Studio"),
             QStringLiteral("Running on port %1").arg(lmStudio.port())},
        };
        const auto results = detector->results();
        QCOMPARE(results.size(), expected.size());
        // The failing id is printed so a mismatch points at one framework.
        for (qsizetype i = 0; i < results.size(); ++i)
            QVERIFY2(results[i] == expected[i], qPrintable(results[i].id));
        // The URLs are checked as strings too: the first suggestion has no path while the eighth
        // ends in /v1.
        QCOMPARE(results[0].suggestedBackend->url().toString(),
                 QStringLiteral("http://localhost:%1").arg(openclaw.port()));
        QCOMPARE(results[7].suggestedBackend->url().toString(),
                 QStringLiteral("http://localhost:%1/v1").arg(ollama.port()));
        // Installed and running both count as found: four servers plus five installed programs
        // make nine.
        QVERIFY(log.containsExactly("Detection complete: 9 framework(s) found"));
        QVERIFY(detector->dumpResults().startsWith(
            QStringLiteral(
                "[RUNNING] OpenClaw — Running on port %1\n[INSTALLED] Hermes Agent — Installed at ")
                .arg(openclaw.port())));
    }

    void installedButNotRunning()
    {
        // Only a system-root binary exists while every port is closed, so this framework is
        // installed, not running.
        makeFile(root("/home/linuxbrew/.linuxbrew/bin/openclaw"), true);
        makeFile(home(".hermes"), false); // a plain file counts as well
        QVERIFY(QDir().mkpath(home(".claude")));
        // A binary under ~/bin is found but, with nothing listening on its port, is expected to
        // give no suggestion.
        makeFile(home("bin/letta"), true);
        makeFile(root("/usr/share/applications/lm-studio.desktop"), false);
        // A program in ~/.cargo/bin is enough for installed status without any desktop entry.
        makeFile(home(".cargo/bin/cursor"), true);

        auto detector = makeDetector();
        runDetection(*detector);

        const auto openclaw = byId(*detector, "openclaw");
        QCOMPARE(openclaw.status, Status::installed);
        // The suggestion still points at the configured port even though nothing listens there.
        QCOMPARE(openclaw.suggestedBackend, SuggestedBackend::openclaw(local(m_closedPort)));
        QCOMPARE(openclaw.notes, "Installed at " + root("/home/linuxbrew/.linuxbrew/bin/openclaw") +
                                     "; not currently running");
        QCOMPARE(byId(*detector, "hermes"), (DetectedFramework{"hermes", "Hermes Agent", Status::installed,
                                                               std::nullopt, "~/.hermes directory exists"}));
        QCOMPARE(byId(*detector, "claude-code"),
                 (DetectedFramework{"claude-code", "Claude Code", Status::installed, std::nullopt,
                                    "~/.claude directory exists; binary not found in standard locations"}));
        QCOMPARE(
            byId(*detector, "letta"),
            (DetectedFramework{"letta", "Letta", Status::installed, std::nullopt,
                               "Installed at " + home("bin/letta") + " — run `letta server` to enable"}));
        QCOMPARE(byId(*detector, "lm-studio"),
                 (DetectedFramework{"lm-studio", "LM Studio", Status::installed, std::nullopt,
                                    "Installed; not currently serving"}));
        QCOMPARE(byId(*detector, "cursor").status, Status::installed);
        // The ~/.claude folder does not make the desktop application count as installed, and
        // nothing at all was made for the ollama id.
        QCOMPARE(byId(*detector, "claude-desktop").status, Status::notFound);
        QCOMPARE(byId(*detector, "ollama").status, Status::notFound);
    }

    void lettaFolderOnly()
    {
        // Only the folder exists: the notes mention it but no backend is suggested.
        QVERIFY(QDir().mkpath(home(".letta")));
        auto detector = makeDetector();
        runDetection(*detector);
        QCOMPARE(byId(*detector, "letta").notes,
                 QStringLiteral("~/.letta directory exists — run `letta server` to enable"));
        QCOMPARE(byId(*detector, "letta").suggestedBackend, std::nullopt);
    }

    void desktopEntriesFollowXdgVariables()
    {
        // With XDG_DATA_HOME set, the home-based default is no longer searched, which is why the
        // lmstudio.desktop entry below is expected to go unseen.
        const QString dataHome = m_root->path() + "/data-home";
        const QString dataDir = m_root->path() + "/flatpak-exports";
        qputenv("XDG_DATA_HOME", dataHome.toLocal8Bit());
        // The relative entry is expected to be skipped, and the absolute one is taken under the
        // system root, so /flatpak-exports resolves to dataDir.
        qputenv("XDG_DATA_DIRS", QByteArray("relative/ignored:") + "/flatpak-exports");
        makeFile(dataHome + "/applications/cursor.desktop", false);
        makeFile(dataDir + "/applications/claude-desktop.desktop", false);
        makeFile(home(".local/share/applications/lmstudio.desktop"), false); // not the data home now
        auto detector = makeDetector();
        runDetection(*detector);
        QCOMPARE(byId(*detector, "cursor").status, Status::installed);
        QCOMPARE(byId(*detector, "claude-desktop").status, Status::installed);
        QCOMPARE(byId(*detector, "lm-studio").status, Status::notFound);
    }

    // Only a 2xx answer counts as running.
    void probeOutcomes_data()
    {
        QTest::addColumn<int>("status"); // -1: never answers, -2: not HTTP
        QTest::addColumn<bool>("running");
        QTest::newRow("200") << 200 << true;
        QTest::newRow("404") << 404 << false;
        QTest::newRow("500") << 500 << false;
        // A redirect without a target location is not followed and does not count.
        QTest::newRow("301 without target") << 301 << false;
        QTest::newRow("no status line") << -2 << false;
        QTest::newRow("too slow") << -1 << false;
    }
    // All three probed paths live on one server, so each of the three port-based probes meets the
    // same behaviour; the fourth port stays closed and is not checked.
    void probeOutcomes()
    {
        QFETCH(int, status);
        QFETCH(bool, running);
        ProbeHttpStandIn server;
        QVERIFY(server.listen());
        for (const QString path : {"/health", "/api/tags", "/v1/models"}) {
            if (status == -1)
                server.hang(path);
            else if (status == -2)
                server.noStatusLine(path);
            else
                server.reply(path, status);
        }
        auto detector = makeDetector();
        detector->openClawPort = detector->ollamaPort = detector->lmStudioPort = server.port();
        // A short timeout keeps the hanging row well within the QTRY_VERIFY wait in runDetection.
        detector->probeTimeout = std::chrono::milliseconds(200);
        runDetection(*detector);
        for (const QString id : {"openclaw", "ollama", "lm-studio"}) {
            const auto result = byId(*detector, id);
            QCOMPARE(result.status, running ? Status::running : Status::notFound);
            // A backend is suggested exactly when the probe counted as running.
            QCOMPARE(result.suggestedBackend.has_value(), running);
        }
    }

    // Rows give the lookup order: ~/.local/bin before /usr/local/bin, ~/.cargo/bin before ~/bin
    // and /usr/bin, and every standard folder before the extra paths, which are whole file paths
    // with a leading ~ expanded to the home.
    void findBinary_data()
    {
        QTest::addColumn<QStringList>("executables"); // relative to home ("~/...") or to the system root
        QTest::addColumn<QStringList>("plainFiles");
        QTest::addColumn<QStringList>("extraPaths");
        QTest::addColumn<QString>("expected"); // empty: absent
        QTest::newRow("first folder wins") << QStringList{"~/.local/bin/tool", "/usr/local/bin/tool"}
                                           << QStringList{} << QStringList{} << "~/.local/bin/tool";
        // A plain file in an earlier folder is passed over for an executable later in the order.
        QTest::newRow("non-executable skipped")
            << QStringList{"/usr/local/bin/tool"} << QStringList{"~/.local/bin/tool"} << QStringList{}
            << "/usr/local/bin/tool";
        QTest::newRow("order of later folders")
            << QStringList{"/usr/bin/tool", "~/bin/tool", "~/.cargo/bin/tool"} << QStringList{}
            << QStringList{} << "~/.cargo/bin/tool";
        QTest::newRow("extra path with tilde") << QStringList{"~/opt/tool-1.2"} << QStringList{}
                                               << QStringList{"~/opt/tool-1.2"} << "~/opt/tool-1.2";
        QTest::newRow("standard folders before extras")
            << QStringList{"~/opt/tool", "/usr/bin/tool"} << QStringList{} << QStringList{"~/opt/tool"}
            << "/usr/bin/tool";
        // Only a non-executable match exists, so nothing is found.
        QTest::newRow("nothing") << QStringList{} << QStringList{"/usr/bin/tool"} << QStringList{} << "";
    }
    void findBinary()
    {
        QFETCH(QStringList, executables);
        QFETCH(QStringList, plainFiles);
        QFETCH(QStringList, extraPaths);
        QFETCH(QString, expected);
        auto resolve = [&](const QString &path) {
            // mid(2) drops the leading "~/"; any other path is placed under the temporary system
            // root.
            return path.startsWith('~') ? home(path.mid(2)) : root(path);
        };
        for (const QString &path : executables)
            makeFile(resolve(path), true);
        for (const QString &path : plainFiles)
            makeFile(resolve(path), false);
        auto detector = makeDetector();
        const auto found = detector->findBinary("tool", extraPaths);
        // An empty expected string means nullopt.
        QCOMPARE(found, expected.isEmpty() ? std::nullopt : std::optional<QString>(resolve(expected)));
    }

    void folderIsNoProgram()
    {
        // A folder named like the program is not reported as a binary.
        QVERIFY(QDir().mkpath(home(".local/bin/goose")));
        auto detector = makeDetector();
        QCOMPARE(detector->findBinary("goose"), std::nullopt);
    }

    void suggestionEquality()
    {
        // Equality takes the token, the argument list and emptiness into account: an empty
        // optional differs from a config built from empty values, and two empty optionals are
        // equal.
        QCOMPARE(SuggestedBackend::openclaw(QUrl("http://localhost:1")),
                 SuggestedBackend::openclaw(QUrl("http://localhost:1")));
        QVERIFY(!(SuggestedBackend::openclaw(QUrl("http://localhost:1")) ==
                  SuggestedBackend::openclaw(QUrl("http://localhost:1"), "t")));
        QVERIFY(!(SuggestedBackend::mcpStdio("/a", {"mcp"}, "A") ==
                  SuggestedBackend::mcpStdio("/a", {"mcp", "serve"}, "A")));
        QVERIFY(!(SuggestedBackend::none() ==
                  SuggestedBackend::openAICompatible(QUrl(), std::nullopt, QString())));
        QCOMPARE(SuggestedBackend::none(), SuggestedBackend::none());
    }
};

QTEST_GUILESS_MAIN(TestFrameworkDetector)
#include "tst_frameworkdetector.moc"
