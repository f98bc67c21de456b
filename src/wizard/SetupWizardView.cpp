/*
 * Shows the setup wizard as a fixed-size dialog: a header with Back, one dot per step and a
 * spacer, then a divider, then one step page at a time. buildStep creates the page for an index
 * and wires its continuation to setStep through a QPointer, so a callback that fires after the
 * window is gone does nothing. setStep removes the old page, builds the new one, updates the
 * header and focus, and emits stepChanged. The agent and inbound steps hand their results back to
 * the view, which stores the agent drafts or applies the inbound switch before moving on. The
 * provider detection service is created once with the view and handed to the model step.
 */
#include "wizard/SetupWizardView.h"

#include "backends/BackendConfigStore.h"
#include "bridge/BridgeManager.h"
#include "bridge/InboundSwitch.h"
#include "core/BackendRegistry.h"
#include "detection/ProviderDetectionService.h"
#include "widgets/FirstFocus.h"
#include "widgets/ScreenFit.h"
#include "widgets/SymbolIcon.h"
#include "widgets/ViewStyle.h"
#include "wizard/AccountStep.h"
#include "wizard/AgentConfigStep.h"
#include "wizard/AutoStartStep.h"
#include "wizard/CompletionStep.h"
#include "wizard/ConnectPhoneStep.h"
#include "wizard/InboundMCPStep.h"
#include "wizard/ModelSelectionStep.h"
#include "wizard/WelcomeStep.h"
#include "wizard/WizardUi.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// One dot of the header: accent-coloured up to the current step, faint gray after it.
class StepDot : public QWidget
{
public:
    explicit StepDot(QWidget *parent) : QWidget(parent) { setFixedSize(8, 8); }

    void setLit(bool lit)
    {
        // The lit state is kept as a dynamic property that paintEvent reads. update schedules the
        // repaint.
        setProperty("lit", lit);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        QColor gray(Qt::gray);
        gray.setAlphaF(0.3);
        // Unlit dots use gray at 30% opacity.
        p.setBrush(property("lit").toBool() ? ViewStyle::accent() : gray);
        p.drawEllipse(rect());
    }
};

} // namespace

SetupWizardView::SetupWizardView(BridgeManager *bridgeManager, AccountSession &accountSession,
                                 InboundSwitch &inboundSwitch, std::function<void()> onComplete,
                                 QWidget *parent)
    : QDialog(parent), m_bridgeManager(bridgeManager), m_accountSession(accountSession),
      m_inboundSwitch(inboundSwitch), m_onComplete(std::move(onComplete)),
      m_providerDetection(makeProviderDetection(this))
{
    setObjectName(QStringLiteral("setupWizard"));
    ViewStyle::showFocus(this);
    // The window's size is the wizard's own, wherever it is shown, unless the screen is smaller:
    // then the page scrolls.
    ScreenFit::setFixedSize(this, QSize(520, 560));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QWidget *page = ScreenFit::page();
    page->setObjectName(QStringLiteral("wizardPage"));
    auto *root = new QVBoxLayout(page);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(20, 16, 20, 12);
    m_backButton = new QPushButton(QStringLiteral("Back"), this);
    m_backButton->setObjectName(QStringLiteral("backButton"));
    m_backButton->setFlat(true);
    m_backButton->setAutoDefault(false);
    m_backButton->setIcon(QIcon(SymbolIcon::drawn(QStringLiteral("chevron.left"), 12, ViewStyle::accent())));
    m_backButton->setStyleSheet(ViewStyle::linkButtonStyle(ViewStyle::accent()));
    // Back keeps its space while hidden, so the dots do not shift on steps where it is hidden.
    QSizePolicy keepSize = m_backButton->sizePolicy();
    keepSize.setRetainSizeWhenHidden(true);
    m_backButton->setSizePolicy(keepSize);
    connect(m_backButton, &QPushButton::clicked, this, &SetupWizardView::goBack);
    header->addWidget(m_backButton);
    header->addStretch(1);
    auto *dots = new QHBoxLayout;
    dots->setSpacing(8);
    for (int i = 0; i < stepCount; ++i) {
        auto *dot = new StepDot(this);
        dot->setObjectName(QStringLiteral("stepDot%1").arg(i));
        dots->addWidget(dot);
        m_dots.append(dot);
    }
    header->addLayout(dots);
    header->addStretch(1);
    // Same width as Back, so the dots stay centred in the window.
    m_backSpacer = new QWidget(this);
    // The spacer copies Back's size hint once, at construction.
    m_backSpacer->setFixedSize(m_backButton->sizeHint());
    header->addWidget(m_backSpacer);
    root->addLayout(header);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    root->addWidget(divider);

    m_contentLayout = new QVBoxLayout;
    m_contentLayout->setContentsMargins(24, 24, 24, 24);
    root->addLayout(m_contentLayout, 1);

    // The first page is built for the initial value of m_currentStep, before the scroll area wraps
    // the page.
    m_stepWidget = buildStep(m_currentStep);
    m_contentLayout->addWidget(m_stepWidget);
    QScrollArea *scroll = ScreenFit::scrollArea(page, this);
    scroll->setObjectName(QStringLiteral("wizardScroll"));
    outer->addWidget(scroll);
    updateHeader();
    FirstFocus::apply(m_stepWidget);
}

