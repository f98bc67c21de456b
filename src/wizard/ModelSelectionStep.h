#pragma once
// Step 5 of the setup wizard: choose the mobile model from the recommendations built on the
// wizard's provider detection, try a local model with a one-token request, and write the choice
// into the OpenClaw configuration before moving on.

#include "detection/ModelRecommendation.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class ProviderDetectionService;
class QToolButton;
class QLabel;
class QNetworkAccessManager;
class QPushButton;
class QVBoxLayout;

class ModelSelectionStep : public QWidget
{
    Q_OBJECT
public:
    struct TestResult
    {
        enum Kind { success, info, failure, testing };
        Kind kind = testing;
        int latencyMs = 0;
        QString message; // info: the message; failure: the error
        QString modelId; // the model the test was for
        bool operator==(const TestResult &) const = default;
    };

    ModelSelectionStep(ProviderDetectionService *detectionService, std::function<void()> onContinue,
                       QWidget *parent = nullptr);
    ~ModelSelectionStep() override;

    std::optional<QString> selectedModelId() const { return m_selectedModelId; }
    QList<ModelRecommendation> recommendations() const { return m_recommendations; }
    std::optional<TestResult> testResult() const { return m_testResult; }
    std::optional<ModelRecommendation> selectedRecommendation() const;
    // The text of the result line under "Test Connection" ("" when none).
    QString testResultText() const;
    int refreshCount() const { return m_refreshCount; }

    void loadIfNeeded();
    void refreshRecommendations();
    void selectModel(const QString &modelId);
    void testSelectedModel();
    void saveAndContinue();

    // Time limit of the local test request (10 s); tests shorten it.
    int testTimeoutMs = 10000;

private:
    void testConnection(const ModelRecommendation &recommendation);
    void setTestResult(const TestResult &result);
    void refresh();
    void rebuildList();

    QPointer<ProviderDetectionService> m_detectionService;
    std::function<void()> m_onContinue;
    std::optional<QString> m_selectedModelId;
    QList<ModelRecommendation> m_recommendations;
    std::optional<TestResult> m_testResult;
    int m_refreshCount = 0;

    QNetworkAccessManager *m_network = nullptr;
    QWidget *m_scanning = nullptr;
    QWidget *m_listArea = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QToolButton *m_disclosure = nullptr;
    QLabel *m_explanation = nullptr;
    QPushButton *m_testButton = nullptr;
    QWidget *m_resultRow = nullptr;
    QLabel *m_resultIcon = nullptr;
    QLabel *m_resultText = nullptr;
    QLabel *m_contextCaption = nullptr;
    QPushButton *m_continueButton = nullptr;
};
