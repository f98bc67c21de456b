#pragma once
// The first-run setup wizard: one dialog that shows eight steps one at a time under a header with
// Back and one dot per step; each step's widget is built afresh whenever the step is shown.

#include <QDialog>
#include <QList>
#include <QPointer>

#include <functional>
#include <optional>

class AccountSession;
class BackendConfig;
class BridgeManager;
class InboundSwitch;
class ProviderDetectionService;
class QLabel;
class QPushButton;
class QVBoxLayout;

class SetupWizardView : public QDialog
{
    Q_OBJECT

public:
    static constexpr int stepCount = 8;

    // onComplete runs when the completion step's "Done" is pressed; the caller closes the window. The
    // account session and the inbound switch are handed on to the steps that show them.
    SetupWizardView(BridgeManager *bridgeManager, AccountSession &accountSession,
                    InboundSwitch &inboundSwitch, std::function<void()> onComplete,
                    QWidget *parent = nullptr);
    ~SetupWizardView() override;

    int currentStep() const { return m_currentStep; }
    void setStep(int step);
    void goBack();

    // The widget of the step on screen (rebuilt on every step change).
    QWidget *stepWidget() const { return m_stepWidget; }
    QPushButton *backButton() const { return m_backButton; }
    ProviderDetectionService *providerDetection() const { return m_providerDetection; }

    void handleAgentConfigContinue(const QList<BackendConfig> &drafts);
    void handleInboundMCPContinue(bool enabled, const std::optional<QString> &apiKey);

Q_SIGNALS:
    void stepChanged(int step);

private:
    static ProviderDetectionService *makeProviderDetection(QObject *parent);
    QWidget *buildStep(int step);
    void updateHeader();

    QPointer<BridgeManager> m_bridgeManager;
    AccountSession &m_accountSession;
    InboundSwitch &m_inboundSwitch;
    std::function<void()> m_onComplete;
    int m_currentStep = 0;
    ProviderDetectionService *m_providerDetection = nullptr;

    QPushButton *m_backButton = nullptr;
    QWidget *m_backSpacer = nullptr;
    QList<QWidget *> m_dots;
    QVBoxLayout *m_contentLayout = nullptr;
    QWidget *m_stepWidget = nullptr;
};
