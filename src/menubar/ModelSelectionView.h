#pragma once

// The "Mobile Model" window's content: shows a ModelPicker (what this machine offers, the recommended
// models by category, the check of a local model, the save into the OpenClaw configuration).

#include "detection/ModelPicker.h"
#include "detection/ModelRecommendation.h"
#include "detection/ProviderDetectionService.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <optional>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class QTimer;

class ModelSelectionView : public QWidget
{
    Q_OBJECT
public:
    using TestResult = ModelPicker::TestResult;

    // Takes ownership of `detection` (reparented to this view).
    explicit ModelSelectionView(ProviderDetectionService *detection, QWidget *parent = nullptr);
    ~ModelSelectionView() override;

    ProviderDetectionService *detectionService() const { return m_detection; }
    ModelPicker *picker() const { return m_picker; }
    std::optional<QString> selectedModelId() const { return m_picker->selectedModelId(); }
    QList<ModelRecommendation> recommendations() const { return m_picker->recommendations(); }
    std::optional<TestResult> testResult() const { return m_picker->testResult(); }
    bool saved() const { return m_saved; }
    std::optional<ModelRecommendation> selectedRecommendation() const
    {
        return m_picker->selectedRecommendation();
    }

    void loadRecommendations();
    void refreshRecommendations();
    void applyDefaultSelection();
    void rescan();
    // A tap on a row: selects it and clears the test result.
    void selectModel(const ModelRecommendation &recommendation);
    void startTest();
    void saveSelection();

    // The pause before closing after a save; tests shorten it (the check's time limit is the picker's).
    std::chrono::milliseconds dismissDelay{1500};

Q_SIGNALS:
    // Detection has ended and the list has been rebuilt.
    void recommendationsLoaded();
    void testFinished();
    // The view asks its window to close (after a successful save).
    void dismissRequested();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showTestResult();
    void updateHeader();
    void rebuildList();
    void updateSelectionMarks();
    void updateFooter();
    void dismiss();

    QPointer<ProviderDetectionService> m_detection;
    ModelPicker *m_picker = nullptr;
    bool m_saved = false;
    bool m_loadStarted = false;

    QLabel *m_currentLabel = nullptr;
    QPushButton *m_rescanButton = nullptr;
    QStackedWidget *m_listArea = nullptr;
    QListWidget *m_list = nullptr;
    QWidget *m_savedBox = nullptr;
    QPushButton *m_saveButton = nullptr;
    QPushButton *m_testButton = nullptr;
    QLabel *m_testIcon = nullptr;
    QLabel *m_testLabel = nullptr;
    QWidget *m_testRow = nullptr;
    QWidget *m_contextRow = nullptr;
    QLabel *m_contextLabel = nullptr;
    bool m_rebuilding = false;
};
