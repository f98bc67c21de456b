/*
 * Builds the model-choice page of the setup wizard around a ModelPicker. While provider detection
 * runs it shows a scanning indicator; afterwards it shows a scrollable list of recommendations
 * grouped by category, a "Why this choice?" disclosure, a connection test and Continue. When
 * detection finishes, through either the service's isDetectingChanged signal or the step's own
 * detectAll callback, refreshRecommendations runs: it asks the picker for fresh recommendations,
 * selects the recommended one if nothing is selected, rebuilds the list and refreshes. refresh
 * only updates visibility, enabled state and text from the picker's current state. rebuildList
 * recreates every row widget, so it follows any change to the recommendations or the selection.
 */
#include "wizard/ModelSelectionStep.h"

#include "detection/ProviderDetectionService.h"
#include "widgets/FirstFocus.h"
#include "widgets/SymbolIcon.h"
#include "widgets/ViewStyle.h"
#include "wizard/WizardUi.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Builds the small rounded pill under each row that shows a speed or cost tier as a symbol plus
// caption text in the secondary colour. The object name scopes the style sheet's selector to the
// badge itself, so its child labels do not pick up the gray background.
QWidget *tierBadge(const QString &symbolName, const QString &text, QWidget *parent)
{
    auto *badge = new QWidget(parent);
    badge->setObjectName(QStringLiteral("tierBadge"));
    // A plain QWidget paints a style-sheet background only with this attribute set.
    badge->setAttribute(Qt::WA_StyledBackground);
    badge->setStyleSheet(
        QStringLiteral("QWidget#tierBadge { background: rgba(128, 128, 128, 0.1); border-radius: 4px; }"));
    auto *layout = new QHBoxLayout(badge);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setSpacing(3);
    layout->addWidget(WizardUi::symbolLabel(symbolName, 10, ViewStyle::secondary(), badge));
    auto *label = WizardUi::label(text, WizardUi::TextStyle::caption2, badge);
    ViewStyle::setTextColour(label, ViewStyle::secondary());
    layout->addWidget(label);
    return badge;
}

} // namespace

