/*
 * Tests the model picker window: which local and managed models it lists, which one it selects,
 * how it tests a model and how it saves the choice to the OpenClaw configuration. Each test writes
 * a configuration into a fresh BridgeTestEnvironment, optionally starts an HTTP server that
 * answers the detection's tags request, and opens the view through openView, which returns only
 * after the first detection has emitted recommendationsLoaded. Assertions find widgets by object
 * name, such as modelList, saveButton and currentModelLabel, and read the view's selectedModelId,
 * testResult and saved state. init and cleanup build and drop the environment around every test,
 * so no configuration carries over between tests.
 */
#include "menubar/ModelSelectionView.h"

#include "support/ShownText.h"
#include "support/bridge/BridgeTestEnvironment.h"
#include "support/openai/OpenAIStandIn.h"
#include "support/probes/ProbeHttpStandIn.h"
#include "widgets/ViewStyle.h"

#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

class TestModelSelection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void configuredModelIsSelectedAndCurrent();
    void configuredModelGoneSelectsRecommended();
    void nothingFoundLeavesManagedOnly();
    void testOfLocalModelSendsOneTokenRequest();
    void testOfManagedModelSendsNothing();
    void testTimesOut();
    void rowTapClearsResultAndRescanRestoresSelection();
    void saveWritesConfigurationAndCloses();
    void failedSaveShowsNothing();
    void outsideTextIsShownPlain();

