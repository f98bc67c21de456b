// The mobile model picker without a window: selection rules and the one-token check of a local
// model, for the tray's window and for the wizard, against loopback stand-ins.

#include "TempHome.h"
#include "detection/ModelPicker.h"
#include "detection/ProviderDetectionService.h"
#include "support/openai/OpenAIStandIn.h"
#include "support/probes/ProbeHttpStandIn.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using Role = ModelPicker::Role;
using TestResult = ModelPicker::TestResult;

namespace {

// Tests ModelPicker without a window, in its settings-window and setup-wizard roles: which entry
// ends up selected, and what the one-token chat check reports for a local model and for the
// managed one. Each test starts a loopback HTTP server. makePicker writes a configuration pointing
// the local provider at that server into a fresh temporary home, runs a full
// ProviderDetectionService detection, and only then builds the picker and its recommendations.
// finish starts the check and processes events until the result leaves the testing state. localId
// is the provider-qualified id that the configuration names as the mobile agent's primary model.
const QString localId = QStringLiteral("ollama/llama3.2:3b");

// Body of the /api/tags reply. It lists one model whose name is localId without its provider
// prefix, so detection finds the configured model.
QByteArray tags()
{
    const QJsonObject model{
        {QStringLiteral("name"), QStringLiteral("llama3.2:3b")},
        {QStringLiteral("size"), 2000000000},
        {QStringLiteral("details"), QJsonObject{{QStringLiteral("parameter_size"), QStringLiteral("3.2B")}}}};
    return QJsonDocument(QJsonObject{{QStringLiteral("models"), QJsonArray{model}}}).toJson();
}

// An OpenClaw configuration that points at `ollamaBase`, with the mobile agent on `primary`.
QByteArray config(const QString &ollamaBase, const QString &primary)
{
    // The agent list holds a single entry, with the id mobile, whose primary model is the id
    // passed in.
    const QJsonObject agent{{QStringLiteral("id"), QStringLiteral("mobile")},
                            {QStringLiteral("model"), QJsonObject{{QStringLiteral("primary"), primary}}}};
    // The base URL gets a /v1 suffix. The chat check is then expected at /v1/chat/completions,
    // while tags are served at the root as /api/tags.
    const QJsonObject ollama{{QStringLiteral("baseUrl"), ollamaBase + QStringLiteral("/v1")}};
    return QJsonDocument(
               QJsonObject{
                   {QStringLiteral("models"), QJsonObject{{QStringLiteral("providers"),
                                                           QJsonObject{{QStringLiteral("ollama"), ollama}}}}},
                   {QStringLiteral("agents"), QJsonObject{{QStringLiteral("list"), QJsonArray{agent}}}}})
        .toJson();
}

} // namespace

class TestModelPicker : public QObject
{
    Q_OBJECT

private:
    // Both are kept as members so the home and the service outlive every picker built from them.
    // Each makePicker call replaces both.
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<ProviderDetectionService> m_service;

    // A picker whose detection found the Ollama server at `ollamaBase` (its models when reachable).
    std::unique_ptr<ModelPicker> makePicker(Role role, const QString &ollamaBase,
                                            const QString &configured = localId)
    {
        // The service is destroyed before the home that its configuration was read from.
        m_service.reset();
        m_home.reset(); // the earlier home gives HOME back first
        m_home = std::make_unique<TempHome>();
        // Written before the service exists, so detectAll reads this test's base URL and primary
        // model.
        m_home->writeConfig(config(ollamaBase, configured));
        m_service = std::make_unique<ProviderDetectionService>();
        // Keeps the fallback from finding some other server on the machine, so reachability
        // depends on the configured URL.
        m_service->setFallbackOllamaHost(QStringLiteral("http://127.0.0.1:1")); // nothing listens there
        bool done = false;
        // detectAll reports completion through the callback. QTRY_VERIFY then polls the flag while
        // processing events, up to its default timeout.
        m_service->detectAll([&done] { done = true; });
        // The QTRY macros return from the enclosing function on failure, so they are wrapped in a
        // void lambda inside a function that returns a pointer.
        [&] { QTRY_VERIFY(done); }();
        auto picker = std::make_unique<ModelPicker>(role, m_service.get());
        // Recommendations are built here from the finished detection. selectionRules calls this
        // again later to rebuild them.
        picker->refreshRecommendations();
        return picker;
    }

