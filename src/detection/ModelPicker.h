#pragma once

// The choice of the mobile model, without its window: the recommendations built from a provider
// detection, the selected entry, the one-token check of a local model and the save into the OpenClaw
// configuration. The tray's "Mobile Model" window and the wizard's model step each show one; where
// the two differ in a word or a rule, the picker follows the role it was made for.

#include "detection/ModelRecommendation.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <optional>

class ProviderDetectionService;
class QNetworkAccessManager;

class ModelPicker : public QObject
{
    Q_OBJECT
public:
    enum class Role { settingsWindow, setupWizard };

    struct TestResult
    {
        enum Kind { success, info, failure, testing };
        Kind kind = testing;
        int latencyMs = 0;
        QString message; // info: the message; failure: the error
        QString modelId; // the model the test was for
        bool operator==(const TestResult &) const = default;
    };

    ModelPicker(Role role, ProviderDetectionService *detectionService, QObject *parent = nullptr);

    Role role() const { return m_role; }
    ProviderDetectionService *detectionService() const { return m_detectionService; }
    QList<ModelRecommendation> recommendations() const { return m_recommendations; }
    std::optional<QString> selectedModelId() const { return m_selectedModelId; }
    std::optional<TestResult> testResult() const { return m_testResult; }
    std::optional<ModelRecommendation> selectedRecommendation() const;

    // Rebuilds the list from what the detection service has found so far.
    void refreshRecommendations();
    // The window's choice after a rebuild: the configured model when it is listed, else the
    // recommended entry; it replaces any earlier selection.
    void applyDefaultSelection();
    // The wizard's: the recommended entry, only while nothing is selected.
    void selectRecommendedIfNone();
    // Selects without touching the test result (moving through a list with the keys).
    void setSelectedModelId(const QString &modelId);
    // A tap on a row: selects it and clears the test result.
    void selectModel(const QString &modelId);
    // Checks the selected entry (nothing without one). A local model gets one POST of one token to
    // the detected server; cloud and managed models send nothing.
    void startTest();
    // Writes the selected entry into the OpenClaw configuration; false when there is none or the
    // write failed.
    bool saveSelection();

    // The check's time limit: 15 s in the window, 10 s in the wizard; tests shorten it.
    std::chrono::milliseconds testTimeout;

Q_SIGNALS:
    void selectionChanged();
    void testResultChanged();

private:
    void check(const ModelRecommendation &recommendation);
    void setTestResult(const std::optional<TestResult> &result);

    Role m_role;
    QPointer<ProviderDetectionService> m_detectionService;
    QNetworkAccessManager *m_network = nullptr;
    QList<ModelRecommendation> m_recommendations;
    std::optional<QString> m_selectedModelId;
    std::optional<TestResult> m_testResult;
};
