// Writing the chosen mobile model into ~/.openclaw/openclaw.json under a temporary home folder.

#include "TempHome.h"
#include "detection/MobileModelWriter.h"
#include "detection/ProviderDetectionService.h"
#include "platform/Logging.h"

#include <QtTest>

#include <csignal>
#include <sys/resource.h>

// Two agents share the id mobile; the tests expect only the first to change, with the second
// checked by verifyUntouched. The large integer and the fraction check that numbers survive the
// rewrite, and the escaped slashes decode to plain ones when parsed.
static const char *baseConfig = R"({
  "gateway": {"auth": {"token": "gw-secret"}, "port": 18789},
  "meta": {"big": 1234567890123, "ratio": 0.25, "flags": [true, null, "x"]},
  "agents": {
    "defaults": {"models": {"xai/grok": {"alias": "grok"}}},
    "list": [
      {"id": "main", "model": {"primary": "xai/grok"}},
      {"id": "mobile", "name": "Phone", "model": {"primary": "old/model", "fallbacks": ["xai/grok"]}},
      {"id": "mobile", "model": {"primary": "second/untouched"}}
    ]
  },
  "models": {"providers": {
    "ollama": {"baseUrl": "http:\/\/192.168.1.20:11434", "models": [
      {"id": "llama3.2:3b", "name": "Mine", "contextWindow": 1, "maxTokens": 1, "reasoning": true}
    ]},
    "xai": {"apiKey": "xai-key", "models": [{"id": "grok"}]}
  }}
})";

