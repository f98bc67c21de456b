/*
 * Shows the mobile-model picker: a header naming the current model with a Rescan button, a list of
 * detected recommendations grouped by category, a connection-test row, a context-size line and a
 * Save footer. Selection, the test and saving run through the ModelPicker, while the
 * ProviderDetectionService supplies the detecting flag and the current mobile model. Detection
 * starts on the first show, and its completion rebuilds the list and applies the picker's default
 * selection. Signals from both objects keep the header, the row marks and the footer in step, and
 * the m_rebuilding flag stops list updates made by the code from being written back into the
 * picker as user selections.
 */
#include "menubar/ModelSelectionView.h"

#include "widgets/SymbolIcon.h"
#include "widgets/ViewStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The values are used as QStackedWidget indexes, so their order must match the order in which the
// three pages are added to m_listArea near the end of the constructor.
enum ListPage { DetectingPage, EmptyPage, ListPage };

// Only model rows carry this role, holding the recommendation id. Category header rows leave it
// null, and every handler below uses that null to skip headers.
constexpr int idRole = Qt::UserRole + 1;

// Maps each cost tier to its badge colour: free is green, paid orange, byok blue. A value outside
// these three falls through to the secondary colour.
QColor costColour(ModelRecommendation::CostTier tier)
{
    switch (tier) {
    case ModelRecommendation::CostTier::free:
        return ViewStyle::green();
    case ModelRecommendation::CostTier::paid:
        return ViewStyle::orange();
    case ModelRecommendation::CostTier::byok:
        return ViewStyle::blue();
    }
    return ViewStyle::secondary();
}

// Symbol and text on a tinted rounded background; an invalid colour keeps the default text colour.
QWidget *tierBadge(const QString &symbol, const QString &text, const QColor &colour, QWidget *parent)
{
    auto *badge = new QFrame(parent);
    badge->setObjectName(QStringLiteral("tierBadge"));
    // The speed badge is passed an invalid colour, so its tint comes from the secondary colour at
    // 10% opacity while its symbol uses the palette's window-text colour.
    const QColor background = colour.isValid() ? colour : ViewStyle::secondary();
    badge->setStyleSheet(QStringLiteral("QFrame#tierBadge { background: %1; border-radius: 4px; }")
                             .arg(ViewStyle::cssColour(background, 0.1)));
    auto *layout = new QHBoxLayout(badge);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setSpacing(4);
    auto *icon = new QLabel(badge);
    icon->setPixmap(SymbolIcon::drawn(
        symbol, 11, colour.isValid() ? colour : badge->palette().color(QPalette::WindowText)));
    layout->addWidget(icon);
    layout->addWidget(ViewStyle::label(text, ViewStyle::TextStyle::Caption2, colour, false, badge));
    return badge;
}

// A sunken horizontal rule that separates the header, the list area and the footer.
QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