private:
    // A tags body listing a single model, llama3.2:3b; the view lists it under the
    // provider-prefixed id held in localId.
    static QByteArray tags()
    {
        return QJsonDocument(
                   QJsonObject{{QStringLiteral("models"),
                                QJsonArray{QJsonObject{
                                    {QStringLiteral("name"), QStringLiteral("llama3.2:3b")},
                                    {QStringLiteral("size"), 2000000000},
                                    {QStringLiteral("details"), QJsonObject{{QStringLiteral("parameter_size"),
                                                                             QStringLiteral("3.2B")}}}}}}})
            .toJson();
    }
    // Sends the whole body as one piece, with a JSON content type and the given status; used both
    // for the tags reply and for the replies to test requests.
    static OpenAIStandIn::Reply jsonReply(int status, const QByteArray &body)
    {
        OpenAIStandIn::Reply reply;
        reply.status = status;
        reply.contentType = "application/json";
        reply.pieces = {body};
        return reply;
    }
    // An OpenClaw configuration whose Ollama server is `ollamaBase`, with the mobile agent on `primary`.
    void writeConfig(const QString &ollamaBase, const std::optional<QString> &primary,
                     bool withMobileAgent = true)
    {
        // The agent's id decides whether the configuration has a mobile agent at all; when primary
        // is empty the agent gets no model object.
        QJsonObject agent{
            {QStringLiteral("id"), withMobileAgent ? QStringLiteral("mobile") : QStringLiteral("main")}};
        if (primary)
            agent.insert(QStringLiteral("model"), QJsonObject{{QStringLiteral("primary"), *primary}});
        // The provider's baseUrl is ollamaBase plus /v1; the test requests later reach the same
        // server at /v1/chat/completions.
        const QJsonObject config{
            {QStringLiteral("models"),
             QJsonObject{{QStringLiteral("providers"),
                          QJsonObject{{QStringLiteral("ollama"),
                                       QJsonObject{{QStringLiteral("baseUrl"),
                                                    ollamaBase + QStringLiteral("/v1")}}}}}}},
            {QStringLiteral("agents"), QJsonObject{{QStringLiteral("list"), QJsonArray{agent}}}},
        };
        m_env->writeOpenClawConfig(QJsonDocument(config).toJson());
    }
    // A shown view whose first detection has ended.
    std::unique_ptr<ModelSelectionView> openView()
    {
        auto service = new ProviderDetectionService;
        service->setFallbackOllamaHost(QStringLiteral("http://127.0.0.1:1")); // nothing listens there
        auto view = std::make_unique<ModelSelectionView>(service);
        // Kept short so that dismissed.wait() in the save test returns soon after the save.
        view->dismissDelay = std::chrono::milliseconds(10);
        // The spy is made before show(), so a recommendationsLoaded emitted while the window opens
        // is not missed.
        QSignalSpy loaded(view.get(), &ModelSelectionView::recommendationsLoaded);
        view->show();
        // QVERIFY returns from the enclosing function on failure, which a function returning a
        // unique_ptr cannot do; inside the void lambda the failure is recorded and the view is
        // still returned.
        [&] { QVERIFY(loaded.wait()); }();
        return view;
    }
    static QStringList listTexts(ModelSelectionView &view)
    {
        // Header rows have no item flags and give their text; model rows give the id stored at
        // Qt::UserRole + 1. A configured local model gives "Local Models", localId, "Managed",
        // managedId.
        QStringList texts;
        auto *list = view.findChild<QListWidget *>(QStringLiteral("modelList"));
        for (int i = 0; i < list->count(); ++i)
            texts.append(list->item(i)->flags() == Qt::NoItemFlags
                             ? list->item(i)->text()
                             : list->item(i)->data(Qt::UserRole + 1).toString());
        return texts;
    }
    static QWidget *rowWidget(ModelSelectionView &view, const QString &id)
    {
        // Each row widget is named "modelRow:" plus its model id; findChild returns null when no
        // such row exists.
        return view.findChild<QWidget *>(QStringLiteral("modelRow:") + id);
    }
    static QString label(ModelSelectionView &view, const char *name)
    {
        return view.findChild<QLabel *>(QLatin1String(name))->text();
    }
    static QPushButton *button(ModelSelectionView &view, const char *name)
    {
        return view.findChild<QPushButton *>(QLatin1String(name));
    }
    static void clickRow(ModelSelectionView &view, const QString &id)
    {
        auto *list = view.findChild<QListWidget *>(QStringLiteral("modelList"));
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->data(Qt::UserRole + 1).toString() == id) {
                // Scrolling first makes sure the item's visual rect lies inside the viewport, so
                // the click at its centre lands on that item.
                list->scrollToItem(list->item(i));
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                                  list->visualItemRect(list->item(i)).center());
                return;
            }
        }
        // Reached only when no row carries the id; QFAIL records the failure and returns from this
        // void function.
        QFAIL("row not found");
    }

    // Created in init and reset in cleanup, so each test has its own home and configuration.
    std::unique_ptr<BridgeTestEnvironment> m_env;
};

const QString localId = QStringLiteral("ollama/llama3.2:3b");
const QString managedId = QStringLiteral("managed/free");

void TestModelSelection::init()
{
    m_env = std::make_unique<BridgeTestEnvironment>();
}

void TestModelSelection::cleanup()
{
    m_env.reset();
}

void TestModelSelection::configuredModelIsSelectedAndCurrent()
{
    OpenAIStandIn ollama;
    QVERIFY(ollama.listen());
    ollama.enqueue(jsonReply(200, tags()));
    // The server's port goes into the configuration, so detection asks this server for its tags
    // and gets the queued reply.
    writeConfig(QStringLiteral("http://127.0.0.1:%1").arg(ollama.port()), localId);

    auto view = openView();
    QCOMPARE(listTexts(*view),
             (QStringList{QStringLiteral("Local Models"), localId, QStringLiteral("Managed"), managedId}));
    QCOMPARE(view->selectedModelId(), std::optional<QString>(localId));
    QCOMPARE(label(*view, "currentModelLabel"), QStringLiteral("Currently using: ") + localId);
    QVERIFY(rowWidget(*view, localId)->findChild<QLabel *>(QStringLiteral("currentBadge")));
    QVERIFY(!rowWidget(*view, managedId)->findChild<QLabel *>(QStringLiteral("currentBadge")));
    // Saving stays disabled while the selection equals the configured model; clicking the managed
    // row below enables it.
    QVERIFY(!button(*view, "saveButton")->isEnabled());
    QVERIFY(view->findChild<QWidget *>(QStringLiteral("testRow"))->isVisible());
    // The context size is shown in whole thousands by integer division; a contextWindow of 8192
    // would read "8K".
    QCOMPARE(label(*view, "contextLabel"), QStringLiteral("Mobile-optimized: %1K context")
                                               .arg(view->selectedRecommendation()->contextWindow / 1000));

    clickRow(*view, managedId);
    QCOMPARE(view->selectedModelId(), std::optional<QString>(managedId));
    QVERIFY(button(*view, "saveButton")->isEnabled());
}

