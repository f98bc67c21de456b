// Provider detection against a temporary home folder and loopback Ollama stand-ins.

#include "TempHome.h"
#include "detection/ProviderDetectionService.h"
#include "platform/Logging.h"
#include "support/HostilePeerText.h"
#include "support/probes/ProbeHttpStandIn.h"

#include <QJsonArray>
#include <QtTest>

// Four entries, of which the one without a string name is expected to be dropped; the sizes
// exercise rounding of the size-in-GB field checked in noConfigFileProbesTheDefaultHostOnce.
static const QByteArray twoModels = R"({"models":[
    {"name":"llama3.2:3b","size":3825819519,"details":{"parameter_size":"3.2B"}},
    {"size":12},
    {"name":"tiny","size":1250000000},
    {"name":"bare","details":"not an object"}
]})";

class TestProviderDetection : public QObject
{
    Q_OBJECT

private:
    // Recreated in init() for each test function, so every test starts with a fresh home folder
    // that holds no config file until the test writes one.
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<ProbeHttpStandIn> m_ollama; // the fallback host, answering with twoModels

    // QVERIFY inside a helper returns only from the helper, so a failed write marks the test
    // failed while the caller goes on to run detection.
    void writeConfig(const QByteArray &text) { QVERIFY(m_home->writeConfig(text)); }

    void writeConfig(const QJsonObject &config) { writeConfig(QJsonDocument(config).toJson()); }

    // Writes a config whose only content is the provider entry's baseUrl, so any JSON value,
    // including null or a number, can be placed where the service looks for the configured URL.
    void writeOllamaBaseUrl(const QJsonValue &baseUrl)
    {
        writeConfig(QJsonObject{
            {"models",
             QJsonObject{{"providers", QJsonObject{{"ollama", QJsonObject{{"baseUrl", baseUrl}}}}}}}});
    }

    // Spins the event loop through QTRY_VERIFY (five seconds by default) until the completion
    // callback has run, then requires isDetecting() to read false.
    static void runDetection(ProviderDetectionService &service)
    {
        bool done = false;
        service.detectAll([&] { done = true; });
        QTRY_VERIFY(done);
        QVERIFY(!service.isDetecting());
    }

    // Counts matching entries by substring, so a message expected several times per run can be
    // checked for its number.
    static int count(const LogCapture &log, const QString &text)
    {
        int n = 0;
        for (const auto &entry : log.entries())
            n += entry.message.contains(text) ? 1 : 0;
        return n;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Turns on debug output for every category under chat.olvara.bridge, so the debug-level
        // messages the tests look for are emitted at all.
        QLoggingCategory::setFilterRules(QStringLiteral("chat.olvara.bridge.*.debug=true"));
    }

    void init()
    {
        m_home = std::make_unique<TempHome>();
        QVERIFY(m_home->isValid());
        m_ollama = std::make_unique<ProbeHttpStandIn>();
        QVERIFY(m_ollama->listen());
        m_ollama->reply("/api/tags", 200, twoModels);
    }

    // Tears down the server and the home folder after each test, so no listener or file carries
    // over into the next one.
    void cleanup()
    {
        m_ollama.reset();
        m_home.reset();
    }

    // Before detectAll runs, the host reads as the built-in default on port 11434 although nothing
    // was probed, and every result is empty or unset.
    void initialState()
    {
        ProviderDetectionService service;
        QCOMPARE(service.ollamaHost(), QStringLiteral("http://127.0.0.1:11434"));
        QVERIFY(!service.ollamaReachable());
        QVERIFY(!service.isDetecting());
        QVERIFY(service.ollamaModels().isEmpty());
        QVERIFY(service.cloudProviders().isEmpty());
        QCOMPARE(service.currentMobileModel(), std::nullopt);
        QCOMPARE(service.currentMobileContextWindow(), std::nullopt);
    }