    // Starts the check, waits until a result exists whose kind is no longer testing, and returns a
    // copy of it. The lambda has the same reason as in makePicker: this function returns a value.
    static TestResult finish(ModelPicker &picker)
    {
        QSignalSpy changed(&picker, &ModelPicker::testResultChanged);
        picker.startTest();
        [&] { QTRY_VERIFY(picker.testResult() && picker.testResult()->kind != TestResult::testing); }();
        return *picker.testResult();
    }

private Q_SLOTS:
    // Each row gives a role and the way the chat route answers, along with the expected kind and
    // message. The kind is carried as an int and compared as one.
    void checkOfLocalModel_data()
    {
        QTest::addColumn<Role>("role");
        QTest::addColumn<QString>("route"); // how the chat route answers
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");

        // The window passes the HTTP status on as text, and reports its own timeout message when
        // there is no answer. The wizard uses one generic message for both no answer and a reply
        // without a status line.
        const struct
        {
            const char *name;
            Role role;
            const char *route;
            TestResult::Kind kind;
            const char *message;
        } rows[] = {
            {"window: 200", Role::settingsWindow, "200", TestResult::success, ""},
            {"wizard: 200", Role::setupWizard, "200", TestResult::success, ""},
            {"window: 404", Role::settingsWindow, "404", TestResult::failure, "HTTP 404"},
            {"wizard: 500", Role::setupWizard, "500", TestResult::failure, "HTTP 500"},
            {"window: no answer", Role::settingsWindow, "hang", TestResult::failure,
             "The request timed out."},
            {"wizard: no answer", Role::setupWizard, "hang", TestResult::failure, "Could not reach model"},
            {"wizard: not HTTP", Role::setupWizard, "garbage", TestResult::failure, "Could not reach model"},
        };
        for (const auto &row : rows)
            QTest::newRow(row.name) << row.role << QString::fromLatin1(row.route) << int(row.kind)
                                    << QString::fromLatin1(row.message);
    }

    void checkOfLocalModel()
    {
        QFETCH(Role, role);
        QFETCH(QString, route);
        QFETCH(int, kind);
        QFETCH(QString, message);

        // The tags reply makes detection list the model. The chat route then answers with the
        // row's status and an empty JSON object, never answers, or sends bytes with no status
        // line.
        ProbeHttpStandIn ollama;
        QVERIFY(ollama.listen());
        ollama.reply(QStringLiteral("/api/tags"), 200, tags());
        const QString chat = QStringLiteral("/v1/chat/completions");
        if (route == QLatin1String("hang"))
            ollama.hang(chat);
        else if (route == QLatin1String("garbage"))
            ollama.noStatusLine(chat);
        else
            ollama.reply(chat, route.toInt(), "{}");
        auto picker = makePicker(role, ollama.baseURL());
        // Detection must have reached the server first, so any failure comes from the check
        // itself.
        QVERIFY(m_service->ollamaReachable());
        // Only a server that never answers is waited out; every other answer is awaited in full,
        // however busy the machine.
        if (route == QLatin1String("hang"))
            picker->testTimeout = std::chrono::milliseconds(100);
        // The id is set directly, without going through the recommendations.
        picker->setSelectedModelId(localId);

        const TestResult result = finish(*picker);
        QCOMPARE(int(result.kind), kind);
        QCOMPARE(result.message, message);
        // The result names the model that was checked, by its full provider-qualified id.
        QCOMPARE(result.modelId, localId);
    }

    // One body for both: the model's own name, one token, no stream; each keeps its greeting's case.
    void requestBody_data()
    {
        QTest::addColumn<Role>("role");
        QTest::addColumn<QString>("greeting");
        QTest::newRow("window") << Role::settingsWindow << QStringLiteral("Hi");
        QTest::newRow("wizard") << Role::setupWizard << QStringLiteral("hi");
    }