// The picker is created before the body runs, with this view as its parent, and it shares the same
// detection service.
ModelSelectionView::ModelSelectionView(ProviderDetectionService *detection, QWidget *parent)
    : QWidget(parent), m_detection(detection),
      m_picker(new ModelPicker(ModelPicker::Role::settingsWindow, detection, this))
{
    setObjectName(QStringLiteral("modelSelectionView"));
    // Takes ownership of the detection service, so it is destroyed with the view. The comment in
    // loadRecommendations relies on this.
    if (m_detection)
        m_detection->setParent(this);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header.
    auto *header = new QVBoxLayout;
    header->setContentsMargins(20, 20, 20, 12);
    header->setSpacing(4);
    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(
        ViewStyle::label(QStringLiteral("Mobile Model"), ViewStyle::TextStyle::Title3, {}, true, this));
    titleRow->addStretch(1);
    m_rescanButton =
        new QPushButton(SymbolIcon::icon(QStringLiteral("arrow.clockwise")), QStringLiteral("Rescan"), this);
    m_rescanButton->setObjectName(QStringLiteral("rescanButton"));
    titleRow->addWidget(m_rescanButton);
    header->addLayout(titleRow);
    m_currentLabel =
        ViewStyle::label(QString(), ViewStyle::TextStyle::Callout, ViewStyle::secondary(), false, this);
    m_currentLabel->setObjectName(QStringLiteral("currentModelLabel"));
    header->addWidget(m_currentLabel);
    root->addLayout(header);
    root->addWidget(divider(this));

    // List area.
    m_listArea = new QStackedWidget(this);
    // Detecting page: a centred busy bar with a caption, shown while the service reports that it
    // is detecting.
    auto *detecting = new QWidget(m_listArea);
    auto *detectingLayout = new QVBoxLayout(detecting);
    detectingLayout->addStretch(1);
    auto *spinner = new QProgressBar(detecting);
    // A 0..0 range turns QProgressBar into an indeterminate busy indicator rather than a
    // percentage bar.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(200);
    detectingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    detectingLayout->addWidget(new QLabel(QStringLiteral("Detecting providers..."), detecting), 0,
                               Qt::AlignHCenter);
    detectingLayout->addStretch(1);

    // Empty page: shown when detection is not running and the picker holds no recommendations.
    auto *empty = new QWidget(m_listArea);
    auto *emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(8);
    emptyLayout->addStretch(1);
    auto *warning = new QLabel(empty);
    warning->setPixmap(
        SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle"), 28, ViewStyle::secondary()));
    emptyLayout->addWidget(warning, 0, Qt::AlignHCenter);
    emptyLayout->addWidget(ViewStyle::label(QStringLiteral("No models found"), ViewStyle::TextStyle::Headline,
                                            ViewStyle::secondary(), false, empty),
                           0, Qt::AlignHCenter);
    auto *hint =
        ViewStyle::label(QStringLiteral("Check that Ollama is running or cloud providers are configured."),
                         ViewStyle::TextStyle::Caption, ViewStyle::secondary(), false, empty);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setWordWrap(true);
    emptyLayout->addWidget(hint);
    emptyLayout->addStretch(1);

    // List page: the model list, with the test row and the context row below it.
    // updateSelectionMarks hides both rows when nothing is selected.
    auto *listPage = new QWidget(m_listArea);
    auto *listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(12, 8, 12, 8);
    listLayout->setSpacing(6);
    m_list = new QListWidget(listPage);
    m_list->setObjectName(QStringLiteral("modelList"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A light highlight, so the badges and the selection mark stay readable on the chosen row.
    m_list->setStyleSheet(QStringLiteral("QListWidget::item:selected { background: %1; }")
                              .arg(ViewStyle::cssColour(ViewStyle::accent(), 0.12)));
    listLayout->addWidget(m_list, 1);

    m_testRow = new QWidget(listPage);
    m_testRow->setObjectName(QStringLiteral("testRow"));
    auto *testLayout = new QHBoxLayout(m_testRow);
    testLayout->setContentsMargins(0, 0, 0, 0);
    testLayout->addWidget(ViewStyle::label(QStringLiteral("Connection"), ViewStyle::TextStyle::Caption,
                                           ViewStyle::secondary(), true, m_testRow));
    m_testButton = new QPushButton(QStringLiteral("Test Connection"), m_testRow);
    m_testButton->setObjectName(QStringLiteral("testButton"));
    testLayout->addWidget(m_testButton);
    testLayout->addStretch(1);
    m_testIcon = new QLabel(m_testRow);
    m_testIcon->setObjectName(QStringLiteral("testResultIcon"));
    testLayout->addWidget(m_testIcon);
    m_testLabel = ViewStyle::label(QString(), ViewStyle::TextStyle::Callout, {}, false, m_testRow);
    m_testLabel->setObjectName(QStringLiteral("testResultLabel"));
    testLayout->addWidget(m_testLabel);
    listLayout->addWidget(m_testRow);

    m_contextRow = new QWidget(listPage);
    auto *contextLayout = new QHBoxLayout(m_contextRow);
    contextLayout->setContentsMargins(0, 0, 0, 0);
    auto *contextIcon = new QLabel(m_contextRow);
    contextIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("text.alignleft"), 14, ViewStyle::secondary()));
    contextLayout->addWidget(contextIcon);
    m_contextLabel = ViewStyle::label(QString(), ViewStyle::TextStyle::Callout, ViewStyle::secondary(), false,
                                      m_contextRow);
    m_contextLabel->setObjectName(QStringLiteral("contextLabel"));
    contextLayout->addWidget(m_contextLabel);
    contextLayout->addStretch(1);
    listLayout->addWidget(m_contextRow);

    // Adds the pages in the order DetectingPage, EmptyPage, ListPage, so their indexes match the
    // enum.
    m_listArea->addWidget(detecting);
    m_listArea->addWidget(empty);
    m_listArea->addWidget(listPage);
    root->addWidget(m_listArea, 1);
    root->addWidget(divider(this));

    // Footer.
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(20, 12, 20, 12);
    // Hidden until a save succeeds. It then stays visible until the view is dismissed.
    m_savedBox = new QWidget(this);
    m_savedBox->setObjectName(QStringLiteral("savedBox"));
    auto *savedLayout = new QHBoxLayout(m_savedBox);
    savedLayout->setContentsMargins(0, 0, 0, 0);
    auto *savedIcon = new QLabel(m_savedBox);
    savedIcon->setPixmap(SymbolIcon::drawn(QStringLiteral("checkmark.circle.fill"), 14, ViewStyle::green()));
    savedLayout->addWidget(savedIcon);
    auto *savedLabel = ViewStyle::label(QStringLiteral("Saved!"), ViewStyle::TextStyle::Callout,
                                        ViewStyle::green(), false, m_savedBox);
    savedLabel->setObjectName(QStringLiteral("savedLabel"));
    savedLayout->addWidget(savedLabel);
    m_savedBox->setVisible(false);
    footer->addWidget(m_savedBox);
    footer->addStretch(1);
    m_saveButton = new QPushButton(QStringLiteral("Save"), this);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setDefault(true);
    footer->addWidget(m_saveButton);
    root->addLayout(footer);

    connect(m_rescanButton, &QPushButton::clicked, this, &ModelSelectionView::rescan);
    connect(m_testButton, &QPushButton::clicked, this, &ModelSelectionView::startTest);
    connect(m_saveButton, &QPushButton::clicked, this, &ModelSelectionView::saveSelection);
    connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        // Moving through the list (keys) selects without clearing the test result.
        if (m_rebuilding || !item || item->data(idRole).isNull())
            return;
        m_picker->setSelectedModelId(item->data(idRole).toString());
    });
    // A click goes through selectModel, unlike the keyboard path above, which only sets the
    // selected id on the picker. Clicks on header rows are ignored.
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const QString id = item->data(idRole).toString();
        if (item->data(idRole).isNull())
            return;
        if (const auto recommendation = findRecommendation(m_picker->recommendations(), id))
            selectModel(*recommendation);
    });

    if (m_detection) {
        // A change in the detecting flag can switch the visible page and the Rescan state. The
        // marks are then refreshed against the picker's selection.
        connect(m_detection, &ProviderDetectionService::isDetectingChanged, this, [this] {
            updateHeader();
            updateSelectionMarks();
        });
        // The list is rebuilt rather than only re-marked, because the Current badge is created
        // inside each row at build time.
        connect(m_detection, &ProviderDetectionService::currentMobileModelChanged, this, [this] {
            updateHeader();
            rebuildList();
        });
    }
    // The picker reports selection changes, including ones this view caused. The marks, the test
    // and context rows and the footer are all derived here from the picker's state.
    connect(m_picker, &ModelPicker::selectionChanged, this, &ModelSelectionView::updateSelectionMarks);
    connect(m_picker, &ModelPicker::testResultChanged, this, &ModelSelectionView::showTestResult);
    // Fills the header and the list from whatever the picker already holds, before any detection
    // has run.
    updateHeader();
    rebuildList();
}

