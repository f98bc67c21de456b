/*
 * Builds the wizard step that lists detected frameworks, lets the person tick them and add
 * hand-entered backends, and returns the choice through the Continue or Skip callbacks. The
 * constructor builds the fixed widgets and then starts one detection. The detector's signals and
 * every change to the selection or to the manual list call rebuild(), which throws away the list
 * rows and recreates them from the detector results, m_selectedIds and m_manualBackends. submit()
 * turns that state into BackendConfig values in buildDrafts(). When nothing was found and nothing
 * was added, handleSkip() shows a sheet of suggestions before leaving.
 */
#include "wizard/AgentConfigStep.h"

#include "detection/FrameworkDetector.h"
#include "widgets/AddManualBackendSheet.h"
#include "widgets/FirstFocus.h"
#include "widgets/SymbolIcon.h"
#include "widgets/ViewStyle.h"
#include "wizard/WizardUi.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// A function-local static, so the hook exists before its first use. It is empty until a test sets
// it, and makeDetector() then builds the real detector.
std::function<FrameworkDetector *(QObject *)> &detectorFactory()
{
    static std::function<FrameworkDetector *(QObject *)> factory;
    return factory;
}

// A framework counts as selectable only when it carries a suggested backend. This one rule decides
// whether its checkbox is enabled, whether it is preselected and whether buildDrafts() uses it.
bool isSelectable(const DetectedFramework &framework)
{
    return framework.suggestedBackend.has_value();
}

// The title is uppercased and letter-spaced, and the subtitle is drawn in the secondary colour at
// 70% opacity, so it sits a step lighter than the title.
QWidget *sectionHeader(const QString &title, const QString &subtitle, QWidget *parent)
{
    auto *header = new QWidget(parent);
    header->setObjectName(QStringLiteral("sectionHeader"));
    auto *layout = new QVBoxLayout(header);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(2);
    auto *titleLabel = WizardUi::boldLabel(title.toUpper(), WizardUi::TextStyle::caption, header);
    titleLabel->setObjectName(QStringLiteral("sectionTitle"));
    QFont font = titleLabel->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    titleLabel->setFont(font);
    ViewStyle::setTextColour(titleLabel, ViewStyle::secondary());
    layout->addWidget(titleLabel);
    auto *subtitleLabel = WizardUi::label(subtitle, WizardUi::TextStyle::caption2, header);
    QColor faded = ViewStyle::secondary();
    faded.setAlphaF(0.7);
    ViewStyle::setTextColour(subtitleLabel, faded);
    layout->addWidget(subtitleLabel);
    return header;
}

