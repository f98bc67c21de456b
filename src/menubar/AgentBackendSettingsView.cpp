/*
 * Lists each registered backend as a BackendRow under a header with a "+" button. The list is
 * rebuilt whole from BackendRegistry::shared() at construction and on every backendsChanged, and
 * the empty-state label shows only while no backend is registered. "+" opens at most one
 * AddManualBackendSheet. Its submission is put off to the event loop and then handed to
 * addBackend, which passes the draft's configuration to BackendConfigStore.
 */
#include "menubar/AgentBackendSettingsView.h"

#include "backends/BackendConfigStore.h"
#include "core/BackendRegistry.h"
#include "menubar/BackendRow.h"
#include "widgets/AddManualBackendSheet.h"
#include "widgets/SymbolIcon.h"
#include "widgets/ViewStyle.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

AgentBackendSettingsView::AgentBackendSettingsView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("agentBackendSettingsView"));
    setMinimumSize(400, 200);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(16);

    auto *header = new QHBoxLayout;
    header->addWidget(
        ViewStyle::label(QStringLiteral("Agent Backends"), ViewStyle::TextStyle::Headline, {}, false, this));
    header->addStretch(1);
    auto *plus = new QPushButton(this);
    plus->setObjectName(QStringLiteral("addButton"));
    plus->setIcon(SymbolIcon::icon(QStringLiteral("plus")));
    plus->setToolTip(QStringLiteral("Add agent backend"));
    header->addWidget(plus);
    layout->addLayout(header);
    connect(plus, &QPushButton::clicked, this, &AgentBackendSettingsView::showAddSheet);

    m_emptyLabel = ViewStyle::label(QStringLiteral("No agent backends configured. Click + to add one."),
                                    ViewStyle::TextStyle::Body, ViewStyle::secondary(), false, this);
    m_emptyLabel->setObjectName(QStringLiteral("emptyLabel"));
    layout->addWidget(m_emptyLabel);

    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setSpacing(0);
    layout->addLayout(m_rowsLayout);
    layout->addStretch(1);

    connect(&BackendRegistry::shared(), &BackendRegistry::backendsChanged, this,
            &AgentBackendSettingsView::rebuildRows);
    rebuildRows();
}

QList<BackendRow *> AgentBackendSettingsView::rows() const
{
    QList<BackendRow *> result;
    // Only items whose widget is a BackendRow are collected; an item without a widget gives null
    // from qobject_cast and is skipped.
    for (int i = 0; i < m_rowsLayout->count(); ++i) {
        if (auto *row = qobject_cast<BackendRow *>(m_rowsLayout->itemAt(i)->widget()))
            result.append(row);
    }
    return result;
}

void AgentBackendSettingsView::rebuildRows()
{
    // A row's state starts afresh with each build, from its backend's current state.
    const QList<BackendRow *> old = rows();
    for (BackendRow *row : old) {
        // Each old row leaves the layout and is hidden at once, so it never shows beside the new
        // rows. It is deleted only after control returns to the event loop, so a rebuild reached
        // from inside a row's own slot does not delete that row mid-call.
        m_rowsLayout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    const QList<AgentBackendPtr> backends = BackendRegistry::shared().backends();
    m_emptyLabel->setVisible(backends.isEmpty());
    for (const AgentBackendPtr &backend : backends)
        m_rowsLayout->addWidget(new BackendRow(backend, this));
}

void AgentBackendSettingsView::showAddSheet()
{
    // m_addSheet is a QPointer and the sheet deletes itself on close, so the pointer turns null
    // once the sheet is gone and "+" works again.
    if (m_addSheet)
        return;
    // The sheet's callback can run after this view is deleted. The zero-delay timer runs on the
    // application object and holds only a guarded pointer, so addBackend runs after the sheet's
    // submit handling returns, and only while the view still exists.
    QPointer<AgentBackendSettingsView> self(this);
    m_addSheet = new AddManualBackendSheet(
        [self](const ManualBackendDraft &draft) {
            QTimer::singleShot(0, QCoreApplication::instance(), [self, draft] {
                if (self)
                    self->addBackend(draft);
            });
        },
        this);
    m_addSheet->setAttribute(Qt::WA_DeleteOnClose);
    m_addSheet->open();
}

void AgentBackendSettingsView::addBackend(const ManualBackendDraft &draft)
{
    BackendConfigStore::shared().addOrReplace({draft.config});
}