void TestModelSelection::configuredModelGoneSelectsRecommended()
{
    // Port 1 yields no local models, so the configured gone/model matches no row.
    writeConfig(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("gone/model"));
    auto view = openView();
    QCOMPARE(label(*view, "currentModelLabel"), QStringLiteral("Currently using: gone/model"));
    // find_if takes the first recommendation flagged isRecommended, and the view is expected to
    // select that one.
    const auto recommended = std::find_if(view->recommendations().cbegin(), view->recommendations().cend(),
                                          [](const ModelRecommendation &r) { return r.isRecommended; });
    QVERIFY(recommended != view->recommendations().cend());
    QCOMPARE(view->selectedModelId(), std::optional<QString>(recommended->id));
    // No row matches the configured model, so no row carries a current badge.
    QVERIFY(!view->findChild<QLabel *>(QStringLiteral("currentBadge")));
}

void TestModelSelection::nothingFoundLeavesManagedOnly()
{
    // No configuration is written, so only the managed section is listed and saving is allowed at
    // once.
    auto view = openView();
    QCOMPARE(listTexts(*view), (QStringList{QStringLiteral("Managed"), managedId}));
    QCOMPARE(view->selectedModelId(), std::optional<QString>(managedId));
    QCOMPARE(label(*view, "currentModelLabel"), QStringLiteral("No mobile model configured"));
    QVERIFY(button(*view, "saveButton")->isEnabled());
    QVERIFY(button(*view, "rescanButton")->isEnabled());
}

void TestModelSelection::testOfLocalModelSendsOneTokenRequest()
{
    OpenAIStandIn ollama;
    QVERIFY(ollama.listen());
    // Replies are used in order: the detection takes the tags reply, the first test click gets 200
    // and the second gets 404.
    ollama.enqueue(jsonReply(200, tags()));
    ollama.enqueue(jsonReply(200, "{}"));
    ollama.enqueue(jsonReply(404, "{}"));
    writeConfig(QStringLiteral("http://127.0.0.1:%1").arg(ollama.port()), localId);
    auto view = openView();
    QSignalSpy finished(view.get(), &ModelSelectionView::testFinished);

    QTest::mouseClick(button(*view, "testButton"), Qt::LeftButton);
    // The result is already testing right after the click, and the button stays disabled until
    // testFinished.
    QCOMPARE(view->testResult()->kind, ModelSelectionView::TestResult::testing);
    QVERIFY(!button(*view, "testButton")->isEnabled());
    QVERIFY(finished.wait());
    QCOMPARE(view->testResult()->kind, ModelSelectionView::TestResult::success);
    QVERIFY(
        label(*view, "testResultLabel").endsWith(QStringLiteral("%1ms").arg(view->testResult()->latencyMs)));

    const auto received = ollama.received();
    // One request from the detection and one from the test.
    QCOMPARE(received.size(), 2);
    QCOMPARE(received.last().method, QByteArray("POST"));
    QCOMPARE(received.last().path, QByteArray("/v1/chat/completions"));
    QCOMPARE(received.last().headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject body = received.last().json();
    // The request names the model without its ollama/ prefix and asks for a single token without
    // streaming.
    QCOMPARE(body.value(QStringLiteral("model")).toString(), QStringLiteral("llama3.2:3b"));
    QCOMPARE(body.value(QStringLiteral("max_tokens")).toInt(), 1);
    QCOMPARE(body.value(QStringLiteral("stream")), QJsonValue(false));
    QCOMPARE(body.value(QStringLiteral("messages")).toArray(),
             (QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                     {QStringLiteral("content"), QStringLiteral("Hi")}}}));

    QTest::mouseClick(button(*view, "testButton"), Qt::LeftButton);
    QVERIFY(finished.wait());
    QCOMPARE(view->testResult()->kind, ModelSelectionView::TestResult::failure);
    // A non-success status becomes a failure whose message is "HTTP" and the status code.
    QCOMPARE(view->testResult()->message, QStringLiteral("HTTP 404"));
    QVERIFY(label(*view, "testResultLabel").contains(QStringLiteral("HTTP 404")));
}