ModelSelectionView::~ModelSelectionView() = default;

void ModelSelectionView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Detection runs only on the first show. Later shows keep the existing list, and only Rescan
    // starts detection again.
    if (!m_loadStarted) {
        m_loadStarted = true;
        loadRecommendations();
    }
}

void ModelSelectionView::loadRecommendations()
{
    // Without a detection service, nothing is loaded and the list keeps whatever the picker
    // already had.
    if (!m_detection)
        return;
    // The service is this view's child: its completion never outlives the view.
    m_detection->detectAll([this] {
        refreshRecommendations();
        applyDefaultSelection();
        Q_EMIT recommendationsLoaded();
    });
    // Runs after detection has been started so that, if the service now reports detecting, Rescan
    // is disabled and the detecting page is shown.
    updateHeader();
}

void ModelSelectionView::refreshRecommendations()
{
    // The picker refreshes its list first, and the widget rows are then rebuilt from that new
    // list.
    m_picker->refreshRecommendations();
    rebuildList();
}

void ModelSelectionView::applyDefaultSelection()
{
    // Runs after the list rebuild in the detection callback, so the marks it updates belong to the
    // new rows.
    m_picker->applyDefaultSelection();
    updateSelectionMarks();
}

void ModelSelectionView::rescan()
{
    // Ignored while a detection is already running, so runs never overlap. The button is also
    // disabled in that state.
    if (!m_detection || m_detection->isDetecting())
        return;
    loadRecommendations();
}