// Only `running` gets the green check mark and "Running"; any other status passed in is shown as a
// grey circle with "Installed".
QWidget *statusBadge(DetectedFramework::Status status, QWidget *parent)
{
    auto *badge = new QWidget(parent);
    auto *layout = new QHBoxLayout(badge);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    const bool running = status == DetectedFramework::Status::running;
    const QColor color = running ? ViewStyle::green() : ViewStyle::secondary();
    layout->addWidget(WizardUi::symbolLabel(
        running ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"), 12, color, badge));
    auto *text = WizardUi::label(running ? QStringLiteral("Running") : QStringLiteral("Installed"),
                                 WizardUi::TextStyle::caption, badge);
    text->setObjectName(QStringLiteral("statusBadge"));
    ViewStyle::setTextColour(text, color);
    layout->addWidget(text);
    return badge;
}

} // namespace

// Detector results are split into the two list sections by these ids. A result whose id is in
// neither set is never listed, preselected or submitted.
const QSet<QString> AgentConfigStep::agentFrameworkIds = {
    QStringLiteral("openclaw"), QStringLiteral("hermes"), QStringLiteral("claude-code"),
    QStringLiteral("goose"), QStringLiteral("letta")};
const QSet<QString> AgentConfigStep::directChatFrameworkIds = {QStringLiteral("ollama"),
                                                               QStringLiteral("lm-studio")};

// Shown one row each, in this order, by the empty-state sheet; each url is opened in the system
// browser and also shown as the link's tooltip.
const QList<AgentConfigStep::Suggestion> AgentConfigStep::suggestions = {
    {QStringLiteral("OpenClaw"),
     QStringLiteral("Local agent with tool use and memory. Required for full Olvara features."),
     QStringLiteral("https://openclaw.ai")},
    {QStringLiteral("Ollama"), QStringLiteral("Run local models (Llama, Gemma, Mistral) with one command."),
     QStringLiteral("https://ollama.com")},
    {QStringLiteral("LM Studio"),
     QStringLiteral("Download and run local models with a GUI. OpenAI-compatible server."),
     QStringLiteral("https://lmstudio.ai")},
    {QStringLiteral("Hermes Agent"),
     QStringLiteral("Open-source agent framework that works with any LM Studio or OpenAI-compatible model."),
     QStringLiteral("https://github.com/NousResearch/hermes-agent")},
};

// Takes effect only for steps constructed afterwards, because the constructor calls
// makeDetector(). The factory then stays in place until it is replaced.
void AgentConfigStep::setDetectorFactoryForTesting(std::function<FrameworkDetector *(QObject *)> factory)
{
    detectorFactory() = std::move(factory);
}

AgentConfigStep::AgentConfigStep(std::function<void(const QList<BackendConfig> &)> onContinue,
                                 std::function<void()> onSkip, QWidget *parent)
    : QWidget(parent), m_onContinue(std::move(onContinue)), m_onSkip(std::move(onSkip))
{
    // Both signals lead to a full rebuild, so the list, the busy row and the Continue button
    // always follow the detector's current state.
    m_detector = makeDetector();
    connect(m_detector, &FrameworkDetector::resultsChanged, this, &AgentConfigStep::rebuild);
    connect(m_detector, &FrameworkDetector::isDetectingChanged, this, &AgentConfigStep::rebuild);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(20);

    auto *header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(
        WizardUi::boldLabel(QStringLiteral("Choose your agents"), WizardUi::TextStyle::title2, this));
    auto *subtitle =
        WizardUi::label(QStringLiteral("Olvara presents whatever agent frameworks you already use. "
                                       "Select the ones running on this computer."),
                        WizardUi::TextStyle::callout, this);
    subtitle->setWordWrap(true);
    ViewStyle::setTextColour(subtitle, ViewStyle::secondary());
    header->addWidget(subtitle);
    root->addLayout(header);

    m_detectingRow = new QWidget(this);
    m_detectingRow->setObjectName(QStringLiteral("detectingRow"));
    auto *detecting = new QHBoxLayout(m_detectingRow);
    detecting->setContentsMargins(0, 0, 0, 0);
    auto *bar = new QProgressBar(m_detectingRow);
    // A range of 0 to 0 makes the bar an indeterminate busy indicator, with no percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(60, 8);
    detecting->addWidget(bar);
    auto *detectingText = WizardUi::label(QStringLiteral("Detecting installed frameworks…"),
                                          WizardUi::TextStyle::body, m_detectingRow);
    ViewStyle::setTextColour(detectingText, ViewStyle::secondary());
    detecting->addWidget(detectingText);
    detecting->addStretch(1);
    root->addWidget(m_detectingRow);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("frameworkList"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // A bar only when there is something to scroll: an empty list showed one with arrows and no handle.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab goes to the rows' controls, not to the list itself.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    auto *content = new QWidget(m_scroll);
    m_listLayout = new QVBoxLayout(content);
    m_listLayout->setContentsMargins(0, 0, 8, 0);
    m_listLayout->setSpacing(16);
    m_scroll->setWidget(content);
    // Stretch 1 gives the list all the spare height, so the buttons stay at the bottom.
    root->addWidget(m_scroll, 1);
    root->addStretch(0);

    auto *skip = WizardUi::borderlessButton(QStringLiteral("Skip for now"), this);
    m_skipButton = skip;
    skip->setObjectName(QStringLiteral("skipButton"));
    // Without auto-default, focusing Skip does not take the Return key away from Continue, which
    // is the default button.
    skip->setAutoDefault(false);
    connect(skip, &QPushButton::clicked, this, &AgentConfigStep::handleSkip);
    m_continueButton = WizardUi::prominentButton(QStringLiteral("Continue"), this);
    m_continueButton->setObjectName(QStringLiteral("continueButton"));
    m_continueButton->setDefault(true);
    connect(m_continueButton, &QPushButton::clicked, this, &AgentConfigStep::submit);
    root->addLayout(WizardUi::forwardRow(m_continueButton, skip));

    // rebuild() reads every member widget created above, so it must run only after all of them
    // exist; detection starts after that.
    rebuild();
    runDetection();
}

AgentConfigStep::~AgentConfigStep() = default;

// Both paths give the detector this step as its parent, so it is destroyed together with the step.
FrameworkDetector *AgentConfigStep::makeDetector()
{
    if (detectorFactory())
        return detectorFactory()(this);
    return new FrameworkDetector(this);
}

void AgentConfigStep::runDetection()
{
    // The detector is the step's child: when the step goes, the detection and this callback go too.
    m_detector->detect([this] {
        // The selection is replaced wholesale, discarding earlier clicks. An id is preselected
        // only when it is in either section, was found and has a suggested backend: for example, a
        // running framework with no suggestion is listed but left unticked and disabled.
        QSet<QString> preselected;
        for (const DetectedFramework &result : m_detector->results()) {
            if ((agentFrameworkIds.contains(result.id) || directChatFrameworkIds.contains(result.id)) &&
                result.status != DetectedFramework::Status::notFound && isSelectable(result))
                preselected.insert(result.id);
        }
        m_selectedIds = preselected;
        rebuild();
    });
}

// Keeps the detector's order and drops results marked notFound.
QList<DetectedFramework> AgentConfigStep::frameworks(const QSet<QString> &ids) const
{
    QList<DetectedFramework> listed;
    for (const DetectedFramework &result : m_detector->results()) {
        if (ids.contains(result.id) && result.status != DetectedFramework::Status::notFound)
            listed.append(result);
    }
    return listed;
}

void AgentConfigStep::toggle(const QString &frameworkId)
{
    if (m_selectedIds.contains(frameworkId))
        m_selectedIds.remove(frameworkId);
    else
        m_selectedIds.insert(frameworkId);
    // Rebuilding also re-evaluates canContinue(), so unticking the last box disables Continue.
    rebuild();
}

void AgentConfigStep::appendManualBackend(const ManualBackendDraft &draft)
{
    m_manualBackends.append(draft);
    rebuild();
}

void AgentConfigStep::removeManualBackend(const QUuid &id)
{
    // Matches by the draft's UUID, so every entry with that id goes; an unknown id changes nothing
    // but still rebuilds.
    m_manualBackends.removeIf([&](const ManualBackendDraft &draft) { return draft.id == id; });
    rebuild();
}

bool AgentConfigStep::canContinue() const
{
    // A selected framework or a single manual backend is enough; neither one is required on its
    // own.
    return !m_selectedIds.isEmpty() || !m_manualBackends.isEmpty();
}

void AgentConfigStep::submit()
{
    // submit() is public and can be called while the button is disabled, so the rule is checked
    // here too.
    if (!canContinue())
        return;
    if (m_onContinue)
        m_onContinue(buildDrafts());
}

void AgentConfigStep::showAddSheet()
{
    // At most one form at a time. The QPointer clears itself when the sheet deletes itself on
    // close, which lets the form be opened again.
    if (m_addSheet)
        return;
    QPointer<AgentConfigStep> self(this);
    m_addSheet = new AddManualBackendSheet(
        [self](const ManualBackendDraft &draft) {
            // The step may have been destroyed while the form was open; the guarded pointer is
            // then null and the draft is dropped.
            if (!self)
                return;
            self->appendManualBackend(draft);
            // Where the person goes on: the window gives it the focus once the sheet has closed.
            self->m_continueButton->setFocus(Qt::OtherFocusReason);
        },
        this);
    m_addSheet->setAttribute(Qt::WA_DeleteOnClose);
    m_addSheet->setWindowModality(Qt::WindowModal);
    // open() returns at once; the window-modal sheet blocks only the wizard window, and the result
    // comes back through the callback.
    m_addSheet->open();
}

void AgentConfigStep::handleSkip()
{
    // Both lists hold only found frameworks. The ticked selection plays no part here: with nothing
    // found and nothing added the sheet explains the options, and otherwise Skip leaves directly.
    if (frameworks(agentFrameworkIds).isEmpty() && frameworks(directChatFrameworkIds).isEmpty() &&
        m_manualBackends.isEmpty()) {
        showEmptyStateSheet();
        return;
    }
    if (m_onSkip)
        m_onSkip();
}

void AgentConfigStep::showEmptyStateSheet()
{
    // A second click on Skip while the sheet is up does not stack another one.
    if (m_emptySheet)
        return;
    auto *sheet = new QDialog(this);
    ViewStyle::showFocus(sheet);
    m_emptySheet = sheet;
    sheet->setObjectName(QStringLiteral("emptyStateSheet"));
    // Named by its heading, as the wizard's other sheets are, not by the application.
    sheet->setWindowTitle(QStringLiteral("No agent frameworks found"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // The starting size; it is recomputed below, once the contents are in place.
    sheet->setFixedSize(460, 420);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);

    auto *intro = new QVBoxLayout;
    intro->setSpacing(6);
    intro->addWidget(
        WizardUi::boldLabel(QStringLiteral("No agent frameworks found"), WizardUi::TextStyle::title3, sheet));
    auto *explanation =
        WizardUi::label(QStringLiteral("Olvara works with frameworks you already have installed. Here "
                                       "are some free options to get started:"),
                        WizardUi::TextStyle::body, sheet);
    explanation->setWordWrap(true);
    ViewStyle::setTextColour(explanation, ViewStyle::secondary());
    intro->addWidget(explanation);
    layout->addLayout(intro);

    auto *rows = new QVBoxLayout;
    // 8 and the 2 of each link's focus ring make 10 between the suggestions (rather than 12: with this
    // platform's taller lines the sheet then keeps its 460×420), and the ring the 2 between a name and
    // its description.
    rows->setSpacing(8);
    for (const Suggestion &suggestion : suggestions) {
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        auto *icon =
            WizardUi::symbolLabel(QStringLiteral("arrow.down.circle"), 18, ViewStyle::accent(), sheet);
        row->addWidget(icon, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(0);
        // A link drawn as the wizard's others are (accent colour, no underline, the focus ring),
        // reached by Tab and opened with Space.
        auto *link = WizardUi::borderlessButton(suggestion.name, sheet);
        link->setObjectName(QStringLiteral("suggestionLink"));
        link->setAutoDefault(false);
        WizardUi::setStyle(link, WizardUi::TextStyle::headline);
        link->setToolTip(suggestion.url);
        const QUrl url(suggestion.url);
        // The URL is copied into the lambda, and the connection uses the sheet as context, so it
        // goes away with the sheet.
        connect(link, &QPushButton::clicked, sheet, [url] { QDesktopServices::openUrl(url); });
        texts->addWidget(link, 0, Qt::AlignLeft);
        auto *description = WizardUi::label(suggestion.description, WizardUi::TextStyle::caption, sheet);
        description->setWordWrap(true);
        // Under the link's text, not under its ring.
        description->setContentsMargins(4, 0, 0, 0);
        ViewStyle::setTextColour(description, ViewStyle::secondary());
        texts->addWidget(description);
        row->addLayout(texts, 1);
        rows->addLayout(row);
    }
    layout->addLayout(rows);

    auto *after =
        WizardUi::label(QStringLiteral("After installing any of these, reopen the wizard to set them up."),
                        WizardUi::TextStyle::callout, sheet);
    after->setWordWrap(true);
    ViewStyle::setTextColour(after, ViewStyle::secondary());
    // The person has just chosen "Skip for now": the sheet moves on rather than asking it again.
    auto *leave = WizardUi::prominentButton(QStringLiteral("Continue"), sheet);
    leave->setObjectName(QStringLiteral("emptyStateContinueButton"));
    leave->setDefault(true);
    // The line takes the free height, so the button keeps to the bottom; 10 rather than 20 above the
    // button, which is taller than this platform's plain ones, keeps the sheet at 460×420.
    auto *footer = new QVBoxLayout;
    footer->setSpacing(10);
    footer->addWidget(after, 1, Qt::AlignTop);
    footer->addLayout(WizardUi::forwardRow(leave));
    layout->addLayout(footer, 1);
    // Taller only when the texts at this platform's font sizes would not fit, never cut off.
    sheet->setFixedSize(460, qMax(420, layout->totalHeightForWidth(460)));

    // onDismiss: hide the sheet, then leave the step.
    QPointer<AgentConfigStep> self(this);
    // The sheet pointer is captured raw; close() with WA_DeleteOnClose deletes it later, so the
    // sheet is gone from the screen before the wizard moves on.
    connect(leave, &QPushButton::clicked, this, [self, sheet] {
        sheet->close();
        if (self && self->m_onSkip)
            self->m_onSkip();
    });
    sheet->open();
}

QList<BackendConfig> AgentConfigStep::buildDrafts() const
{
    QList<BackendConfig> drafts;
    // Detected frameworks come first, in the detector's order, followed by manual backends in the
    // order they were added; unticked or unselectable results are skipped.
    for (const DetectedFramework &result : m_detector->results()) {
        if (!m_selectedIds.contains(result.id) || !isSelectable(result))
            continue;
        // Dereferencing is sound because isSelectable() has just confirmed the optional holds a
        // value.
        BackendConfig draft = *result.suggestedBackend;
        // The gateway's suggestion has no name of its own: it takes the framework's.
        if (draft.displayName().isEmpty())
            draft.setDisplayName(result.displayName);
        drafts.append(draft);
    }
    for (const ManualBackendDraft &manual : m_manualBackends)
        drafts.append(manual.config);
    return drafts;
}

QString AgentConfigStep::manualDetailText(const ManualBackendDraft &draft)
{
    // Uses the form's own wording, so a manual row reads the same as the form that created it.
    return AddManualBackendSheet::detailText(draft.config);
}

void AgentConfigStep::rebuild()
{
    const bool detecting = m_detector->isDetecting();
    // While detecting, only the busy row shows; afterwards only the list.
    m_detectingRow->setVisible(detecting);
    m_scroll->setVisible(!detecting);
    m_continueButton->setEnabled(canContinue());

    // Rows are replaced on every change; the old ones go once their signals have returned. The
    // control that had the focus gets it back in its new row.
    const QString focusKey = WizardUi::focusKey(m_scroll->widget());
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            // Hidden now, so the old row never shows next to its replacement; deleted later,
            // because this may be running inside that row's own clicked signal.
            widget->deleteLater();
        }
        // This deletes only the layout item; spacer items, such as the stretch added at the end,
        // are freed here as well.
        delete item;
    }
    QWidget *content = m_scroll->widget();
    const QList<DetectedFramework> agents = frameworks(agentFrameworkIds);
    const QList<DetectedFramework> direct = frameworks(directChatFrameworkIds);

    auto addRow = [&](const DetectedFramework &framework) {
        auto *row = new QFrame(content);
        row->setObjectName(QStringLiteral("frameworkRow-") + framework.id);
        // The selector names this row's object, so the tint and rounding apply to the frame and
        // not to the labels and checkbox inside it.
        row->setStyleSheet(
            QStringLiteral("QFrame#%1 { background: rgba(236, 236, 240, 0.5); border-radius: 8px; }")
                .arg(row->objectName()));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(12);
        auto *check = new QCheckBox(row);
        check->setObjectName(QStringLiteral("check-") + framework.id);
        // setChecked() does not emit clicked(), so restoring the state here does not call toggle()
        // again.
        check->setChecked(m_selectedIds.contains(framework.id));
        check->setEnabled(isSelectable(framework));
        // The id is copied because the lambda outlives the local `agents` and `direct` lists that
        // `framework` refers to.
        const QString id = framework.id;
        connect(check, &QCheckBox::clicked, this, [this, id] { toggle(id); });
        layout->addWidget(check);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(WizardUi::boldLabel(framework.displayName, WizardUi::TextStyle::body, row));
        if (framework.notes) {
            auto *notes = WizardUi::label(*framework.notes, WizardUi::TextStyle::caption, row);
            notes->setWordWrap(true);
            ViewStyle::setTextColour(notes, ViewStyle::secondary());
            texts->addWidget(notes);
        }
        layout->addLayout(texts, 1);
        if (framework.status != DetectedFramework::Status::notFound)
            layout->addWidget(statusBadge(framework.status, row));
        m_listLayout->addWidget(row);
    };

    // The empty message is shown only once detection has finished, so it never flashes up while a
    // search is still running.
    if (agents.isEmpty() && direct.isEmpty() && !detecting) {
        auto *empty = new QWidget(content);
        empty->setObjectName(QStringLiteral("emptyList"));
        auto *layout = new QVBoxLayout(empty);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto *first = WizardUi::label(QStringLiteral("No frameworks detected on this computer."),
                                      WizardUi::TextStyle::body, empty);
        ViewStyle::setTextColour(first, ViewStyle::secondary());
        layout->addWidget(first);
        auto *second = WizardUi::label(QStringLiteral("You can add one manually below, or skip this step."),
                                       WizardUi::TextStyle::callout, empty);
        ViewStyle::setTextColour(second, ViewStyle::secondary());
        layout->addWidget(second);
        m_listLayout->addWidget(empty);
    } else {
        if (!agents.isEmpty()) {
            m_listLayout->addWidget(
                sectionHeader(QStringLiteral("Agents"),
                              QStringLiteral("Full capability: tool use, multi-step reasoning"), content));
            for (const DetectedFramework &framework : agents)
                addRow(framework);
        }
        if (!direct.isEmpty()) {
            m_listLayout->addWidget(
                sectionHeader(QStringLiteral("Direct Chat"),
                              QStringLiteral("No agent layer — talk directly to a local model"), content));
            for (const DetectedFramework &framework : direct)
                addRow(framework);
        }
    }

    // The divider and the add block are always appended, so a manual backend can be added whatever
    // the detector found.
    auto *divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    m_listLayout->addWidget(divider);

    auto *addBlock = new QWidget(content);
    addBlock->setObjectName(QStringLiteral("addBlock"));
    auto *add = new QVBoxLayout(addBlock);
    add->setContentsMargins(0, 0, 0, 0);
    add->setSpacing(8);
    add->addWidget(
        WizardUi::label(QStringLiteral("Or add another"), WizardUi::TextStyle::headline, addBlock));
    auto *addButton =
        WizardUi::borderlessButton(QStringLiteral("Add OpenAI-compatible endpoint or MCP server"), addBlock);
    addButton->setObjectName(QStringLiteral("addBackendButton"));
    addButton->setIcon(QIcon(SymbolIcon::drawn(QStringLiteral("plus.circle"), 14, ViewStyle::accent())));
    addButton->setAutoDefault(false);
    connect(addButton, &QPushButton::clicked, this, &AgentConfigStep::showAddSheet);
    add->addWidget(addButton, 0, Qt::AlignLeft);

    // A label row only, with no button or signal behind it.
    auto *remote = new QWidget(addBlock);
    auto *remoteLayout = new QHBoxLayout(remote);
    remoteLayout->setContentsMargins(4, 0, 0, 0);
    remoteLayout->setSpacing(6);
    remoteLayout->addWidget(
        WizardUi::symbolLabel(QStringLiteral("plus.circle"), 14, ViewStyle::secondary(), remote));
    auto *remoteText =
        WizardUi::label(QStringLiteral("Remote MCP server (URL)"), WizardUi::TextStyle::body, remote);
    ViewStyle::setTextColour(remoteText, ViewStyle::secondary());
    remoteLayout->addWidget(remoteText);
    auto *soon = WizardUi::label(QStringLiteral("Coming soon"), WizardUi::TextStyle::caption, remote);
    soon->setStyleSheet(
        QStringLiteral("background: rgba(122, 122, 128, 0.2); border-radius: 4px; padding: 2px 6px; "
                       "color: %1;")
            .arg(ViewStyle::secondary().name()));
    remoteLayout->addWidget(soon);
    remoteLayout->addStretch(1);
    add->addWidget(remote);

    // One row per manual backend, in the order they were added, each with its own remove button.
    for (const ManualBackendDraft &draft : m_manualBackends) {
        auto *row = new QWidget(addBlock);
        row->setObjectName(QStringLiteral("manualRow"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 4, 0, 4);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(WizardUi::label(draft.config.displayName(), WizardUi::TextStyle::body, row));
        auto *detail = WizardUi::label(manualDetailText(draft), WizardUi::TextStyle::caption, row);
        detail->setObjectName(QStringLiteral("manualDetail"));
        ViewStyle::setTextColour(detail, ViewStyle::secondary());
        texts->addWidget(detail);
        layout->addLayout(texts, 1);
        auto *trash = new QPushButton(row);
        trash->setObjectName(QStringLiteral("removeManualButton"));
        trash->setFlat(true);
        trash->setAutoDefault(false);
        trash->setIcon(QIcon(SymbolIcon::drawn(QStringLiteral("trash"), 14, ViewStyle::red())));
        // The transparent 2px border keeps the button's size the same when the focus ring colours
        // it.
        trash->setStyleSheet(
            QStringLiteral("QPushButton { border: 2px solid transparent; border-radius: 4px; "
                           "padding: 2px; } QPushButton:focus { border-color: %1; }")
                .arg(ViewStyle::focusRing().name()));
        // The UUID is copied into the lambda because `draft` belongs to the list that
        // removeManualBackend() changes.
        const QUuid id = draft.id;
        connect(trash, &QPushButton::clicked, this, [this, id] { removeManualBackend(id); });
        layout->addWidget(trash);
        add->addWidget(row);
    }
    m_listLayout->addWidget(addBlock);
    // The trailing stretch keeps all rows packed at the top of a tall list.
    m_listLayout->addStretch(1);
    // Shown and laid out now: rows that appear only on the next turn of the event loop leave a
    // frame of squeezed, overlapping rows, and the list jumps back towards its top.
    if (content->isVisible()) {
        for (int i = 0; i < m_listLayout->count(); ++i) {
            if (QWidget *widget = m_listLayout->itemAt(i)->widget())
                widget->show();
        }
        m_listLayout->activate();
    }

    // Tab follows the screen: the rows' controls, then Skip for now and Continue.
    WizardUi::orderTabs(content, {m_skipButton, m_continueButton}, focusKey);
    // The first list after detection puts the focus in the step.
    if (detecting) {
        m_focusPending = true;
    } else if (m_focusPending) {
        m_focusPending = false;
        FirstFocus::apply(this);
    }
}
