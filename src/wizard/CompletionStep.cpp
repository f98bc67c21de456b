/*
 * Builds the final wizard page: a header, a box of three status rows each ending in a mark label,
 * two notes and a Done button. On construction it reloads the gateway configuration into the
 * bridge manager and starts the bridge if it is stopped or waiting for a token, then paints the
 * marks. The manager's connection-state and reachability signals repaint all three marks. The
 * pairing mark has no signal of its own and only changes when one of those repaints runs. The
 * manager is held through a QPointer, so a manager that is gone reads as not ok.
 */
#include "wizard/CompletionStep.h"

#include "bridge/AccountSession.h"
#include "bridge/BridgeManager.h"
#include "widgets/SymbolIcon.h"
#include "widgets/ViewStyle.h"
#include "wizard/WizardUi.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CompletionStep::CompletionStep(BridgeManager *bridgeManager, AccountSession &session,
                               std::function<void()> onComplete, QWidget *parent)
    : QWidget(parent), m_bridgeManager(bridgeManager), m_session(session), m_onComplete(std::move(onComplete))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    layout->addStretch(1);
    layout->addWidget(
        WizardUi::symbolLabel(QStringLiteral("checkmark.circle.fill"), 56, ViewStyle::green(), this), 0,
        Qt::AlignHCenter);
    layout->addWidget(
        WizardUi::boldLabel(QStringLiteral("Olvara Bridge is Ready!"), WizardUi::TextStyle::title2, this), 0,
        Qt::AlignHCenter);

    auto *box = new QWidget(this);
    box->setObjectName(QStringLiteral("statusBox"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(
        QStringLiteral("QWidget#statusBox { background: rgba(128, 128, 128, 0.05); border-radius: 8px; }"));
    auto *rows = new QVBoxLayout(box);
    rows->setContentsMargins(12, 12, 12, 12);
    rows->setSpacing(12);
    rows->addWidget(statusRow(QStringLiteral("antenna.radiowaves.left.and.right"),
                              QStringLiteral("Relay connection"), &m_relayMark));
    rows->addWidget(
        statusRow(QStringLiteral("server.rack"), QStringLiteral("OpenClaw reachable"), &m_openClawMark));
    rows->addWidget(statusRow(QStringLiteral("key.fill"), QStringLiteral("Bridge paired"), &m_pairedMark));
    layout->addWidget(box);

    layout->addWidget(
        WizardUi::paragraph(QStringLiteral("You can access Olvara Bridge anytime from your system tray."), 0,
                            WizardUi::TextStyle::body, this));
    auto *memory =
        WizardUi::paragraph(QStringLiteral("Memory Sync is disabled by default. Enable it in Bridge settings "
                                           "to periodically sync conversation context to your Olvara "
                                           "companions using your OpenClaw API key."),
                            0, WizardUi::TextStyle::caption, this);
    memory->setContentsMargins(12, 0, 12, 0);
    layout->addWidget(memory);
    layout->addStretch(1);

    auto *done = WizardUi::prominentButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("doneButton"));
    done->setDefault(true);
    // Done only hands control back through the callback; it does not touch the bridge.
    connect(done, &QPushButton::clicked, this, [this] {
        if (m_onComplete)
            m_onComplete();
    });
    layout->addLayout(WizardUi::forwardRow(done));

    // With no manager, nothing is connected, and the relay and gateway rows stay on the orange
    // mark.
    if (m_bridgeManager) {
        connect(m_bridgeManager, &BridgeManager::connectionStateChanged, this, &CompletionStep::refresh);
        connect(m_bridgeManager, &BridgeManager::openClawReachableChanged, this, &CompletionStep::refresh);
    }
    // The start attempt comes before the first refresh, so the initial marks are read after it.
    ensureBridgeRunning();
    refresh();
}

// Stores the new mark label through mark so refresh can update it later. The constructor creates
// all three rows before calling refresh, which dereferences those pointers. The row owns the
// label.
QWidget *CompletionStep::statusRow(const QString &icon, const QString &title, QLabel **mark)
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto *iconLabel = WizardUi::symbolLabel(icon, 16, ViewStyle::secondary(), row);
    // A fixed width keeps the titles of all rows aligned whatever the symbol's drawn width.
    iconLabel->setFixedWidth(20);
    layout->addWidget(iconLabel);
    layout->addWidget(WizardUi::label(title, WizardUi::TextStyle::body, row));
    layout->addStretch(1);
    *mark = new QLabel(row);
    layout->addWidget(*mark);
    return row;
}

void CompletionStep::ensureBridgeRunning()
{
    if (!m_bridgeManager)
        return;
    // The configuration is reloaded first so a start below uses the current gateway settings.
    m_bridgeManager->loadOpenClawConfiguration();
    const BridgeConnectionState state = m_bridgeManager->connectionState();
    // Only two states trigger a start: plain disconnected, or the error whose message equals this
    // text exactly. Other errors, and connecting or connected states, leave the running bridge
    // alone.
    if (state == BridgeConnectionState::disconnected() ||
        state == BridgeConnectionState::error(QStringLiteral("No bridge token")))
        m_bridgeManager->start();
}

bool CompletionStep::relayOk() const
{
    // A null or destroyed manager yields false instead of a dereference.
    return m_bridgeManager && m_bridgeManager->connectionState().isConnected();
}

bool CompletionStep::openClawOk() const
{
    return m_bridgeManager && m_bridgeManager->openClawReachable();
}

bool CompletionStep::pairedOk() const
{
    return m_session.isPaired();
}

void CompletionStep::refresh()
{
    auto setMark = [](QLabel *mark, bool ok) {
        mark->setPixmap(
            ok ? SymbolIcon::drawn(QStringLiteral("checkmark.circle.fill"), 16, ViewStyle::green())
               : SymbolIcon::drawn(QStringLiteral("xmark.circle"), 16, ViewStyle::orange()));
        // The state is also kept as a dynamic property, so it can be read from the label without
        // inspecting the pixmap.
        mark->setProperty("ok", ok);
    };
    setMark(m_relayMark, relayOk());
    setMark(m_openClawMark, openClawOk());
    setMark(m_pairedMark, pairedOk());
}
