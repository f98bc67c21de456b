#pragma once
// Step 3 of the setup wizard ("Choose your agents"): runs one framework detection each time it is
// shown, lists the agent frameworks and local model servers found, preselects every one the
// bridge can connect to, takes hand-entered backends from the add-backend form, and hands the
// choice to the wizard as a list of BackendConfig.

#include "detection/DetectedFramework.h"
#include "widgets/AddManualBackendSheet.h"
#include "widgets/ManualBackendDraft.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>

class FrameworkDetector;
class QDialog;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

class AgentConfigStep : public QWidget
{
    Q_OBJECT
public:
    static const QSet<QString> agentFrameworkIds;
    static const QSet<QString> directChatFrameworkIds;

    struct Suggestion
    {
        QString name;
        QString description;
        QString url;
    };
    // The four entries of the empty-state sheet, in order.
    static const QList<Suggestion> suggestions;

    AgentConfigStep(std::function<void(const QList<BackendConfig> &)> onContinue,
                    std::function<void()> onSkip, QWidget *parent = nullptr);
    ~AgentConfigStep() override;

    // Tests point the step's detector at a temporary home and loopback stand-ins.
    static void setDetectorFactoryForTesting(std::function<FrameworkDetector *(QObject *parent)> factory);

    FrameworkDetector *detector() const { return m_detector; }
    QSet<QString> selectedIds() const { return m_selectedIds; }
    QList<ManualBackendDraft> manualBackends() const { return m_manualBackends; }
    bool showingAddSheet() const { return m_addSheet != nullptr; }
    bool showingEmptyStateSheet() const { return m_emptySheet != nullptr; }
    AddManualBackendSheet *addSheet() const { return m_addSheet; }
    QDialog *emptyStateSheet() const { return m_emptySheet; }

    QList<DetectedFramework> frameworks(const QSet<QString> &ids) const;
    void toggle(const QString &frameworkId);
    void appendManualBackend(const ManualBackendDraft &draft);
    void removeManualBackend(const QUuid &id);
    void showAddSheet();
    void handleSkip();
    QList<BackendConfig> buildDrafts() const;
    bool canContinue() const;
    void submit();

    static QString manualDetailText(const ManualBackendDraft &draft);

private:
    FrameworkDetector *makeDetector();
    void runDetection();
    void showEmptyStateSheet();
    void rebuild();

    std::function<void(const QList<BackendConfig> &)> m_onContinue;
    std::function<void()> m_onSkip;
    FrameworkDetector *m_detector = nullptr;
    QSet<QString> m_selectedIds;
    QList<ManualBackendDraft> m_manualBackends;

    QWidget *m_detectingRow = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QPushButton *m_continueButton = nullptr;
    QPushButton *m_skipButton = nullptr;
    bool m_focusPending = false;
    QPointer<AddManualBackendSheet> m_addSheet;
    QPointer<QDialog> m_emptySheet;
};