    void requestBody()
    {
        QFETCH(Role, role);
        QFETCH(QString, greeting);
        // Replies are served in order. The first answers detection's tags request and the second
        // answers the chat request, both as JSON.
        OpenAIStandIn ollama;
        QVERIFY(ollama.listen());
        OpenAIStandIn::Reply json;
        json.contentType = "application/json";
        json.pieces = {tags()};
        ollama.enqueue(json);
        json.pieces = {"{}"};
        ollama.enqueue(json);
        auto picker = makePicker(role, QStringLiteral("http://127.0.0.1:%1").arg(ollama.port()));
        picker->setSelectedModelId(localId);

        QCOMPARE(finish(*picker).kind, TestResult::success);
        // The chat post is the last request received, because the tags request came before it.
        const auto request = ollama.received().last();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/v1/chat/completions"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        // The model field drops the provider prefix: the selected id ollama/llama3.2:3b is sent as
        // llama3.2:3b.
        const QJsonObject expected{{QStringLiteral("model"), QStringLiteral("llama3.2:3b")},
                                   {QStringLiteral("messages"),
                                    QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                           {QStringLiteral("content"), greeting}}}},
                                   {QStringLiteral("max_tokens"), 1},
                                   {QStringLiteral("stream"), false}};
        // QJsonObject equality ignores key order, but it needs exactly these keys and values, with
        // no extra ones.
        QCOMPARE(request.json(), expected);
    }

    // Cloud and managed models are never sent anything; the window counts them as 0 ms, the wizard
    // says why.
    void checkOfManagedModelSendsNothing_data()
    {
        QTest::addColumn<Role>("role");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("window") << Role::settingsWindow << int(TestResult::success) << QString();
        QTest::newRow("wizard") << Role::setupWizard << int(TestResult::info)
                                << QStringLiteral("Free tier is always available");
    }

    void checkOfManagedModelSendsNothing()
    {
        QFETCH(Role, role);
        QFETCH(int, kind);
        QFETCH(QString, message);
        ProbeHttpStandIn ollama;
        QVERIFY(ollama.listen());
        // No routes are set on this server, and the list ends up holding the managed entry alone.
        auto picker = makePicker(role, ollama.baseURL());
        QCOMPARE(picker->recommendations().size(), 1); // only the managed free tier
        // Nothing is selected yet, so this picks that single entry.
        picker->selectRecommendedIfNone();
        const TestResult result = finish(*picker);
        QCOMPARE(int(result.kind), kind);
        QCOMPARE(result.message, message);
        QCOMPARE(result.latencyMs, 0);
        // The check finishes with latency 0 and never posts to the chat route.
        QVERIFY(!ollama.requestedPaths().contains(QStringLiteral("/v1/chat/completions")));
    }

    void selectionRules()
    {
        ProbeHttpStandIn ollama;
        QVERIFY(ollama.listen());
        ollama.reply(QStringLiteral("/api/tags"), 200, tags());
        auto window = makePicker(Role::settingsWindow, ollama.baseURL());
        const QString recommended = window->recommendations().first().id;
        // Guards against a list that holds only the configured model, so the window rule and the
        // wizard rule select different things below.
        QVERIFY(recommended != localId || window->recommendations().size() > 1);

        // The window: the configured model when listed, replacing any earlier choice.
        window->setSelectedModelId(QStringLiteral("managed/none"));
        // managed/none is not in the list. applyDefaultSelection overwrites it anyway.
        window->applyDefaultSelection();
        QCOMPARE(window->selectedModelId(), std::optional<QString>(localId));

        // The wizard: the recommended entry while nothing is chosen, then the choice stays.
        auto wizard = makePicker(Role::setupWizard, ollama.baseURL());
        wizard->selectRecommendedIfNone();
        QCOMPARE(wizard->selectedModelId(), std::optional<QString>(recommended));
        // Selects an id that no entry carries. Rebuilding the list and asking again leaves this
        // choice in place, and selectedRecommendation finds no matching entry.
        wizard->selectModel(QStringLiteral("gone/model"));
        wizard->refreshRecommendations();
        wizard->selectRecommendedIfNone();
        QCOMPARE(wizard->selectedModelId(), std::optional<QString>(QStringLiteral("gone/model")));
        QVERIFY(!wizard->selectedRecommendation());
    }

    // A row tap clears the result; moving through the list keeps it.
    void selectingClearsOnlyOnTap()
    {
        ProbeHttpStandIn ollama;
        QVERIFY(ollama.listen());
        auto picker = makePicker(Role::settingsWindow, ollama.baseURL());
        picker->selectRecommendedIfNone();
        finish(*picker);
        // setSelectedModelId changes the selection but keeps the last result. selectModel with the
        // same id then clears it.
        picker->setSelectedModelId(QStringLiteral("other"));
        QVERIFY(picker->testResult());
        picker->selectModel(QStringLiteral("other"));
        QVERIFY(!picker->testResult());
    }
};

// Starts a core application without a GUI. Detection, the servers and the QTRY waits need only its
// event loop.
QTEST_GUILESS_MAIN(TestModelPicker)
#include "tst_modelpicker.moc"