ModelSelectionStep::ModelSelectionStep(ProviderDetectionService *detectionService,
                                       std::function<void()> onContinue, QWidget *parent)
    : QWidget(parent), m_detectionService(detectionService), m_onContinue(std::move(onContinue)),
      m_picker(new ModelPicker(ModelPicker::Role::setupWizard, detectionService, this))
{
    // The picker's test result changes on its own schedule (testing, then an outcome), so each
    // change redraws the result row and re-enables the test button.
    connect(m_picker, &ModelPicker::testResultChanged, this, &ModelSelectionStep::refresh);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(12);
    auto *title = WizardUi::boldLabel(QStringLiteral("Choose a model for your companion"),
                                      WizardUi::TextStyle::title2, this);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    root->addWidget(title);
    root->addWidget(
        WizardUi::paragraph(QStringLiteral("For voice conversations, speed matters more than deep "
                                           "reasoning. We've picked the best option for your setup."),
                            400, WizardUi::TextStyle::callout, this),
        0, Qt::AlignHCenter);

    // The scanning indicator and the list area take turns: refresh shows exactly one of them,
    // depending on whether detection is running.
    m_scanning = new QWidget(this);
    m_scanning->setObjectName(QStringLiteral("scanningIndicator"));
    auto *scanning = new QVBoxLayout(m_scanning);
    scanning->setSpacing(12);
    scanning->addStretch(1);
    auto *spinner = new QProgressBar(m_scanning);
    // A range of 0 to 0 turns the progress bar into a busy indicator with no fixed value.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(120, 8);
    scanning->addWidget(spinner, 0, Qt::AlignHCenter);
    auto *scanningText = WizardUi::label(QStringLiteral("Scanning for available models…"),
                                         WizardUi::TextStyle::body, m_scanning);
    ViewStyle::setTextColour(scanningText, ViewStyle::secondary());
    scanning->addWidget(scanningText, 0, Qt::AlignHCenter);
    scanning->addStretch(1);
    root->addWidget(m_scanning, 1);

    m_listArea = new QWidget(this);
    auto *listArea = new QVBoxLayout(m_listArea);
    listArea->setContentsMargins(0, 0, 0, 0);
    listArea->setSpacing(20);
    auto *scroll = new QScrollArea(m_listArea);
    scroll->setObjectName(QStringLiteral("modelList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes to the rows, not to the list itself.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto *content = new QWidget(scroll);
    m_listLayout = new QVBoxLayout(content);
    m_listLayout->setContentsMargins(4, 0, 4, 0);
    m_listLayout->setSpacing(16);
    scroll->setWidget(content);
    listArea->addWidget(scroll, 1);

    auto *disclosureBox = new QVBoxLayout;
    disclosureBox->setContentsMargins(8, 0, 8, 0);
    m_disclosure = new QToolButton(m_listArea);
    m_disclosure->setObjectName(QStringLiteral("whyThisChoice"));
    m_disclosure->setText(QStringLiteral("Why this choice?"));
    m_disclosure->setCheckable(true);
    m_disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_disclosure->setArrowType(Qt::RightArrow);
    m_disclosure->setAutoRaise(true);
    // m_explanation is created a few lines below this connect. That is fine because the handler
    // can only run on a toggle after construction.
    connect(m_disclosure, &QToolButton::toggled, this, [this](bool open) {
        m_disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        m_explanation->setVisible(open);
    });
    disclosureBox->addWidget(m_disclosure, 0, Qt::AlignLeft);
    m_explanation = WizardUi::label(
        QStringLiteral(
            "Local models are free and fast — they run entirely on your hardware with no cloud dependency. "
            "Cloud models use your API key and may add latency. Reasoning models are powerful but add "
            "significant latency for voice conversations, so they aren't ideal for real-time chat."),
        WizardUi::TextStyle::caption, m_listArea);
    m_explanation->setWordWrap(true);
    ViewStyle::setTextColour(m_explanation, ViewStyle::secondary());
    m_explanation->hide();
    disclosureBox->addWidget(m_explanation);
    listArea->addLayout(disclosureBox);

    auto *testBox = new QVBoxLayout;
    testBox->setSpacing(8);
    m_testButton = new QPushButton(QStringLiteral("Test Connection"), m_listArea);
    m_testButton->setObjectName(QStringLiteral("testConnectionButton"));
    // Not auto-default, so pressing Enter in the dialog reaches Continue, the default button, even
    // while Test has focus.
    m_testButton->setAutoDefault(false);
    connect(m_testButton, &QPushButton::clicked, this, &ModelSelectionStep::testSelectedModel);
    testBox->addWidget(m_testButton, 0, Qt::AlignHCenter);
    m_resultRow = new QWidget(m_listArea);
    auto *resultLayout = new QHBoxLayout(m_resultRow);
    resultLayout->setContentsMargins(0, 0, 0, 0);
    resultLayout->setSpacing(4);
    m_resultIcon = new QLabel(m_resultRow);
    resultLayout->addWidget(m_resultIcon);
    m_resultText = WizardUi::label(QString(), WizardUi::TextStyle::caption, m_resultRow);
    m_resultText->setObjectName(QStringLiteral("testResultLabel"));
    resultLayout->addWidget(m_resultText);
    testBox->addWidget(m_resultRow, 0, Qt::AlignHCenter);
    listArea->addLayout(testBox);

    // Shows the selected model's context window. refresh hides it when there is no selected
    // recommendation.
    m_contextCaption = WizardUi::label(QString(), WizardUi::TextStyle::caption, m_listArea);
    m_contextCaption->setObjectName(QStringLiteral("contextCaption"));
    ViewStyle::setTextColour(m_contextCaption, ViewStyle::secondary());
    listArea->addWidget(m_contextCaption, 0, Qt::AlignHCenter);
    root->addWidget(m_listArea, 1);

    m_continueButton = WizardUi::prominentButton(QStringLiteral("Continue"), this);
    m_continueButton->setObjectName(QStringLiteral("continueButton"));
    m_continueButton->setDefault(true);
    connect(m_continueButton, &QPushButton::clicked, this, &ModelSelectionStep::saveAndContinue);
    root->addLayout(WizardUi::forwardRow(m_continueButton));

    // When detection stops, the recommendations are rebuilt. When it starts, only refresh runs, to
    // swap the list for the scanning indicator. The service is re-checked inside the handler
    // because the QPointer may have been cleared by then.
    if (m_detectionService) {
        connect(m_detectionService, &ProviderDetectionService::isDetectingChanged, this, [this] {
            if (m_detectionService && !m_detectionService->isDetecting())
                refreshRecommendations();
            else
                refresh();
        });
    }
    // refresh runs even without a detection service, so the initial visibility and enabled state
    // are always set.
    loadIfNeeded();
    refresh();
}

ModelSelectionStep::~ModelSelectionStep() = default;

// Results already held by the service are reused without a new scan. Only when it has neither
// Ollama models nor cloud providers does this step start a detection of its own. Without a
// service, nothing is loaded.
void ModelSelectionStep::loadIfNeeded()
{
    if (!m_detectionService)
        return;
    if (!m_detectionService->ollamaModels().isEmpty() || !m_detectionService->cloudProviders().isEmpty()) {
        refreshRecommendations();
        return;
    }
    // The step's own detection: its follow-up dies with the step (the service itself is the wizard's).
    QPointer<ModelSelectionStep> self(this);
    m_detectionService->detectAll([self] {
        if (!self)
            return;
        self->refreshRecommendations();
        // The list is there now: the focus goes to Continue, unless the person has moved it.
        if (!self->isAncestorOf(QApplication::focusWidget()))
            FirstFocus::apply(self);
    });
}

void ModelSelectionStep::refreshRecommendations()
{
    if (!m_detectionService)
        return;
    // Counts only calls that get past the null check; the count is exposed through refreshCount.
    ++m_refreshCount;
    m_picker->refreshRecommendations();
    // The default selection must come before rebuildList, so the selected row is drawn with its
    // tint and checkmark.
    m_picker->selectRecommendedIfNone();
    rebuildList();
    refresh();
}

void ModelSelectionStep::selectModel(const QString &modelId)
{
    m_picker->selectModel(modelId);
    // The rows are rebuilt rather than restyled, because the selection decides each row's style
    // sheet, icon colour and checkmark.
    rebuildList();
    refresh();
}

void ModelSelectionStep::testSelectedModel()
{
    m_picker->startTest();
}

void ModelSelectionStep::saveAndContinue()
{
    // Without a selected recommendation nothing is saved and the wizard stays on this step.
    if (!m_picker->selectedRecommendation())
        return;
    // The outcome is logged by the writer; the wizard goes on either way.
    m_picker->saveSelection();
    if (m_onContinue)
        m_onContinue();
}

// Builds the result text from the picker's current result. For example, a success with latencyMs
// 1234 gives "Connected in 1.2s". Info and failure show the result's own message. The trailing
// return covers a kind outside the switch.
QString ModelSelectionStep::testResultText() const
{
    const std::optional<TestResult> result = m_picker->testResult();
    if (!result)
        return QString();
    switch (result->kind) {
    case TestResult::testing:
        return QStringLiteral("Testing…");
    case TestResult::success:
        return QString::asprintf("Connected in %.1fs", result->latencyMs / 1000.0);
    case TestResult::info:
    case TestResult::failure:
        return result->message;
    }
    return QString();
}

void ModelSelectionStep::refresh()
{
    const std::optional<QString> selectedId = m_picker->selectedModelId();
    const std::optional<TestResult> result = m_picker->testResult();
    const bool scanning = m_detectionService && m_detectionService->isDetecting();
    m_scanning->setVisible(scanning);
    m_listArea->setVisible(!scanning);
    // Test is disabled while a test is in flight, so the button starts at most one test at a time.
    m_testButton->setEnabled(selectedId.has_value() && !(result && result->kind == TestResult::testing));
    m_continueButton->setEnabled(selectedId.has_value());

    m_resultRow->setVisible(result.has_value());
    m_resultText->setText(testResultText());
    if (result) {
        QColor color = ViewStyle::secondary();
        QString symbolName;
        // Info is shown like success, with a green check. The testing kind keeps the secondary
        // colour, and its empty symbol name hides the icon.
        if (result->kind == TestResult::success || result->kind == TestResult::info) {
            color = ViewStyle::green();
            symbolName = QStringLiteral("checkmark.circle.fill");
        } else if (result->kind == TestResult::failure) {
            color = ViewStyle::red();
            symbolName = QStringLiteral("xmark.circle.fill");
        }
        ViewStyle::setTextColour(m_resultText, color);
        m_resultIcon->setVisible(!symbolName.isEmpty());
        if (!symbolName.isEmpty())
            m_resultIcon->setPixmap(SymbolIcon::drawn(symbolName, 12, color));
    }

    const std::optional<ModelRecommendation> selected = selectedRecommendation();
    m_contextCaption->setVisible(selected.has_value());
    // The division is integer division: a contextWindow of 128000 shows "128K", 131072 shows
    // "131K", and 999 shows "0K".
    if (selected)
        m_contextCaption->setText(QStringLiteral("Mobile-optimized: ") +
                                  QString::number(selected->contextWindow / 1000) +
                                  QStringLiteral("K context"));
}

void ModelSelectionStep::rebuildList()
{
    // Records the focused widget under the list content as a key before the rows are deleted. The
    // key is handed to orderTabs at the end.
    const QString focusKey = WizardUi::focusKey(m_listLayout->parentWidget());
    // takeAt(0) empties the layout, including the old trailing stretch. Widgets are hidden at once
    // but deleted later, because a row's clicked handler may be the caller (selectModel runs
    // rebuildList), and deleting the sender mid-signal would pull the row out from under that
    // handler.
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    QWidget *content = m_listLayout->parentWidget();
    // Groups follow the order of allCategories, and categories with no recommendation are skipped.
    // Within a group, models keep the picker's order.
    for (ModelRecommendation::Category category : ModelRecommendation::allCategories()) {
        QList<ModelRecommendation> models;
        for (const ModelRecommendation &recommendation : m_picker->recommendations()) {
            if (recommendation.category == category)
                models.append(recommendation);
        }
        if (models.isEmpty())
            continue;
        auto *group = new QWidget(content);
        auto *groupLayout = new QVBoxLayout(group);
        groupLayout->setContentsMargins(0, 0, 0, 0);
        groupLayout->setSpacing(8);
        auto *header =
            WizardUi::boldLabel(ModelRecommendation::rawValue(category), WizardUi::TextStyle::caption, group);
        header->setObjectName(QStringLiteral("categoryHeader"));
        ViewStyle::setTextColour(header, ViewStyle::secondary());
        groupLayout->addWidget(header);
        for (const ModelRecommendation &model : models) {
            // Compares an optional with the id, so with nothing selected no row counts as
            // selected.
            const bool selected = m_picker->selectedModelId() == model.id;
            auto *row = new QPushButton(group);
            row->setObjectName(QStringLiteral("modelRow"));
            row->setProperty("modelId", model.id);
            row->setAutoDefault(false);
            row->setFlat(true);
            // A selected row gets a blue tint and border. The focus rule is appended after the
            // base rule, so the focus ring replaces the border while the row has focus.
            row->setStyleSheet(
                (selected ? QStringLiteral("QPushButton { background: rgba(10, 132, 255, 0.08); "
                                           "border: 1px solid rgba(10, 132, 255, 0.3); border-radius: 8px; }")
                          : QStringLiteral("QPushButton { background: rgba(128, 128, 128, 0.06); "
                                           "border: none; border-radius: 8px; }")) +
                QStringLiteral("QPushButton:focus { border: 2px solid %1; }")
                    .arg(ViewStyle::focusRing().name()));
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(10, 10, 10, 10);
            rowLayout->setSpacing(12);
            auto *speed = WizardUi::symbolLabel(SymbolIcon::forSpeedTier(model.speedTier), 20,
                                                selected ? ViewStyle::accent() : ViewStyle::secondary(), row);
            rowLayout->addWidget(speed);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto *nameRow = new QHBoxLayout;
            nameRow->setSpacing(6);
            nameRow->addWidget(WizardUi::boldLabel(model.displayName, WizardUi::TextStyle::body, row));
            if (model.isRecommended) {
                auto *badge =
                    WizardUi::label(QStringLiteral("Recommended"), WizardUi::TextStyle::caption2, row);
                badge->setObjectName(QStringLiteral("recommendedBadge"));
                badge->setStyleSheet(QStringLiteral("color: %1; background: rgba(40, 167, 69, 0.12); "
                                                    "border-radius: 4px; padding: 1px 5px;")
                                         .arg(ViewStyle::green().name()));
                nameRow->addWidget(badge);
            }
            nameRow->addStretch(1);
            texts->addLayout(nameRow);
            auto *description = WizardUi::label(model.description, WizardUi::TextStyle::caption, row);
            ViewStyle::setTextColour(description, ViewStyle::secondary());
            texts->addWidget(description);
            auto *badges = new QHBoxLayout;
            badges->setContentsMargins(0, 2, 0, 0);
            badges->setSpacing(8);
            badges->addWidget(tierBadge(SymbolIcon::forSpeedTier(model.speedTier),
                                        ModelRecommendation::rawValue(model.speedTier), row));
            badges->addWidget(tierBadge(SymbolIcon::forCostTier(model.costTier),
                                        ModelRecommendation::rawValue(model.costTier), row));
            badges->addStretch(1);
            texts->addLayout(badges);
            rowLayout->addLayout(texts, 1);
            if (selected)
                rowLayout->addWidget(WizardUi::symbolLabel(QStringLiteral("checkmark.circle.fill"), 16,
                                                           ViewStyle::accent(), row));
            // The row's minimum height is taken from its inner layout, so the name, description
            // and badges are not squeezed into the push button's own height.
            row->setMinimumHeight(rowLayout->sizeHint().height());
            // The id is copied so the click handler owns it and does not depend on the temporary
            // list.
            const QString id = model.id;
            connect(row, &QPushButton::clicked, this, [this, id] { selectModel(id); });
            groupLayout->addWidget(row);
        }
        m_listLayout->addWidget(group);
    }
    // The stretch at the end keeps the groups packed at the top of the scroll area.
    m_listLayout->addStretch(1);
    // New children of an already visible parent stay hidden until shown explicitly. When the
    // content is hidden, they appear along with it instead.
    if (m_listLayout->parentWidget()->isVisible()) {
        for (int i = 0; i < m_listLayout->count(); ++i) {
            if (QWidget *widget = m_listLayout->itemAt(i)->widget())
                widget->show();
        }
    }
    // The order is worked out over the rebuilt content, then the disclosure, Test and Continue
    // buttons, with the saved key passed along for focus.
    WizardUi::orderTabs(m_listLayout->parentWidget(), {m_disclosure, m_testButton, m_continueButton},
                        focusKey);
}
