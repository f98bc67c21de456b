// The mobile model step over a provider detection pointed at a loopback Ollama stand-in: the list
// and its preselection, the connection tests and the write into the OpenClaw configuration.

#include "WizardFixture.h"

#include "detection/ProviderDetectionService.h"
#include "support/openai/OpenAIStandIn.h"
#include "wizard/ModelSelectionStep.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// One model-list reply naming a single local model; detection turns it into one entry, and the
// step lists that entry first as "ollama/llama3.2:3b", which several tests below expect.
const QByteArray oneLocalModel =
    R"({"models":[{"name":"llama3.2:3b","size":3825819519,"details":{"parameter_size":"3.2B"}}]})";

// Builds a JSON reply that the server sends in one piece; tests that need a reply held part-way
// split pieces and set holdAfter afterwards.
OpenAIStandIn::Reply jsonReply(int status, const QByteArray &body)
{
    OpenAIStandIn::Reply reply;
    reply.status = status;
    reply.contentType = "application/json";
    reply.pieces = {body};
    return reply;
}

} // namespace

// Each test gets a fresh fixture, server and detection service from init, so no detection result
// or configuration file carries over between tests.
class TestModelSelectionStep : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void firstShowingDetects();
    void knownResultsNeedNoDetection();
    void cloudAndManagedTestsSendNothing();
    void localTest_data();
    void localTest();
    void resultBelongsToItsModel();
    void continueWritesTheChoice();
    void stepGoneBeforeRepliesArrive();

private:
    std::unique_ptr<ModelSelectionStep> makeStep();
    void detectLocalModel();
    void writeOpenClawConfig(const QByteArray &text);

    std::unique_ptr<WizardFixture> m_fixture;
    std::unique_ptr<OpenAIStandIn> m_ollama;
    std::unique_ptr<ProviderDetectionService> m_service;
    std::unique_ptr<ModelSelectionStep> m_step;
    // Counts calls of the continue callback that makeStep hands to each step.
    int m_continues = 0;
};

void TestModelSelectionStep::init()
{
    m_fixture = std::make_unique<WizardFixture>();
    m_ollama = std::make_unique<OpenAIStandIn>();
    // Aborts the test if the server cannot bind a port, since every later request goes to it.
    QVERIFY(m_ollama->listen());
    m_service = std::make_unique<ProviderDetectionService>();
    // The detection service asks this fallback host for local models, so its requests reach the
    // server above.
    m_service->setFallbackOllamaHost(m_ollama->baseURL(QString()).toString());
    m_continues = 0;
}

void TestModelSelectionStep::cleanup()
{
    // The step goes first because it holds a raw pointer to the service and a callback capturing
    // this; the service goes before the server it may still be talking to.
    m_step.reset();
    m_service.reset();
    m_ollama.reset();
    m_fixture.reset();
}

std::unique_ptr<ModelSelectionStep> TestModelSelectionStep::makeStep()
{
    // Showing a step whose service has no results yet is what starts detection, as
    // firstShowingDetects checks right after this returns.
    auto step = std::make_unique<ModelSelectionStep>(m_service.get(), [this] { ++m_continues; });
    step->resize(472, 460);
    step->show();
    return step;
}

// Runs a full detection before any step exists; QTRY_VERIFY spins the event loop until the
// completion callback sets done, then one parsed model is required.
void TestModelSelectionStep::detectLocalModel()
{
    m_ollama->enqueue(jsonReply(200, oneLocalModel));
    bool done = false;
    m_service->detectAll([&done] { done = true; });
    QTRY_VERIFY(done);
    QCOMPARE(m_service->ollamaModels().size(), 1);
}

