/*
 * Holds the model recommendations built from the detection service's Ollama models and cloud
 * providers, the selected model id and the result of a connection test, for either the setup
 * wizard or the settings window. refreshRecommendations rebuilds the list. applyDefaultSelection
 * or selectModel picks a row, startTest checks it, and saveSelection passes the selected model's
 * limits to the detection service. Local models are tested with a one-token chat request to the
 * Ollama host, while other categories get an immediate result. The role changes timeouts, messages
 * and which late test results are kept.
 */
#include "detection/ModelPicker.h"

#include "detection/ProviderDetectionService.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <memory>

using namespace std::chrono_literals;

// The window allows 15 seconds per test and the wizard 10. The network manager is a child, so it
// and its pending replies go with the picker.
ModelPicker::ModelPicker(Role role, ProviderDetectionService *detectionService, QObject *parent)
    : QObject(parent), testTimeout(role == Role::settingsWindow ? 15000ms : 10000ms), m_role(role),
      m_detectionService(detectionService), m_network(new QNetworkAccessManager(this))
{
}

// Absent when nothing is selected, or when the selected id is no longer in the recommendation
// list.
std::optional<ModelRecommendation> ModelPicker::selectedRecommendation() const
{
    if (!m_selectedModelId)
        return std::nullopt;
    return findRecommendation(m_recommendations, *m_selectedModelId);
}

void ModelPicker::refreshRecommendations()
{
    // Without a detection service, the previous list stays as it is.
    if (!m_detectionService)
        return;
    m_recommendations =
        buildModelRecommendations(m_detectionService->ollamaModels(), m_detectionService->ollamaHost(),
                                  m_detectionService->cloudProviders());
}

static std::optional<QString> firstRecommended(const QList<ModelRecommendation> &recommendations)
{
    for (const ModelRecommendation &recommendation : recommendations) {
        if (recommendation.isRecommended)
            return recommendation.id;
    }
    return std::nullopt;
}

// The model currently configured for mobile is kept while it is still in the list; otherwise the
// first recommended row is chosen. With neither, the selection is left unchanged.
void ModelPicker::applyDefaultSelection()
{
    const std::optional<QString> current =
        m_detectionService ? m_detectionService->currentMobileModel() : std::nullopt;
    std::optional<QString> choice;
    if (current && findRecommendation(m_recommendations, *current))
        choice = *current;
    if (!choice)
        choice = firstRecommended(m_recommendations);
    if (choice)
        setSelectedModelId(*choice);
}

void ModelPicker::selectRecommendedIfNone()
{
    if (m_selectedModelId)
        return;
    if (const auto recommended = firstRecommended(m_recommendations))
        setSelectedModelId(*recommended);
}

void ModelPicker::setSelectedModelId(const QString &modelId)
{
    m_selectedModelId = modelId;
    Q_EMIT selectionChanged();
}

// Unlike setSelectedModelId, a user's choice also clears the last test result, which spoke about
// another model.
void ModelPicker::selectModel(const QString &modelId)
{
    m_selectedModelId = modelId;
    m_testResult.reset();
    Q_EMIT selectionChanged();
    Q_EMIT testResultChanged();
}

void ModelPicker::startTest()
{
    const std::optional<ModelRecommendation> recommendation = selectedRecommendation();
    if (!recommendation)
        return;
    // The testing state is shown at once, before any request is sent.
    setTestResult(TestResult{TestResult::testing, 0, {}, recommendation->id});
    // The wizard checks immediately; the window defers the check to the next turn of the event
    // loop.
    if (m_role == Role::setupWizard) {
        check(*recommendation);
        return;
    }
    // Captured now: a later change of row does not change what is tested.
    QTimer::singleShot(0, this, [this, captured = *recommendation] { check(captured); });
}