void ModelSelectionView::selectModel(const ModelRecommendation &recommendation)
{
    // Only the id is passed on. The picker's selectionChanged signal then updates the marks.
    m_picker->selectModel(recommendation.id);
}

void ModelSelectionView::startTest()
{
    m_picker->startTest();
}

void ModelSelectionView::showTestResult()
{
    // Maps the picker's test state onto the row. No result clears it, testing shows grey text,
    // success shows the latency, and any other kind is shown as a failure with its message.
    const std::optional<TestResult> result = m_picker->testResult();
    m_testIcon->clear();
    m_testLabel->setToolTip(QString());
    if (!result) {
        m_testLabel->clear();
    } else if (result->kind == TestResult::testing) {
        m_testLabel->setText(QStringLiteral("Testing…"));
        ViewStyle::setTextColour(m_testLabel, ViewStyle::secondary());
    } else if (result->kind == TestResult::success) {
        m_testIcon->setPixmap(
            SymbolIcon::drawn(QStringLiteral("checkmark.circle.fill"), 14, ViewStyle::green()));
        // For example, a latency of 143 is shown as "143ms" in green beside a check mark.
        m_testLabel->setText(QStringLiteral("%1ms").arg(result->latencyMs));
        ViewStyle::setTextColour(m_testLabel, ViewStyle::green());
    } else {
        // One line: a long transport error is cut, and shown whole as the tooltip.
        m_testIcon->setPixmap(SymbolIcon::drawn(QStringLiteral("xmark.circle.fill"), 14, ViewStyle::red()));
        // Elided to 280 pixels using the label's own font metrics.
        m_testLabel->setText(m_testLabel->fontMetrics().elidedText(result->message, Qt::ElideRight, 280));
        m_testLabel->setToolTip(ViewStyle::plainToolTip(result->message));
        ViewStyle::setTextColour(m_testLabel, ViewStyle::red());
    }
    // The button is disabled only while a test is running, so a finished test can be run again.
    m_testButton->setEnabled(!(result && result->kind == TestResult::testing));
    // testFinished fires once a result settles, as success or failure, and never for the
    // intermediate testing state.
    if (result && result->kind != TestResult::testing)
        Q_EMIT testFinished();
}