void TestModelSelectionStep::writeOpenClawConfig(const QByteArray &text)
{
    // mkpath creates the directory when missing; the QFile is closed, and its data written, when
    // it leaves scope.
    QDir(m_fixture->env.home()).mkpath(QStringLiteral(".openclaw"));
    QFile file(m_fixture->env.home() + QStringLiteral("/.openclaw/openclaw.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

void TestModelSelectionStep::firstShowingDetects()
{
    m_ollama->enqueue(jsonReply(200, oneLocalModel));
    m_step = makeStep();
    // Only one reply is queued because the showing itself starts detection; until a row is chosen,
    // Continue is visible but disabled.
    QVERIFY(m_service->isDetecting());
    QVERIFY(child<QWidget>(m_step.get(), "scanningIndicator")->isVisible());
    QVERIFY(child<QPushButton>(m_step.get(), "continueButton")->isVisible());
    QVERIFY(!child<QPushButton>(m_step.get(), "continueButton")->isEnabled());

    QTRY_COMPARE(m_step->refreshCount(),
                 2); // once at the end of scanning, once after the step's own detection
    QVERIFY(!child<QWidget>(m_step.get(), "scanningIndicator")->isVisible());
    const QList<ModelRecommendation> list = m_step->recommendations();
    // At least the detected local model plus the managed row, as the two headers below show.
    QVERIFY(list.size() >= 2);
    QCOMPARE(list.first().id, QStringLiteral("ollama/llama3.2:3b"));
    QCOMPARE(m_step->selectedModelId(), std::optional<QString>(list.first().id));
    QCOMPARE(m_step->findChildren<QLabel *>(QStringLiteral("recommendedBadge")).size(), 1);
    QVERIFY(child<QPushButton>(m_step.get(), "continueButton")->isEnabled());
    // The caption uses integer division, so a context window of 8192 would read "Mobile-optimized:
    // 8K context".
    QCOMPARE(child<QLabel>(m_step.get(), "contextCaption")->text(),
             QStringLiteral("Mobile-optimized: %1K context").arg(list.first().contextWindow / 1000));
    // With no configuration file written here there are no cloud rows, so only these two headers
    // appear, in child order.
    QStringList headers;
    for (QLabel *header : m_step->findChildren<QLabel *>(QStringLiteral("categoryHeader")))
        headers.append(header->text());
    QCOMPARE(headers, QStringList({QStringLiteral("Local Models"), QStringLiteral("Managed")}));
}

void TestModelSelectionStep::knownResultsNeedNoDetection()
{
    detectLocalModel();
    // Counts the requests made so far, so any request sent by showing the step would raise the
    // count.
    const int requests = int(m_ollama->received().size());
    m_step = makeStep();
    QVERIFY(!m_service->isDetecting());
    QCOMPARE(m_step->selectedModelId(), std::optional<QString>(QStringLiteral("ollama/llama3.2:3b")));
    // Gives a stray request time to arrive before the count is compared.
    QTest::qWait(20);
    QCOMPARE(int(m_ollama->received().size()), requests);
}

void TestModelSelectionStep::cloudAndManagedTestsSendNothing()
{
    // One provider entry with one model, so a cloud row "openai/gpt-4o-mini" exists for the test
    // below.
    writeOpenClawConfig(
        R"({"models":{"providers":{"openai":{"apiKey":"sk-x","models":[{"id":"gpt-4o-mini"}]}}}})");
    // An empty model list leaves no local rows.
    m_ollama->enqueue(jsonReply(200, R"({"models":[]})"));
    m_step = makeStep();
    QTRY_VERIFY(!m_service->isDetecting());
    QTRY_VERIFY(m_step->selectedModelId().has_value());
    // Taken only after detection ends and a row is preselected, so any later rise can come only
    // from the connection tests.
    const int requests = int(m_ollama->received().size());

    m_step->selectModel(QStringLiteral("openai/gpt-4o-mini"));
    QTest::mouseClick(child<QPushButton>(m_step.get(), "testConnectionButton"), Qt::LeftButton);
    // Checked without waiting: cloud and managed results are set at once, during the click.
    QCOMPARE(m_step->testResultText(), QStringLiteral("Cloud models are always available"));
    QCOMPARE(m_step->testResult()->kind, ModelSelectionStep::TestResult::info);

    m_step->selectModel(QStringLiteral("managed/free"));
    QVERIFY(!m_step->testResult()); // choosing a row clears the line
    // The same path the button takes, called directly.
    m_step->testSelectedModel();
    QCOMPARE(child<QLabel>(m_step.get(), "testResultLabel")->text(),
             QStringLiteral("Free tier is always available"));
    // An unchanged count shows neither test sent a request.
    QCOMPARE(int(m_ollama->received().size()), requests);
}

void TestModelSelectionStep::localTest_data()
{
    // status is ignored in the stopped row; an empty shown text means success is expected.
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<QString>("shown");
    QTest::addRow("answered") << 200 << false << QString();
    QTest::addRow("unknown model") << 404 << false << QStringLiteral("HTTP 404");
    QTest::addRow("server stopped") << 0 << true << QStringLiteral("Could not reach model");
}

void TestModelSelectionStep::localTest()
{
    QFETCH(int, status);
    QFETCH(bool, stopped);
    QFETCH(QString, shown);
    detectLocalModel();
    m_step = makeStep();
    // Kept under QTRY's default five-second wait, so the stopped case fails in time to be checked.
    m_step->picker()->testTimeout = std::chrono::milliseconds(2000);
    if (stopped)
        m_ollama.reset();
    else
        m_ollama->enqueue(jsonReply(status, R"({"error":"x"})"));
    QTest::mouseClick(child<QPushButton>(m_step.get(), "testConnectionButton"), Qt::LeftButton);
    // The pending text and the disabled button are set synchronously by the click; the button
    // comes back once the kind leaves testing.
    QCOMPARE(m_step->testResultText(), QStringLiteral("Testing…"));
    QVERIFY(!child<QPushButton>(m_step.get(), "testConnectionButton")->isEnabled());
    QTRY_VERIFY(m_step->testResult()->kind != ModelSelectionStep::TestResult::testing);
    QVERIFY(child<QPushButton>(m_step.get(), "testConnectionButton")->isEnabled());
    if (shown.isEmpty()) {
        QCOMPARE(m_step->testResult()->kind, ModelSelectionStep::TestResult::success);
        QCOMPARE(m_step->testResultText(),
                 QString::asprintf("Connected in %.1fs", m_step->testResult()->latencyMs / 1000.0));
    } else {
        QCOMPARE(m_step->testResult()->kind, ModelSelectionStep::TestResult::failure);
        QCOMPARE(m_step->testResultText(), shown);
    }
    if (stopped)
        return;
    const OpenAIStandIn::Received request = m_ollama->received().last();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/v1/chat/completions"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    // The test sends a single user message, asks for one token without streaming, and names the
    // model without its prefix.
    QCOMPARE(request.json(),
             QJsonObject({{"model", "llama3.2:3b"},
                          {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "hi"}}}},
                          {"max_tokens", 1},
                          {"stream", false}}));
}