void TestModelSelection::testOfManagedModelSendsNothing()
{
    OpenAIStandIn ollama;
    QVERIFY(ollama.listen());
    ollama.enqueue(jsonReply(200, tags()));
    writeConfig(QStringLiteral("http://127.0.0.1:%1").arg(ollama.port()), managedId);
    auto view = openView();
    QCOMPARE(view->selectedModelId(), std::optional<QString>(managedId));
    QSignalSpy finished(view.get(), &ModelSelectionView::testFinished);
    // A managed model is tested without any request: success with zero latency, and the server saw
    // only the detection.
    view->startTest();
    QVERIFY(finished.wait());
    QCOMPARE(view->testResult()->kind, ModelSelectionView::TestResult::success);
    QCOMPARE(view->testResult()->latencyMs, 0);
    QVERIFY(label(*view, "testResultLabel").endsWith(QStringLiteral("0ms")));
    QCOMPARE(ollama.received().size(), 1); // the detection's only
}

void TestModelSelection::testTimesOut()
{
    ProbeHttpStandIn ollama;
    QVERIFY(ollama.listen());
    ollama.reply(QStringLiteral("/api/tags"), 200, tags());
    // Requests to this path are left unanswered, so only the picker's timeout can end the test.
    ollama.hang(QStringLiteral("/v1/chat/completions"));
    writeConfig(ollama.baseURL(), localId);
    auto view = openView();
    // Set after openView, before the test starts, so the failure arrives within 50 ms.
    view->picker()->testTimeout = std::chrono::milliseconds(50);
    QSignalSpy finished(view.get(), &ModelSelectionView::testFinished);
    view->startTest();
    QVERIFY(finished.wait());
    QCOMPARE(view->testResult()->kind, ModelSelectionView::TestResult::failure);
    QCOMPARE(view->testResult()->message, QStringLiteral("The request timed out."));
}

void TestModelSelection::rowTapClearsResultAndRescanRestoresSelection()
{
    ProbeHttpStandIn ollama;
    QVERIFY(ollama.listen());
    ollama.reply(QStringLiteral("/api/tags"), 200, tags());
    writeConfig(ollama.baseURL(), localId);
    auto view = openView();
    QSignalSpy finished(view.get(), &ModelSelectionView::testFinished);
    view->startTest();
    QVERIFY(finished.wait());
    QCOMPARE(view->testResult()->message, QStringLiteral("HTTP 404")); // no such route in the stand-in

    // Moving with the keys keeps the result; a tap clears it.
    auto *list = view->findChild<QListWidget *>(QStringLiteral("modelList"));
    list->setFocus();
    // End moves the selection to the last row, the managed model, by keyboard, which leaves the
    // earlier result in place.
    QTest::keyClick(list, Qt::Key_End);
    QCOMPARE(view->selectedModelId(), std::optional<QString>(managedId));
    QVERIFY(view->testResult());
    // A click on a row clears the result and empties its label.
    clickRow(*view, localId);
    QCOMPARE(view->selectedModelId(), std::optional<QString>(localId));
    QVERIFY(!view->testResult());
    QVERIFY(label(*view, "testResultLabel").isEmpty());

    clickRow(*view, managedId);
    QSignalSpy loaded(view.get(), &ModelSelectionView::recommendationsLoaded);
    QTest::mouseClick(button(*view, "rescanButton"), Qt::LeftButton);
    // The rescan button stays disabled until the new detection has loaded.
    QVERIFY(!button(*view, "rescanButton")->isEnabled());
    QVERIFY(loaded.wait());
    // After the rescan the selection returns to the configured local model, not the managed row
    // that had been clicked.
    QCOMPARE(view->selectedModelId(), std::optional<QString>(localId));
}