void ModelPicker::check(const ModelRecommendation &recommendation)
{
    const bool window = m_role == Role::settingsWindow;
    const QString modelId = recommendation.id;
    // Cloud and free-tier rows send no request: the window reports success and the wizard an
    // explanatory note.
    if (recommendation.category != ModelRecommendation::Category::local) {
        if (window)
            setTestResult(TestResult{TestResult::success, 0, {}, modelId});
        else if (recommendation.category == ModelRecommendation::Category::cloud)
            setTestResult(TestResult{TestResult::info, 0, QStringLiteral("Cloud models are always available"),
                                     modelId});
        else
            setTestResult(
                TestResult{TestResult::info, 0, QStringLiteral("Free tier is always available"), modelId});
        return;
    }
    const QString host = m_detectionService ? m_detectionService->ollamaHost() : QString();
    const QUrl url(host + QStringLiteral("/v1/chat/completions"), QUrl::StrictMode);
    // A URL with no scheme or no host counts as invalid too, so no request is sent for it.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        const QString invalid = window ? QStringLiteral("Invalid URL") : QStringLiteral("Invalid Ollama URL");
        setTestResult(TestResult{TestResult::failure, 0, invalid, modelId});
        return;
    }
    QString modelName = modelId;
    // The seven-character "ollama/" prefix is stripped, so "ollama/llama3" is sent as model
    // "llama3".
    if (modelName.startsWith(QLatin1String("ollama/")))
        modelName = modelName.mid(7);
    // One token and no streaming keep the test short; it only shows that the server answers for
    // this model.
    const QJsonObject body{
        {QStringLiteral("model"), modelName},
        {QStringLiteral("messages"),
         QJsonArray{
             QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                         {QStringLiteral("content"), window ? QStringLiteral("Hi") : QStringLiteral("hi")}}}},
        {QStringLiteral("max_tokens"), 1},
        {QStringLiteral("stream"), false},
    };
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(int(testTimeout.count()));
    // Timed from just before the post until finished, so the latency includes connecting.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QNetworkReply *reply = m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // The reply belongs to the picker's network manager: when the picker goes, so does the test.
    connect(reply, &QNetworkReply::finished, this, [this, reply, clock, modelId, window] {
        reply->deleteLater();
        const int latencyMs = int(clock->elapsed());
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid()) {
            const int code = status.toInt();
            // Only status 200 counts as success; any other HTTP status, other 2xx codes included,
            // is reported as "HTTP <code>" with latency 0.
            setTestResult(code == 200 ? TestResult{TestResult::success, latencyMs, {}, modelId}
                                      : TestResult{TestResult::failure, 0,
                                                   QStringLiteral("HTTP %1").arg(code), modelId});
            return;
        }
        // The window shows the transport's own description, the wizard one sentence for any.
        QString error = QStringLiteral("Could not reach model");
        if (window) {
            // A transfer timeout surfaces as OperationCanceledError.
            if (reply->error() == QNetworkReply::OperationCanceledError)
                error = QStringLiteral("The request timed out.");
            else if (reply->error() != QNetworkReply::NoError)
                error = reply->errorString();
            else
                error = QStringLiteral("HTTP 0");
        }
        setTestResult(TestResult{TestResult::failure, 0, error, modelId});
    });
}

void ModelPicker::setTestResult(const std::optional<TestResult> &result)
{
    // In the wizard, a test that ends after another row was chosen speaks about a model no longer
    // shown as selected; the window shows the last result to arrive.
    if (m_role == Role::setupWizard && result && result->kind != TestResult::testing &&
        m_selectedModelId != result->modelId)
        return;
    m_testResult = result;
    Q_EMIT testResultChanged();
}

// False without a listed selection or without a service; otherwise the service's own result is
// returned.
bool ModelPicker::saveSelection()
{
    const std::optional<ModelRecommendation> recommendation = selectedRecommendation();
    if (!recommendation || !m_detectionService)
        return false;
    return m_detectionService->applyMobileModel(recommendation->id, recommendation->contextWindow,
                                                recommendation->maxTokens);
}