SetupWizardView::~SetupWizardView() = default;

ProviderDetectionService *SetupWizardView::makeProviderDetection(QObject *parent)
{
    return new ProviderDetectionService(parent);
}

// Switching to the current step does nothing. There is no range check: an index buildStep does not
// know gets a blank widget.
void SetupWizardView::setStep(int step)
{
    if (step == m_currentStep)
        return;
    m_currentStep = step;
    // The old step may be running the very callback that got us here: it goes once that returns.
    if (m_stepWidget) {
        // Dialogs opened by the old page are its children. They are hidden now, because the page
        // itself is only deleted later.
        for (QDialog *sheet : m_stepWidget->findChildren<QDialog *>())
            sheet->hide();
        m_contentLayout->removeWidget(m_stepWidget);
        m_stepWidget->hide();
        m_stepWidget->deleteLater();
    }
    m_stepWidget = buildStep(step);
    m_contentLayout->addWidget(m_stepWidget);
    // Shown and laid out now, not on the next turn of the event loop.
    if (isVisible()) {
        m_stepWidget->show();
        m_contentLayout->activate();
        layout()->activate();
    }
    updateHeader();
    FirstFocus::apply(m_stepWidget);
    // Emitted after the new page is in place and focused, so listeners see the finished switch.
    Q_EMIT stepChanged(step);
}

void SetupWizardView::goBack()
{
    // Back is refused on the first step and on the last one; every other step goes back exactly
    // one.
    if (m_currentStep < 1 || m_currentStep >= stepCount - 1)
        return;
    setStep(m_currentStep - 1);
}

void SetupWizardView::updateHeader()
{
    // Uses the same bounds as goBack, so the button is shown and enabled only where goBack would
    // act.
    const bool backUsable = m_currentStep >= 1 && m_currentStep < stepCount - 1;
    m_backButton->setVisible(backUsable);
    m_backButton->setEnabled(backUsable);
    // Dots up to and including the current step are lit: on step 2, dots 0, 1 and 2.
    for (int i = 0; i < m_dots.size(); ++i)
        static_cast<StepDot *>(m_dots[i])->setLit(i <= m_currentStep);
}

QWidget *SetupWizardView::buildStep(int step)
{
    // Callbacks may outlive the step (a sign-in that ends later) and the window itself.
    QPointer<SetupWizardView> self(this);
    // Each continuation checks the view is still alive before it calls setStep.
    auto goTo = [self](int next) {
        return [self, next] {
            if (self)
                self->setStep(next);
        };
    };

    switch (step) {
    case 0:
        return new WelcomeStep(goTo(1), this);
    case 1:
        return new AccountStep(m_accountSession, goTo(2), this);
    case 2:
        return new ConnectPhoneStep(m_bridgeManager, m_accountSession, goTo(3), this);
    case 3:
        return new AgentConfigStep(
            [self](const QList<BackendConfig> &drafts) {
                if (self)
                    self->handleAgentConfigContinue(drafts);
            },
            goTo(4), this);
    case 4:
        return new InboundMCPStep(
            m_inboundSwitch,
            [self](bool enabled, const std::optional<QString> &apiKey) {
                if (self)
                    self->handleInboundMCPContinue(enabled, apiKey);
            },
            goTo(5), this);
    case 5:
        return new ModelSelectionStep(m_providerDetection, goTo(6), this);
    case 6:
        return new AutoStartStep(goTo(7), true, this);
    case 7:
        return new CompletionStep(
            m_bridgeManager, m_accountSession,
            [self] {
                if (self && self->m_onComplete)
                    self->m_onComplete();
            },
            this);
    default:
        return new QWidget(this);
    }
}

void SetupWizardView::handleAgentConfigContinue(const QList<BackendConfig> &drafts)
{
    // The drafts are stored before the step changes, so later steps see them.
    BackendConfigStore::shared().addOrReplace(drafts);
    setStep(4);
}

void SetupWizardView::handleInboundMCPContinue(bool enabled, const std::optional<QString> &apiKey)
{
    Q_UNUSED(apiKey) // the step has already stored or deleted the key
    m_inboundSwitch.apply(enabled);
    setStep(5);
}