void ModelSelectionView::saveSelection()
{
    // If the picker reports that the save failed, nothing on screen changes and no dismissal is
    // scheduled.
    if (!m_picker->saveSelection())
        return;
    m_saved = true;
    m_savedBox->setVisible(true);
    updateFooter();
    // After dismissDelay milliseconds, dismiss runs. The timer is bound to this view, so it does
    // not fire after the view is destroyed.
    QTimer::singleShot(dismissDelay, this, &ModelSelectionView::dismiss);
}

void ModelSelectionView::dismiss()
{
    Q_EMIT dismissRequested();
    // An embedded view only emits the request and leaves closing to its host. A top-level view
    // also closes itself.
    if (isWindow())
        close();
}

void ModelSelectionView::updateHeader()
{
    // With no service or no configured model, the header shows the "No mobile model configured"
    // text.
    const std::optional<QString> current = m_detection ? m_detection->currentMobileModel() : std::nullopt;
    m_currentLabel->setText(current ? QStringLiteral("Currently using: ") + *current
                                    : QStringLiteral("No mobile model configured"));
    const bool detecting = m_detection && m_detection->isDetecting();
    m_rescanButton->setEnabled(!detecting);
    // The detecting page takes priority. Otherwise, an empty recommendation list chooses the empty
    // page and any entries choose the list page.
    if (detecting)
        m_listArea->setCurrentIndex(DetectingPage);
    else
        m_listArea->setCurrentIndex(m_picker->recommendations().isEmpty() ? EmptyPage : ListPage);
}

void ModelSelectionView::rebuildList()
{
    // Clearing the list and adding items can emit currentItemChanged. The flag makes that handler
    // ignore these programmatic changes.
    m_rebuilding = true;
    m_list->clear();
    const std::optional<QString> current = m_detection ? m_detection->currentMobileModel() : std::nullopt;
    // Categories appear in the order allCategories gives, and a category with no matching
    // recommendations gets no header row.
    for (ModelRecommendation::Category category : ModelRecommendation::allCategories()) {
        QList<ModelRecommendation> entries;
        for (const ModelRecommendation &recommendation : m_picker->recommendations()) {
            if (recommendation.category == category)
                entries.append(recommendation);
        }
        if (entries.isEmpty())
            continue;
        // Header row: it shows the category's raw value, has no item flags so it cannot be
        // selected or clicked into focus, and carries no id.
        auto *section = new QListWidgetItem(ModelRecommendation::rawValue(category), m_list);
        section->setFlags(Qt::NoItemFlags);
        QFont sectionFont = ViewStyle::font(ViewStyle::TextStyle::Caption, true);
        section->setFont(sectionFont);
        section->setForeground(ViewStyle::secondary());

        for (const ModelRecommendation &entry : std::as_const(entries)) {
            auto *item = new QListWidgetItem(m_list);
            // The item stores the id for the handlers, while the visible content is the row widget
            // that is attached at the end of the loop.
            item->setData(idRole, entry.id);
            auto *row = new QWidget(m_list);
            row->setObjectName(QStringLiteral("modelRow:") + entry.id);
            auto *layout = new QHBoxLayout(row);
            layout->setContentsMargins(6, 4, 6, 4);
            auto *mark = new QLabel(row);
            mark->setObjectName(QStringLiteral("selectionMark"));
            mark->setFixedSize(16, 16);
            layout->addWidget(mark);

            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto *nameRow = new QHBoxLayout;
            nameRow->setSpacing(6);
            auto *name = new QLabel(entry.displayName, row);
            name->setObjectName(QStringLiteral("nameLabel"));
            name->setTextFormat(Qt::PlainText);
            QFont medium = name->font();
            medium.setWeight(QFont::Medium);
            name->setFont(medium);
            nameRow->addWidget(name);
            if (entry.isRecommended) {
                auto *badge = ViewStyle::badge(QStringLiteral("Recommended"), ViewStyle::accent(), 0.15, row);
                badge->setObjectName(QStringLiteral("recommendedBadge"));
                nameRow->addWidget(badge);
            }
            // The Current badge marks the entry whose id equals the service's current mobile
            // model, as read once at the start of the rebuild.
            if (current && entry.id == *current) {
                auto *badge = ViewStyle::badge(QStringLiteral("Current"), ViewStyle::green(), 0.15, row);
                badge->setObjectName(QStringLiteral("currentBadge"));
                nameRow->addWidget(badge);
            }
            nameRow->addStretch(1);
            texts->addLayout(nameRow);
            auto *description = ViewStyle::label(entry.description, ViewStyle::TextStyle::Caption,
                                                 ViewStyle::secondary(), false, row);
            description->setTextFormat(Qt::PlainText);
            texts->addWidget(description);
            layout->addLayout(texts, 1);

            // Speed badge with no colour, followed by a cost badge coloured by costColour.
            layout->addWidget(tierBadge(SymbolIcon::forSpeedTier(entry.speedTier),
                                        ModelRecommendation::rawValue(entry.speedTier), QColor(), row));
            layout->addWidget(tierBadge(SymbolIcon::forCostTier(entry.costTier),
                                        ModelRecommendation::rawValue(entry.costTier),
                                        costColour(entry.costTier), row));
            // The item takes the row widget's preferred size, so rows of different heights are not
            // clipped.
            item->setSizeHint(row->sizeHint());
            m_list->setItemWidget(item, row);
        }
    }
    // The flag is cleared before updateSelectionMarks, which sets and clears it again around its
    // own setCurrentItem call.
    m_rebuilding = false;
    updateHeader();
    updateSelectionMarks();
}