void TestModelSelectionStep::resultBelongsToItsModel()
{
    detectLocalModel();
    m_step = makeStep();
    OpenAIStandIn::Reply held = jsonReply(200, R"({"choices":[]})");
    // The reply is sent in two pieces and holdAfter = 1 holds it after the first until release(),
    // keeping the test request open.
    held.pieces = {QByteArray("{"), QByteArray("}")};
    held.holdAfter = 1;
    m_ollama->enqueue(held);
    m_step->testSelectedModel();
    // Two requests: the detection's model list and the connection test.
    QTRY_COMPARE(int(m_ollama->received().size()), 2);
    // Switching rows while the test is in flight re-enables the button at once.
    m_step->selectModel(QStringLiteral("managed/free"));
    QVERIFY(child<QPushButton>(m_step.get(), "testConnectionButton")->isEnabled());
    m_ollama->release();
    QTest::qWait(50);
    // After the held reply arrives, no result is shown for the row now selected.
    QVERIFY(!m_step->testResult());
    QVERIFY(!child<QLabel>(m_step.get(), "testResultLabel")->isVisible());
}

void TestModelSelectionStep::continueWritesTheChoice()
{
    // An agent entry with an earlier primary model, which Continue must overwrite.
    writeOpenClawConfig(R"({"agents":{"list":[{"id":"mobile","model":{"primary":"ollama/old"}}]}})");
    m_ollama->enqueue(jsonReply(200, R"({"models":[]})"));
    m_step = makeStep();
    // With no local models and no cloud providers, the managed row is the only one and is
    // preselected.
    QTRY_COMPARE(m_step->selectedModelId(), std::optional<QString>(QStringLiteral("managed/free")));
    QCOMPARE(m_step->recommendations().size(), 1);
    QTest::mouseClick(child<QPushButton>(m_step.get(), "continueButton"), Qt::LeftButton);
    QCOMPARE(m_continues, 1);
    QFile file(m_fixture->env.home() + QStringLiteral("/.openclaw/openclaw.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Only checks that the new id is in the rewritten file, not its exact place.
    QVERIFY(file.readAll().contains("managed/free"));
}

void TestModelSelectionStep::stepGoneBeforeRepliesArrive()
{
    // Detection and a connection test are both under way when the person goes back.
    OpenAIStandIn::Reply heldTags = jsonReply(200, oneLocalModel);
    // The model list is split after ten bytes and held there, so detection is still running when
    // the step goes.
    heldTags.pieces = {oneLocalModel.left(10), oneLocalModel.mid(10)};
    heldTags.holdAfter = 1;
    m_ollama->enqueue(heldTags);
    m_step = makeStep();
    QTRY_COMPARE(int(m_ollama->received().size()), 1);
    m_step.reset();
    m_ollama->release();
    QTRY_VERIFY(!m_service->isDetecting()); // the wizard's service still finishes its detection
    QCOMPARE(m_service->ollamaModels().size(), 1);

    // The service already has results, so this step sends no detection request; the second
    // received request below is the test.
    m_step = makeStep();
    OpenAIStandIn::Reply heldAnswer = jsonReply(200, "{}");
    heldAnswer.pieces = {QByteArray("{"), QByteArray("}")};
    heldAnswer.holdAfter = 1;
    m_ollama->enqueue(heldAnswer);
    m_step->testSelectedModel();
    QTRY_COMPARE(int(m_ollama->received().size()), 2);
    m_step.reset();
    m_ollama->release();
    // Lets the held answer arrive with no step left; delivering it to the destroyed step must do
    // nothing.
    QTest::qWait(50);
}

// QTEST_MAIN creates the application and runs the slots; the moc include is needed because the
// Q_OBJECT class lives in this .cpp.
QTEST_MAIN(TestModelSelectionStep)
#include "tst_modelselectionstep.moc"
