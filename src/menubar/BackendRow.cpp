/*
 * Shows one backend as a row: a status dot coloured by statusColour, the display name and id, and
 * an error caption that shows only in the Error state. setState restyles the dot and the caption.
 * It runs once at construction with the disconnected default, then on each state the backend's
 * statePublisher delivers, if the backend has a publisher. "Test" starts a connection whose
 * callback ignores the result, and the trash button unregisters the backend by id from the shared
 * registry.
 */
#include "menubar/BackendRow.h"

#include "core/BackendRegistry.h"
#include "widgets/SymbolIcon.h"
#include "widgets/ViewStyle.h"
#include "widgets/WrapText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

QColor BackendRow::statusColour(const BackendConnectionState &state)
{
    switch (state.kind) {
    case BackendConnectionState::Disconnected:
        return ViewStyle::gray();
    case BackendConnectionState::Connecting:
        return ViewStyle::yellow();
    case BackendConnectionState::Connected:
        return ViewStyle::green();
    case BackendConnectionState::Error:
        return ViewStyle::red();
    }
    // Reached only for a kind outside the four cases; such a state shows gray, like disconnected.
    return ViewStyle::gray();
}

BackendRow::BackendRow(const AgentBackendPtr &backend, QWidget *parent) : QWidget(parent), m_backend(backend)
{
    // The backend id in the object name makes each row findable by its backend.
    setObjectName(QStringLiteral("backendRow:") + backend->backendId());
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);

    m_dot = new QLabel(this);
    m_dot->setObjectName(QStringLiteral("statusDot"));
    m_dot->setFixedSize(8, 8);
    row->addWidget(m_dot, 0, Qt::AlignVCenter);

    auto *names = new QVBoxLayout;
    names->setSpacing(0);
    auto *name = new QLabel(backend->displayName(), this);
    // Plain text, so a display name holding markup shows as typed.
    name->setTextFormat(Qt::PlainText);
    name->setObjectName(QStringLiteral("displayNameLabel"));
    names->addWidget(name);
    auto *id = ViewStyle::label(backend->backendId(), ViewStyle::TextStyle::Caption, ViewStyle::secondary(),
                                false, this);
    id->setObjectName(QStringLiteral("backendIdLabel"));
    names->addWidget(id);
    m_error = ViewStyle::label(QString(), ViewStyle::TextStyle::Caption, ViewStyle::red(), false, this);
    m_error->setObjectName(QStringLiteral("errorLabel"));
    m_error->setWordWrap(true);
    names->addWidget(m_error);
    row->addLayout(names);
    row->addStretch(1);

    auto *test = new QPushButton(QStringLiteral("Test"), this);
    test->setObjectName(QStringLiteral("testButton"));
    row->addWidget(test);
    auto *trash = new QPushButton(this);
    trash->setObjectName(QStringLiteral("removeButton"));
    trash->setIcon(SymbolIcon::icon(QStringLiteral("trash"), ViewStyle::red()));
    trash->setToolTip(QStringLiteral("Remove"));
    row->addWidget(trash);

    connect(test, &QPushButton::clicked, this, &BackendRow::testConnection);
    connect(trash, &QPushButton::clicked, this, &BackendRow::remove);

    // Styles the dot and hides the error caption before any state is published; a backend with no
    // publisher keeps this gray dot.
    setState(m_state);
    if (BackendStatePublisher *publisher = backend->statePublisher())
        publisher->subscribe(this, [this](const BackendConnectionState &state) { setState(state); });
}

void BackendRow::setState(const BackendConnectionState &state)
{
    m_state = state;
    // A radius of 4 px on the fixed 8×8 label draws the dot as a circle.
    m_dot->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 4px; }")
                             .arg(ViewStyle::cssColour(statusColour(state))));
    const bool failed = state.kind == BackendConnectionState::Error;
    // An address in the message stays whole after its scheme when the line wraps.
    m_error->setText(failed ? WrapText::keepSchemesAttached(state.message) : QString());
    m_error->setVisible(failed);
}

void BackendRow::testConnection()
{
    // What the person sees is the state the backend publishes while it connects.
    const AgentBackendPtr backend = m_backend;
    backend->connect([backend](Result<void>) {});
}

void BackendRow::remove()
{
    BackendRegistry::shared().unregister(m_backend->backendId());
}