// init() gives every test a new TempHome, so the configuration path each ProviderDetectionService
// writes resolves inside a temporary folder.
class TestMobileModelWriter : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;

    QString configPath() const { return m_home->configPath(); }
    void writeConfig(const QByteArray &text) { QVERIFY(m_home->writeConfig(text)); }
    QByteArray readRaw() const { return m_home->readConfig(); }

    // Text that is not a JSON object reads as an empty object.
    QJsonObject readConfig() const { return QJsonDocument::fromJson(readRaw()).object(); }

    static QJsonObject at(const QJsonObject &object, const QStringList &path)
    {
        // Each key descends one level; a missing key or a non-object value gives an empty object,
        // so an absent section compares equal to {}.
        QJsonObject current = object;
        for (const QString &key : path)
            current = current.value(key).toObject();
        return current;
    }

    static QJsonArray agentList(const QJsonObject &config)
    {
        return at(config, {"agents"}).value("list").toArray();
    }

    // Everything outside the paths the writer touches stays as it was.
    static void verifyUntouched(const QJsonObject &before, const QJsonObject &after)
    {
        QCOMPARE(after.value("gateway"), before.value("gateway"));
        QCOMPARE(after.value("meta"), before.value("meta"));
        // Indexes 0 and 2 are the entries the writer must leave alone: the main agent and the
        // second mobile agent.
        QCOMPARE(agentList(after).at(0), agentList(before).at(0));
        QCOMPARE(agentList(after).at(2), agentList(before).at(2));
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        QVERIFY(m_home->isValid());
    }

    void cleanup() { m_home.reset(); }

    void bareModelNameOnlyChangesPrimary()
    {
        // A name without a provider prefix only replaces model.primary: fallbacks, the agent name,
        // the provider list and the defaults keep their values.
        writeConfig(baseConfig);
        const QJsonObject before = readConfig();
        ProviderDetectionService service;
        QVERIFY(service.applyMobileModel("llama3", 4096, 1024));
        const QJsonObject after = readConfig();
        verifyUntouched(before, after);
        QCOMPARE(after.value("models"), before.value("models"));
        QCOMPARE(at(after, {"agents", "defaults"}), at(before, {"agents", "defaults"}));
        const QJsonObject mobile = agentList(after).at(1).toObject();
        QCOMPARE(mobile.value("name"), QJsonValue("Phone"));
        QCOMPARE(mobile.value("model").toObject(),
                 (QJsonObject{{"primary", "llama3"}, {"fallbacks", QJsonArray{"xai/grok"}}}));
        // The service's current model and context window follow a successful write.
        QCOMPARE(service.currentMobileModel(), QStringLiteral("llama3"));
        QCOMPARE(service.currentMobileContextWindow(), 4096);
    }

    void existingEntryGetsOnlyItsLimits()
    {
        writeConfig(baseConfig);
        const QJsonObject before = readConfig();
        ProviderDetectionService service;
        LogCapture log;
        // The part before the slash picks the provider and the rest the model id, so the existing
        // llama3.2:3b entry receives new contextWindow and maxTokens while its name and reasoning
        // flag stay.
        QVERIFY(service.applyMobileModel("ollama/llama3.2:3b", 8192, 2048));
        const QJsonObject after = readConfig();
        verifyUntouched(before, after);
        const QJsonObject ollama = at(after, {"models", "providers", "ollama"});
        QCOMPARE(ollama.value("baseUrl"), QJsonValue("http://192.168.1.20:11434"));
        // The provider already has a baseUrl, so no key is added to it.
        QVERIFY(!ollama.contains("apiKey"));
        QCOMPARE(ollama.value("models").toArray(), (QJsonArray{QJsonObject{{"id", "llama3.2:3b"},
                                                                           {"name", "Mine"},
                                                                           {"contextWindow", 8192},
                                                                           {"maxTokens", 2048},
                                                                           {"reasoning", true}}}));
        QCOMPARE(at(after, {"models", "providers", "xai"}), at(before, {"models", "providers", "xai"}));
        // No "Added" line shows the entry was updated in place rather than appended.
        QVERIFY(!log.contains("Added "));
        QVERIFY(log.containsExactly("Registered ollama/llama3.2:3b in agents.defaults.models"));
        // The model is registered in agents.defaults.models with an empty object, beside the
        // existing entry.
        QCOMPARE(at(after, {"agents", "defaults", "models"}),
                 (QJsonObject{{"xai/grok", QJsonObject{{"alias", "grok"}}},
                              {"ollama/llama3.2:3b", QJsonObject()}}));
        QVERIFY(log.containsExactly("Updated mobile model config: ollama/llama3.2:3b"));
    }

    void documentWithoutModelsGetsProviderAndDefaults()
    {
        writeConfig(R"({"agents":{"list":[{"id":"mobile","model":"ollama/old"}]}})");
        ProviderDetectionService service;
        // With no provider section in the file, the fallback host set here becomes the new
        // provider's baseUrl.
        service.setFallbackOllamaHost("http://127.0.0.1:9999");
        LogCapture log;
        QVERIFY(service.applyMobileModel("ollama/qwen2.5:7b", 8192, 2048));
        const QJsonObject after = readConfig();
        // A "model" that is not an object becomes one holding only "primary".
        QCOMPARE(agentList(after).at(0).toObject().value("model").toObject(),
                 (QJsonObject{{"primary", "ollama/qwen2.5:7b"}}));
        // A new entry takes the model id as its name, no reasoning, text input, zero costs and the
        // requested limits.
        const QJsonObject expectedEntry{
            {"id", "qwen2.5:7b"},
            {"name", "qwen2.5:7b"},
            {"reasoning", false},
            {"input", QJsonArray{"text"}},
            {"cost", QJsonObject{{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
            {"contextWindow", 8192},
            {"maxTokens", 2048},
        };
        QCOMPARE(after.value("models").toObject(),
                 (QJsonObject{
                     {"providers",
                      QJsonObject{
                          {"ollama",
                           QJsonObject{{"models", QJsonArray{expectedEntry}},
                                       {"baseUrl", "http://127.0.0.1:9999"},
                                       {"api", "openai-completions"},
                                       {"authHeader", false},
                                       {"apiKey", MobileModelWriter::localProviderPlaceholderAPIKey}}}}}}));
        QVERIFY(log.containsExactly("Added qwen2.5:7b to ollama provider config"));
        // No "defaults" section: none is created.
        QVERIFY(!at(after, {"agents"}).contains("defaults"));
        // Only the constant's length is checked, not its text.
        QCOMPARE(MobileModelWriter::localProviderPlaceholderAPIKey.size(), 12);
    }

    void managedFreeTierCreatesItsProvider()
    {
        writeConfig(R"({"agents":{"list":[{"id":"mobile"}]}})");
        ProviderDetectionService service;
        // A managed model creates its provider like any other, taking defaultOllamaHost as
        // baseUrl.
        QVERIFY(service.applyMobileModel("managed/free", 32000, 4096));
        const QJsonObject managed = at(readConfig(), {"models", "providers", "managed"});
        QCOMPARE(managed.value("models").toArray().at(0).toObject().value("id"), QJsonValue("free"));
        QCOMPARE(managed.value("baseUrl"), QJsonValue(ProviderDetectionService::defaultOllamaHost));
        QCOMPARE(service.currentMobileModel(), QStringLiteral("managed/free"));
    }

    // Defaults are only given to a provider without "baseUrl", and never replace a member it has.
    void providerDefaults_data()
    {
        QTest::addColumn<QByteArray>("provider");
        QTest::addColumn<QByteArray>("expected"); // the provider object without "models"
        // A baseUrl key with any value, even empty or null, stops every default from being added.
        QTest::newRow("empty baseUrl counts as present")
            << QByteArray(R"({"baseUrl":""})") << QByteArray(R"({"baseUrl":""})");
        QTest::newRow("null baseUrl counts as present")
            << QByteArray(R"({"baseUrl":null})") << QByteArray(R"({"baseUrl":null})");
        // Without baseUrl the defaults fill in authHeader and baseUrl, but the provider's own
        // apiKey and api stay as written.
        QTest::newRow("own key and api kept")
            << QByteArray(R"({"apiKey":"sk-person","api":"anthropic-messages"})")
            << QByteArray(R"({"apiKey":"sk-person","api":"anthropic-messages","authHeader":false,
                             "baseUrl":"http:\/\/127.0.0.1:11434"})");
    }
    void providerDefaults()
    {
        QFETCH(QByteArray, provider);
        QFETCH(QByteArray, expected);
        // The raw string ends just after the acme key, so the row's provider object is spliced in
        // and the three open braces are closed.
        writeConfig(R"({"agents":{"list":[{"id":"mobile"}]},"models":{"providers":{"acme":)" + provider +
                    "}}}");
        ProviderDetectionService service;
        QVERIFY(service.applyMobileModel("acme/m1", 32000, 4096));
        QJsonObject written = at(readConfig(), {"models", "providers", "acme"});
        // Exactly one model entry is created; taking it out leaves only the members compared with
        // the expected row.
        QCOMPARE(written.take("models").toArray().size(), 1);
        QCOMPARE(written, QJsonDocument::fromJson(expected).object());
    }

    void registeredDefaultModelKept()
    {
        writeConfig(baseConfig);
        ProviderDetectionService service;
        LogCapture log;
        QVERIFY(service.applyMobileModel("xai/grok", 32000, 4096));
        // A model already in agents.defaults.models keeps its entry, including its alias, and
        // nothing is registered again.
        QCOMPARE(at(readConfig(), {"agents", "defaults", "models"}),
                 (QJsonObject{{"xai/grok", QJsonObject{{"alias", "grok"}}}}));
        QVERIFY(!log.contains("Registered"));
        // An existing provider's key survives the rewrite.
        QCOMPARE(at(readConfig(), {"models", "providers", "xai"}).value("apiKey"), QJsonValue("xai-key"));
    }

    void refusedWithoutWriting_data()
    {
        QTest::addColumn<QByteArray>("text"); // empty: no file
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("message");
        const QString unreadable = "Failed to read config for writing";
        const QString noList = "agents.list not found in config";
        const QString noMobile = "Mobile agent not found in agents.list";
        // The %1 in this message is filled with the configuration path by the test.
        QTest::newRow("no file") << QByteArray() << "ollama/a"
                                 << "No OpenClaw config at %1: no mobile model written";
        QTest::newRow("not JSON") << QByteArray("{oops") << "ollama/a" << unreadable;
        QTest::newRow("array") << QByteArray("[]") << "ollama/a" << unreadable;
        QTest::newRow("no agents") << QByteArray(R"({"models":{}})") << "ollama/a" << noList;
        QTest::newRow("list not a list") << QByteArray(R"({"agents":{"list":{}}})") << "ollama/a" << noList;
        // A single non-object in the list is reported the same way as a missing list.
        QTest::newRow("list with a non-object")
            << QByteArray(R"({"agents":{"list":[{"id":"mobile"},1]}})") << "ollama/a" << noList;
        QTest::newRow("empty list") << QByteArray(R"({"agents":{"list":[]}})") << "ollama/a" << noMobile;
        QTest::newRow("no mobile") << QByteArray(R"({"agents":{"list":[{"id":"main"}]}})") << "ollama/a"
                                   << noMobile;

        // A valid agents fragment lets the later rows get past the agent checks and reach the
        // models checks.
        const QByteArray agents = R"("agents":{"list":[{"id":"mobile"}]})";
        QTest::newRow("models not an object") << "{" + agents + R"(,"models":"x"})"
                                              << "ollama/a"
                                              << "Not writing config: models is not an object";
        QTest::newRow("providers not an object") << "{" + agents + R"(,"models":{"providers":[]}})"
                                                 << "ollama/a"
                                                 << "Not writing config: models.providers is not an object";
        QTest::newRow("provider not an object") << "{" + agents + R"(,"models":{"providers":{"ollama":"x"}}})"
                                                << "ollama/a"
                                                << "Not writing config: the provider entry is not an object";
        QTest::newRow("provider models not a list")
            << "{" + agents + R"(,"models":{"providers":{"ollama":{"models":{}}}}})"
            << "ollama/a"
            << "Not writing config: the provider's models is not a list of objects";
        QTest::newRow("provider models with a non-object")
            << "{" + agents + R"(,"models":{"providers":{"ollama":{"models":[{"id":"a"},"b"]}}}})"
            << "ollama/a"
            << "Not writing config: the provider's models is not a list of objects";
    }
    void refusedWithoutWriting()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, model);
        QFETCH(QString, message);
        // The no-file row writes nothing, so no configuration exists at all.
        if (!text.isEmpty())
            writeConfig(text);
        ProviderDetectionService service;
        LogCapture log;
        QSignalSpy changed(&service, &ProviderDetectionService::currentMobileModelChanged);
        // Every row must be refused before anything is written.
        QVERIFY(!service.applyMobileModel(model, 8192, 2048));
        if (message.contains("%1"))
            message = message.arg(configPath());
        QVERIFY2(log.containsExactly(message), qPrintable(message));
        if (text.isEmpty()) // no OpenClaw set up here: not a fault
            QVERIFY(!log.contains("Failed to read config for writing"));
        // The file bytes are unchanged; for the no-file row readConfig returns an empty array
        // because the open fails, which matches the empty text.
        QCOMPARE(readRaw(), text);
        // A refused write emits no change signal and leaves no current model.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(service.currentMobileModel(), std::nullopt);
    }

    void permissionsAndOtherContentKept()
    {
        writeConfig(baseConfig);
        // Owner read and write only is set first so the check below shows the writer keeps the
        // file's mode.
        QVERIFY(QFile::setPermissions(configPath(), QFile::ReadOwner | QFile::WriteOwner));
        ProviderDetectionService service;
        QVERIFY(service.applyMobileModel("ollama/llama3.2:3b", 8192, 2048));
        // QFile::permissions also reports the user bits, so the mask keeps only the nine owner,
        // group and other bits.
        const auto modeBits =
            QFile::permissions(configPath()) &
            (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup |
             QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
        QCOMPARE(modeBits, QFile::ReadOwner | QFile::WriteOwner);
        const QByteArray raw = readRaw();
        // The thirteen-digit integer appears unchanged, so it was not rewritten in floating-point
        // form, and content outside the touched paths is still there.
        QVERIFY(raw.contains("1234567890123"));
        QVERIFY(raw.contains("gw-secret"));
        // Pretty printed, keys sorted.
        QVERIFY(raw.indexOf("\"agents\"") < raw.indexOf("\"gateway\""));
        QVERIFY(raw.contains("\n    "));
        // Hidden files are listed too, so any left-over dot-prefixed temporary file would make
        // this list longer.
        QCOMPARE(QDir(m_home->path() + "/.openclaw").entryList(QDir::Files | QDir::Hidden),
                 QStringList{"openclaw.json"});
    }

    // Configuration kept elsewhere and linked into ~/.openclaw stays linked.
    void symlinkedConfigIsWrittenThrough()
    {
        const QString target = m_home->path("dotfiles/openclaw.json");
        QVERIFY(QDir().mkpath(m_home->path("dotfiles")) && QDir().mkpath(m_home->path(".openclaw")));
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(baseConfig);
        file.close();
        // QFile::link takes the target first and the link name second, so the configuration path
        // becomes a link to the dotfiles copy.
        QVERIFY(QFile::link(target, configPath()));
        ProviderDetectionService service;
        QVERIFY(service.applyMobileModel("llama3", 4096, 1024));
        // After the write the path is still a link and the new primary appears in the target, with
        // the space after the colon that indented output uses.
        QVERIFY(QFileInfo(configPath()).isSymLink());
        QFile written(target);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(written.readAll().contains("\"primary\": \"llama3\""));
    }

    void writeFailureLeavesFileAndState()
    {
        writeConfig(baseConfig);
        const QByteArray before = readRaw();
        ProviderDetectionService service;
        // A first successful write gives the service a current model to keep and gives the file
        // known contents.
        QVERIFY(service.applyMobileModel("xai/grok", 32000, 4096));

        // A file-size limit makes every write fail, even for root.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit tiny = saved;
        // Sixteen bytes is far below the size of the rewritten configuration, so the write cannot
        // complete.
        tiny.rlim_cur = 16;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &tiny), 0);
        // Reading is not limited, so the file's contents after the first write are captured here.
        const QByteArray written = readRaw();
        LogCapture log;
        const bool ok = service.applyMobileModel("ollama/llama3.2:3b", 8192, 2048);
        // The old limit is restored right after the call, before any check that could end the test
        // early.
        setrlimit(RLIMIT_FSIZE, &saved);

        QVERIFY(!ok);
        QVERIFY(log.contains("Failed to write config: "));
        QCOMPARE(readRaw(), written);
        // The first call changed the file, so matching written shows the failed call left it as it
        // was, and the current model stays the first one.
        QVERIFY(written != before);
        QCOMPARE(service.currentMobileModel(), QStringLiteral("xai/grok"));
        // No partial or temporary file is left beside the configuration.
        QCOMPARE(QDir(m_home->path() + "/.openclaw").entryList(QDir::Files | QDir::Hidden),
                 QStringList{"openclaw.json"});
    }
};

QTEST_GUILESS_MAIN(TestMobileModelWriter)
#include "tst_mobilemodelwriter.moc"