    void noConfigFileProbesTheDefaultHostOnce()
    {
        ProbeHttpStandIn &ollama = *m_ollama;
        ProviderDetectionService service;
        // With no config file, the fallback host is the only candidate, hence exactly one request
        // to it.
        service.setFallbackOllamaHost(ollama.baseURL());
        // Two emissions are expected per run: one as detection starts and one as it ends.
        QSignalSpy detecting(&service, &ProviderDetectionService::isDetectingChanged);

        LogCapture log;
        runDetection(service);

        QCOMPARE(ollama.requestedPaths(), QStringList{"/api/tags"});
        QVERIFY(service.ollamaReachable());
        QCOMPARE(service.ollamaHost(), ollama.baseURL());
        QVERIFY(service.cloudProviders().isEmpty());
        QCOMPARE(service.currentMobileModel(), std::nullopt);
        // A single detection run is expected to log the missing file exactly three times.
        QCOMPARE(count(log, "OpenClaw config not found at " + m_home->configPath()), 3);
        QVERIFY(log.containsExactly("No cloud providers found (config missing or malformed)"));
        QVERIFY(log.containsExactly("Starting provider detection"));
        // The count is of models kept after filtering: four entries in twoModels, three of them
        // with a string name.
        QVERIFY(log.containsExactly("Ollama reachable at " + ollama.baseURL() + " with 3 model(s)"));
        QVERIFY(log.containsExactly(
            "Provider detection complete — ollama: true, cloud providers: 0, mobile model: none"));
        QCOMPARE(detecting.count(), 2);

        // Elements without a string name are dropped; missing members give zero or empty values.
        const auto models = service.ollamaModels();
        QCOMPARE(models.size(), 3);
        QCOMPARE(models[0].name, QStringLiteral("llama3.2:3b"));
        QCOMPARE(models[0].sizeBytes, 3825819519LL);
        // sizeGB is bytes over 10^9 rounded to one decimal: 3825819519 gives 3.826 and so 3.8,
        // while dividing by 2^30 would give 3.56 and fail.
        QCOMPARE(models[0].sizeGB, 3.8);
        QCOMPARE(models[0].parameterSize, QStringLiteral("3.2B"));
        // 1250000000 bytes is exactly 1.25, which is expected to round up to 1.3.
        QCOMPARE(models[1].sizeGB, 1.3);
        QCOMPARE(models[1].parameterSize, QString());
        // The entry named bare has no size, giving 0, and a details value that is not an object
        // gives an empty parameter size rather than dropping the model.
        QCOMPARE(models[2].sizeBytes, 0);
        QCOMPARE(models[2].sizeGB, 0.0);
        QCOMPARE(models[2].parameterSize, QString());
    }