void ModelSelectionView::updateSelectionMarks()
{
    // Setting the current item below emits currentItemChanged, and the flag stops that from being
    // sent back to the picker as a new selection.
    m_rebuilding = true;
    QListWidgetItem *selectedItem = nullptr;
    // Each model row gets a filled ring if its id equals the picker's selected id and a plain
    // circle otherwise. Header rows are skipped.
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem *item = m_list->item(i);
        if (item->data(idRole).isNull())
            continue;
        const std::optional<QString> selectedId = m_picker->selectedModelId();
        const bool selected = selectedId && item->data(idRole).toString() == *selectedId;
        if (selected)
            selectedItem = item;
        if (QWidget *row = m_list->itemWidget(item)) {
            if (auto *mark = row->findChild<QLabel *>(QStringLiteral("selectionMark"))) {
                mark->setPixmap(
                    selected ? SymbolIcon::drawn(QStringLiteral("largecircle.fill.circle"), 16,
                                                 ViewStyle::accent())
                             : SymbolIcon::drawn(QStringLiteral("circle"), 16, ViewStyle::secondary()));
            }
        }
    }
    // If no row matches the selection, for example because the selected id was not among the
    // detected recommendations, the list shows no highlight.
    if (selectedItem)
        m_list->setCurrentItem(selectedItem);
    else
        m_list->clearSelection();
    m_rebuilding = false;

    // The test row and the context row are shown only when selectedRecommendation returns a value,
    // and they are hidden otherwise.
    const std::optional<ModelRecommendation> selected = selectedRecommendation();
    m_testRow->setVisible(selected.has_value());
    m_contextRow->setVisible(selected.has_value());
    // Integer division by 1000: a context window of 131072 is shown as "131K context".
    if (selected)
        m_contextLabel->setText(
            QStringLiteral("Mobile-optimized: %1K context").arg(selected->contextWindow / 1000));
    updateFooter();
}

void ModelSelectionView::updateFooter()
{
    const std::optional<QString> current = m_detection ? m_detection->currentMobileModel() : std::nullopt;
    const std::optional<QString> selectedId = m_picker->selectedModelId();
    // Save is enabled only when a model is selected and it differs from the current one. A
    // selection with no current model enables it, and reselecting the current model disables it.
    m_saveButton->setEnabled(selectedId.has_value() && selectedId != current);
}
