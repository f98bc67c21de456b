#pragma once
// Step 5 of the setup wizard: shows a ModelPicker on the wizard's provider detection (choose the
// mobile model, try a local one with a one-token request, write the choice into the OpenClaw
// configuration) and moves on.

#include "detection/ModelPicker.h"
#include "detection/ModelRecommendation.h"
#include "detection/ProviderDetectionService.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QToolButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

class ModelSelectionStep : public QWidget
{
    Q_OBJECT
public:
    using TestResult = ModelPicker::TestResult;

    ModelSelectionStep(ProviderDetectionService *detectionService, std::function<void()> onContinue,
                       QWidget *parent = nullptr);
    ~ModelSelectionStep() override;

    ModelPicker *picker() const { return m_picker; }
    std::optional<QString> selectedModelId() const { return m_picker->selectedModelId(); }
    QList<ModelRecommendation> recommendations() const { return m_picker->recommendations(); }
    std::optional<TestResult> testResult() const { return m_picker->testResult(); }
    std::optional<ModelRecommendation> selectedRecommendation() const
    {
        return m_picker->selectedRecommendation();
    }
    // The text of the result line under "Test Connection" ("" when none).
    QString testResultText() const;
    int refreshCount() const { return m_refreshCount; }

    void loadIfNeeded();
    void refreshRecommendations();
    void selectModel(const QString &modelId);
    void testSelectedModel();
    void saveAndContinue();

private:
    void refresh();
    void rebuildList();

    QPointer<ProviderDetectionService> m_detectionService;
    std::function<void()> m_onContinue;
    ModelPicker *m_picker = nullptr;
    int m_refreshCount = 0;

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