    // A remote base URL is tried first, with "/" and "/v1" stripped, then the default host.
    void remoteHostFallsBackToDefault_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("logged");
        QTest::newRow("404") << 404 << QByteArray() << false;
        QTest::newRow("500 with models") << 500 << twoModels << false;
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << false;
        QTest::newRow("top level array") << 200 << QByteArray("[]") << false;
        QTest::newRow("models not a list") << 200 << QByteArray(R"({"models":{}})") << false;
        QTest::newRow("element not an object")
            << 200 << QByteArray(R"({"models":[{"name":"a"},1]})") << false;
        QTest::newRow("no answer in time") << -1 << QByteArray() << true;
        QTest::newRow("not HTTP") << -2 << QByteArray() << true;
    }
    void remoteHostFallsBackToDefault()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, logged);
        ProbeHttpStandIn remote, &local = *m_ollama;
        QVERIFY(remote.listen(0, QHostAddress(QStringLiteral("127.0.0.2"))));
        if (status == -1)
            remote.hang("/api/tags");
        else if (status == -2)
            remote.noStatusLine("/api/tags");
        else
            remote.reply("/api/tags", status, body);
        // An empty list lets the test tell the fallback's answer from the remote's: in the "500
        // with models" row, accepting twoModels from the 500 would leave three models instead of
        // none.
        local.reply("/api/tags", 200, R"({"models":[]})");
        // The trailing "/v1/" must be stripped: the remote is expected to see /api/tags, not a
        // path under /v1.
        writeOllamaBaseUrl(remote.baseURL() + "/v1/");

        ProviderDetectionService service;
        service.setFallbackOllamaHost(local.baseURL());
        // A short probe timeout lets the hanging row finish well inside QTRY_VERIFY's wait.
        service.ollamaProbeTimeout = std::chrono::milliseconds(200);
        LogCapture log;
        runDetection(service);

        // Qt retries a GET whose connection closed without an answer, so the remote may see it again.
        QStringList remotePaths = remote.requestedPaths();
        remotePaths.removeDuplicates();
        QCOMPARE(remotePaths, QStringList{"/api/tags"});
        QCOMPARE(local.requestedPaths(), QStringList{"/api/tags"});
        QVERIFY(service.ollamaReachable());
        QVERIFY(service.ollamaModels().isEmpty());
        QCOMPARE(service.ollamaHost(), local.baseURL());
        // Only the prefix is matched; the error text after the colon is not fixed by this test.
        QCOMPARE(log.contains("Ollama probe failed for " + remote.baseURL() + ": "), logged);
    }

    void refusedConnectionIsLoggedAndNextTried()
    {
        ProbeHttpStandIn &local = *m_ollama;
        const QString refused = QStringLiteral("http://127.0.0.2:%1").arg(local.port());
        writeOllamaBaseUrl(refused);
        ProviderDetectionService service;
        service.setFallbackOllamaHost(local.baseURL());
        LogCapture log;
        runDetection(service);
        QVERIFY(log.contains("Ollama probe failed for " + refused + ": "));
        QCOMPARE(service.ollamaHost(), local.baseURL());
        // Three models means the fallback's twoModels reply was the one taken.
        QCOMPARE(service.ollamaModels().size(), 3);
    }

    void firstAnsweringServerEndsTheProbe()
    {
        ProbeHttpStandIn remote, &local = *m_ollama;
        QVERIFY(remote.listen(0, QHostAddress(QStringLiteral("127.0.0.2"))));
        remote.reply("/api/tags", 200, R"({"models":[]})");
        writeOllamaBaseUrl(remote.baseURL());
        ProviderDetectionService service;
        service.setFallbackOllamaHost(local.baseURL());
        runDetection(service);
        QVERIFY(service.ollamaReachable());
        QVERIFY(service.ollamaModels().isEmpty());
        QCOMPARE(service.ollamaHost(), remote.baseURL());
        // Once the configured remote has answered, even with an empty list, the fallback must not
        // be contacted at all.
        QVERIFY(local.requestedPaths().isEmpty());
    }

    void localConfiguredHostIsTheOnlyCandidate()
    {
        ProbeHttpStandIn &fallback = *m_ollama;
        // Listening on port 0 and then closing yields a port that was just free, so a connection
        // to it is expected to be refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 closedPort = closed.serverPort();
        closed.close();
        writeOllamaBaseUrl(QStringLiteral("http://localhost:%1").arg(closedPort));

        ProviderDetectionService service;
        service.setFallbackOllamaHost(fallback.baseURL());
        LogCapture log;
        runDetection(service);
        // A configured localhost URL is the sole candidate: the fallback is never asked, yet
        // ollamaHost() still reports the fallback URL when nothing answered.
        QVERIFY(fallback.requestedPaths().isEmpty());
        QVERIFY(!service.ollamaReachable());
        QVERIFY(service.ollamaModels().isEmpty());
        QCOMPARE(service.ollamaHost(), fallback.baseURL());
        QVERIFY(log.containsExactly("Ollama not reachable"));
    }

    void unusableBaseUrlUsesDefaultAlone_data()
    {
        QTest::addColumn<QJsonValue>("baseUrl");
        // An empty string, a number and null all count as no configured URL, so only the fallback
        // is probed.
        QTest::newRow("empty") << QJsonValue(QString());
        QTest::newRow("number") << QJsonValue(11434);
        QTest::newRow("null") << QJsonValue();
    }
    void unusableBaseUrlUsesDefaultAlone()
    {
        QFETCH(QJsonValue, baseUrl);
        ProbeHttpStandIn &fallback = *m_ollama;
        writeOllamaBaseUrl(baseUrl);
        ProviderDetectionService service;
        service.setFallbackOllamaHost(fallback.baseURL());
        runDetection(service);
        QCOMPARE(fallback.requestedPaths(), QStringList{"/api/tags"});
        QVERIFY(service.ollamaReachable());
    }

    void cloudProviders()
    {
        // The entries ollama, copilot-proxy and managed, and the non-object broken, are expected
        // to be left out while the capitalised Ollama is kept, so the id match is case-sensitive;
        // five providers remain.
        writeConfig(R"({"models":{"providers":{
            "ollama":{"apiKey":"k","models":[{"id":"a"}]},
            "copilot-proxy":{"apiKey":"k"},
            "managed":{"apiKey":"ollama-local","models":[{"id":"free"}]},
            "Ollama":{"apiKey":"k"},
            "xai":{"apiKey":"n/a","models":[{"id":"grok","name":"Grok","contextWindow":131072,"reasoning":true}]},
            "openai":{"apiKey":"N/A","models":[{"id":"gpt"},{"name":"no id"},{"id":"o","contextWindow":"big","reasoning":"yes"}]},
            "together":{"models":[{"id":"m"},"not an object"]},
            "broken":"not an object",
            "anthropic":{"apiKey":"__OPENCLAW_REDACTED__","models":[]}
        }}})");
        ProviderDetectionService service;
        service.setFallbackOllamaHost(m_ollama->baseURL());
        LogCapture log;
        runDetection(service);

        const auto providers = service.cloudProviders();
        QStringList order;
        for (const auto &p : providers)
            order.append(p.id);
        // Sorted by display name: "Anthropic (Claude)", "Ollama", "OpenAI", "Together", "xAI (Grok)".
        QCOMPARE(order, (QStringList{"anthropic", "Ollama", "openai", "together", "xai"}));
        QVERIFY(log.containsExactly("Detected 5 cloud provider(s)"));

        QCOMPARE(providers[0].displayName, QStringLiteral("Anthropic (Claude)"));
        // The redacted marker counts as no key.
        QVERIFY(!providers[0].hasAPIKey);
        QVERIFY(providers[1].hasAPIKey);
        QCOMPARE(providers[1].displayName, QStringLiteral("Ollama"));
        QVERIFY(providers[1].models.isEmpty());

        const auto openai = providers[2];
        QVERIFY(openai.hasAPIKey); // "N/A" is not a placeholder
        // Of three models two remain: the one with only a name has no id and is dropped, and a
        // model without a name takes its id as name, as gpt does.
        QCOMPARE(openai.models.size(), 2);
        QCOMPARE(openai.models[0].name, QStringLiteral("gpt"));
        QCOMPARE(openai.models[0].providerId, QStringLiteral("openai"));
        // A string context window reads as 0 and a string reasoning flag as false.
        QCOMPARE(openai.models[1].contextWindow, 0);
        QVERIFY(!openai.models[1].reasoning);

        QVERIFY(!providers[3].hasAPIKey);       // missing key
        QVERIFY(providers[3].models.isEmpty()); // a list with a non-object counts as missing

        const auto xai = providers[4];
        // Lowercase "n/a" counts as no key, while "N/A" above does not.
        QVERIFY(!xai.hasAPIKey);
        // When both are present the name wins over the id.
        QCOMPARE(xai.models[0].name, QStringLiteral("Grok"));
        QCOMPARE(xai.models[0].contextWindow, 131072);
        QVERIFY(xai.models[0].reasoning);
    }

    void currentMobileModel_data()
    {
        QTest::addColumn<QByteArray>("agents");
        QTest::addColumn<QString>("model"); // empty: none
        QTest::addColumn<qint64>("window"); // -1: none
        // Only entries with id "mobile" count and the first one wins; its provider prefix and
        // model id are looked up in the config's model list, where the first matching entry gives
        // 8192 and the duplicate with 1 is ignored.
        QTest::newRow("first mobile entry with context window")
            << QByteArray(R"({"list":[{"id":7},{"id":"main","model":{"primary":"x/y"}},
                {"id":"mobile","model":{"primary":"ollama/llama3.2:3b"}},
                {"id":"mobile","model":{"primary":"xai/grok"}}]})")
            << "ollama/llama3.2:3b" << qint64(8192);
        // A first mobile entry whose model is a plain string yields no model, and the second entry
        // is not consulted.
        QTest::newRow("first mobile entry unusable, later ignored")
            << QByteArray(
                   R"({"list":[{"id":"mobile","model":"ollama/a"},{"id":"mobile","model":{"primary":"xai/grok"}}]})")
            << "" << qint64(-1);
        // Without a provider prefix before a slash there is nothing to look up, so the window
        // stays unset.
        QTest::newRow("bare model name has no window")
            << QByteArray(R"({"list":[{"id":"mobile","model":{"primary":"llama3"}}]})") << "llama3"
            << qint64(-1);
        // nowindow's contextWindow is 1.5, not an integer, so the model is known but the window
        // unset.
        QTest::newRow("model entry without integer window")
            << QByteArray(R"({"list":[{"id":"mobile","model":{"primary":"ollama/nowindow"}}]})")
            << "ollama/nowindow" << qint64(-1);
        // One non-object element makes the whole list unusable, even though the mobile entry comes
        // first.
        QTest::newRow("list with a non-object")
            << QByteArray(R"({"list":[{"id":"mobile","model":{"primary":"ollama/llama3.2:3b"}},3]})") << ""
            << qint64(-1);
        QTest::newRow("no agents list") << QByteArray(R"({"defaults":{}})") << "" << qint64(-1);
    }
    void currentMobileModel()
    {
        QFETCH(QByteArray, agents);
        QFETCH(QString, model);
        QFETCH(qint64, window);
        // The only provider's baseUrl is local on port 1, so it is the sole candidate and is
        // expected not to answer, hence "ollama: false"; it is not counted as a cloud provider,
        // and its models supply the context windows.
        QJsonObject config = QJsonDocument::fromJson(R"({"models":{"providers":{"ollama":{
            "baseUrl":"http:\/\/127.0.0.1:1","models":[{"id":"nowindow","contextWindow":1.5},
            {"id":"llama3.2:3b","contextWindow":8192},{"id":"llama3.2:3b","contextWindow":1}]}}}})")
                                 .object();
        config.insert("agents", QJsonDocument::fromJson(agents).object());
        writeConfig(config);
        ProviderDetectionService service;
        LogCapture log;
        runDetection(service);
        if (model.isEmpty()) {
            QCOMPARE(service.currentMobileModel(), std::nullopt);
            QVERIFY(!log.contains("Current mobile model"));
        } else {
            QCOMPARE(service.currentMobileModel(), model);
            // The log shows 0 when no window was found.
            const qint64 shown = window < 0 ? 0 : window;
            QVERIFY(log.containsExactly(
                QStringLiteral("Current mobile model: %1, context: %2").arg(model).arg(shown)));
            QVERIFY(log.containsExactly(
                "Provider detection complete — ollama: false, cloud providers: 0, mobile model: " + model));
        }
        QCOMPARE(service.currentMobileContextWindow(),
                 window < 0 ? std::nullopt : std::optional<qint64>(window));
    }

    void textsOfTheConfigFileAreEscapedInTheLog()
    {
        // openclaw.json is OpenClaw's file (or the person's), not ours: what it names reaches the log
        // only escaped.
        const QString hostile = OlvaraTest::hostilePeerText();
        writeConfig(QJsonObject{
            {"agents",
             QJsonObject{{"list", QJsonArray{QJsonObject{{"id", "mobile"},
                                                         {"model", QJsonObject{{"primary", hostile}}}}}}}}});
        ProviderDetectionService service;
        LogCapture log;
        runDetection(service);
        // The stored model keeps the text unchanged; only what is logged passes through
        // loggablePeerText.
        QCOMPARE(service.currentMobileModel(), hostile);
        // An empty result means no unescaped peer text reached the log; otherwise the found text
        // is printed with the failure.
        const QString raw = OlvaraTest::rawPeerTextIn(log);
        QVERIFY2(raw.isEmpty(), qPrintable(raw));
        QVERIFY(log.containsExactly(
            QStringLiteral("Current mobile model: %1, context: 0").arg(loggablePeerText(hostile))));
        QVERIFY(log.containsExactly(
            "Provider detection complete — ollama: false, cloud providers: 0, mobile model: " +
            loggablePeerText(hostile)));
    }

    void malformedConfigGivesEmptyResults_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Invalid JSON, a top-level array and an empty file all count as unparseable.
        QTest::newRow("not JSON") << QByteArray("{ models: ");
        QTest::newRow("array") << QByteArray("[1,2]");
        QTest::newRow("empty file") << QByteArray();
    }
    void malformedConfigGivesEmptyResults()
    {
        QFETCH(QByteArray, text);
        writeConfig(text);
        ProbeHttpStandIn &fallback = *m_ollama;
        ProviderDetectionService service;
        service.setFallbackOllamaHost(fallback.baseURL());
        LogCapture log;
        runDetection(service);
        // Each case is reported three times per run, yet the fallback host is still probed and
        // found.
        QCOMPARE(count(log, "Failed to parse OpenClaw config as JSON"), 3);
        QVERIFY(service.cloudProviders().isEmpty());
        QCOMPARE(service.currentMobileModel(), std::nullopt);
        QVERIFY(service.ollamaReachable());
    }

    void overlappingDetectionsBothComplete()
    {
        ProbeHttpStandIn &ollama = *m_ollama;
        ProviderDetectionService service;
        service.setFallbackOllamaHost(ollama.baseURL());
        int finished = 0;
        bool detectingWhenFirstEnded = true;
        // Both calls start before the event loop runs; the first callback to run records
        // isDetecting() at that moment.
        service.detectAll([&] {
            if (++finished == 1)
                detectingWhenFirstEnded = service.isDetecting();
        });
        service.detectAll([&] {
            if (++finished == 1)
                detectingWhenFirstEnded = service.isDetecting();
        });
        QTRY_COMPARE(finished, 2);
        // At the first completion the service must already read as not detecting, and each call
        // sends its own probe, giving two requests.
        QVERIFY(!detectingWhenFirstEnded);
        QCOMPARE(ollama.requestedPaths().size(), 2);
    }

    void unreachableWithoutAnyServer()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        // With no config and the fallback on a just-closed port nothing answers; ollamaHost()
        // keeps the probed URL and both the probe failure and the unreachable message are logged.
        const QString host = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        ProviderDetectionService service;
        service.setFallbackOllamaHost(host);
        LogCapture log;
        runDetection(service);
        QVERIFY(!service.ollamaReachable());
        QCOMPARE(service.ollamaHost(), host);
        QVERIFY(log.contains("Ollama probe failed for " + host + ": "));
        QVERIFY(log.containsExactly("Ollama not reachable"));
    }
};

// Runs the tests under a QCoreApplication, which provides the event loop the QTRY macros and
// network replies need without a GUI.
QTEST_GUILESS_MAIN(TestProviderDetection)
#include "tst_providerdetection.moc"
