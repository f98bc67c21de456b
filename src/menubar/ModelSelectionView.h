#pragma once

// The "Mobile Model" window's content: detects what this machine offers, lists the recommended models
// by category, tests a local model with a one-token request and writes the chosen one into the
// OpenClaw configuration.

#include "detection/ModelRecommendation.h"
#include "detection/ProviderDetectionService.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QNetworkAccessManager;
class QPushButton;
class QStackedWidget;
class QTimer;

class ModelSelectionView : public QWidget
{
    Q_OBJECT
public:
    struct TestResult
    {
        enum Kind { Success, Failure, Testing };
        Kind kind = Testing;
        int latencyMs = 0;
        QString error;

        static TestResult success(int latencyMs) { return {Success, latencyMs, {}}; }
        static TestResult failure(const QString &error) { return {Failure, 0, error}; }
        static TestResult testing() { return {Testing, 0, {}}; }
    };

    // Takes ownership of `detection` (reparented to this view).
    explicit ModelSelectionView(ProviderDetectionService *detection, QWidget *parent = nullptr);
    ~ModelSelectionView() override;

    ProviderDetectionService *detectionService() const { return m_detection; }
    std::optional<QString> selectedModelId() const { return m_selectedModelId; }
    QList<ModelRecommendation> recommendations() const { return m_recommendations; }
    std::optional<TestResult> testResult() const { return m_testResult; }
    bool saved() const { return m_saved; }
    std::optional<ModelRecommendation> selectedRecommendation() const;

    void loadRecommendations();
    void refreshRecommendations();
    void applyDefaultSelection();
    void rescan();
    // A tap on a row: selects it and clears the test result.
    void selectModel(const ModelRecommendation &recommendation);
    void startTest();
    void saveSelection();

    // The request's time-out (15 s) and the pause before closing after a save (1.5 s); tests shorten them.
    int testTimeoutMs = 15000;
    int dismissDelayMs = 1500;

Q_SIGNALS:
    // Detection has ended and the list has been rebuilt.
    void recommendationsLoaded();
    void testFinished();
    // The view asks its window to close (after a successful save).
    void dismissRequested();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void testConnection(const ModelRecommendation &recommendation);
    void setTestResult(const std::optional<TestResult> &result);
    void updateHeader();
    void rebuildList();
    void updateSelectionMarks();
    void updateFooter();
    void dismiss();

    QPointer<ProviderDetectionService> m_detection;
    std::optional<QString> m_selectedModelId;
    QList<ModelRecommendation> m_recommendations;
    std::optional<TestResult> m_testResult;
    bool m_saved = false;
    bool m_loadStarted = false;

    QNetworkAccessManager *m_network = nullptr;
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