void TestModelSelection::saveWritesConfigurationAndCloses()
{
    // Without a primary model and with no local models found, the managed model is selected and
    // can be saved.
    writeConfig(QStringLiteral("http://127.0.0.1:1"), std::nullopt);
    auto view = openView();
    QCOMPARE(view->selectedModelId(), std::optional<QString>(managedId));
    QSignalSpy dismissed(view.get(), &ModelSelectionView::dismissRequested);
    QTest::mouseClick(button(*view, "saveButton"), Qt::LeftButton);

    QVERIFY(view->saved());
    QVERIFY(view->findChild<QLabel *>(QStringLiteral("savedLabel"))->isVisible());
    QCOMPARE(label(*view, "currentModelLabel"), QStringLiteral("Currently using: ") + managedId);
    QVERIFY(!button(*view, "saveButton")->isEnabled());
    QFile file(m_env->home() + QStringLiteral("/.openclaw/openclaw.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The saved configuration file in the test home must now name the managed model.
    QVERIFY(file.readAll().contains(managedId.toUtf8()));
    // The window asks to be dismissed only after dismissDelay, and is hidden by then.
    QVERIFY(dismissed.wait());
    QVERIFY(!view->isVisible());
}

void TestModelSelection::failedSaveShowsNothing()
{
    writeConfig(QStringLiteral("http://127.0.0.1:1"), std::nullopt, false); // no mobile agent to write into
    auto view = openView();
    QSignalSpy dismissed(view.get(), &ModelSelectionView::dismissRequested);
    // The save fails, so saved() stays false, the saved label stays hidden and the button remains
    // enabled for another try.
    view->saveSelection();
    QVERIFY(!view->saved());
    QVERIFY(!view->findChild<QLabel *>(QStringLiteral("savedLabel"))->isVisible());
    QVERIFY(button(*view, "saveButton")->isEnabled());
    // Lets already posted events run before checking that no dismissal was requested.
    QCoreApplication::processEvents();
    QCOMPARE(dismissed.size(), 0);
    QVERIFY(view->isVisible());
}

// A model named in the gateway's configuration, and a server's error in a tooltip, shown as they are.
void TestModelSelection::outsideTextIsShownPlain()
{
    const QString model = QStringLiteral("gone/") + OlvaraTest::markupName();
    writeConfig(QStringLiteral("http://127.0.0.1:1"), model);
    auto view = openView();
    // shownText gives the label's visible text, so the markup in the model name must appear
    // literally rather than being rendered.
    QCOMPARE(OlvaraTest::shownText(view->findChild<QLabel *>(QStringLiteral("currentModelLabel"))),
             QStringLiteral("Currently using: ") + model);
    const QString tip = ViewStyle::plainToolTip(OlvaraTest::markupName());
    QCOMPARE(OlvaraTest::shownText(tip), OlvaraTest::markupName());
    // An empty string yields an empty tooltip.
    QVERIFY(ViewStyle::plainToolTip(QString()).isEmpty());
}

// QTEST_MAIN supplies main(); the moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
QTEST_MAIN(TestModelSelection)
#include "tst_modelselection.moc"
