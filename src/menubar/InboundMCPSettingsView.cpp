/*
 * Builds the inbound MCP window: an enable checkbox, and below it a details panel that shows only
 * while the box is checked. The panel holds the endpoint address, a shortened key with a Rotate
 * button, and the silence and personality-hint switches. The enable switch and Rotate act on the
 * InboundSwitch and then re-read its stored key. keyChanged, whenKeyAnswered and every showEvent
 * also trigger that read, so the preview follows the keyring without the window waiting. Silence
 * writes straight to Settings. The hint switch writes to Settings and follows
 * AgentPersonalityStore back through allowHintsChanged.
 */
#include "menubar/InboundMCPSettingsView.h"

#include "bridge/InboundSwitch.h"
#include "inbound/AgentPersonalityStore.h"
#include "platform/Settings.h"
#include "widgets/ViewStyle.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

QString InboundMCPSettingsView::preview(const QString &key)
{
    // For "0123456789ABCDEFGHIJ" this gives "0123456789...GHIJ". A key shorter than 14 characters
    // repeats characters in both parts, for example "abc" gives "abc...abc".
    return key.left(10) + QStringLiteral("...") + key.right(4);
}

InboundMCPSettingsView::InboundMCPSettingsView(InboundSwitch &inboundSwitch, QWidget *parent)
    : QWidget(parent), m_switch(inboundSwitch)
{
    setObjectName(QStringLiteral("inboundMCPSettingsView"));
    Settings &settings = Settings::shared();
    // A fixed-width system font for the address and the key preview, so similar characters stay
    // easy to tell apart.
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);

    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->addWidget(
        ViewStyle::label(QStringLiteral("Let agents reach you"), ViewStyle::TextStyle::Headline));

    m_enabled = new QCheckBox(QStringLiteral("Accept connections from external agents"), this);
    m_enabled->setObjectName(QStringLiteral("enabledSwitch"));
    m_enabled->setChecked(m_switch.isEnabled());
    layout->addWidget(m_enabled);

    m_details = new QWidget(this);
    m_details->setObjectName(QStringLiteral("details"));
    auto *details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(16);

    auto *box = new QGroupBox(m_details);
    auto *rows = new QVBoxLayout(box);
    rows->setContentsMargins(8, 8, 8, 8);
    rows->setSpacing(6);
    auto *endpointRow = new QHBoxLayout;
    endpointRow->addWidget(ViewStyle::label(QStringLiteral("Endpoint"), ViewStyle::TextStyle::Body,
                                            ViewStyle::secondary(), false, box));
    auto *address = new QLabel(endpointAddress, box);
    address->setObjectName(QStringLiteral("endpointLabel"));
    address->setFont(mono);
    // Selectable, so the address can be copied into an agent's configuration.
    address->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    endpointRow->addWidget(address);
    endpointRow->addStretch(1);
    rows->addLayout(endpointRow);
    auto *keyRow = new QHBoxLayout;
    keyRow->addWidget(ViewStyle::label(QStringLiteral("API key"), ViewStyle::TextStyle::Body,
                                       ViewStyle::secondary(), false, box));
    // "--" until refreshKeyPreview first finds a stored key.
    m_keyLabel = new QLabel(QStringLiteral("--"), box);
    m_keyLabel->setObjectName(QStringLiteral("keyPreviewLabel"));
    m_keyLabel->setFont(mono);
    keyRow->addWidget(m_keyLabel);
    keyRow->addStretch(1);
    auto *rotate = new QPushButton(QStringLiteral("Rotate"), box);
    rotate->setObjectName(QStringLiteral("rotateButton"));
    keyRow->addWidget(rotate);
    rows->addLayout(keyRow);
    details->addWidget(box);
    connect(rotate, &QPushButton::clicked, this, &InboundMCPSettingsView::rotateKey);
    // A new key shows once the keyring has stored it: the window does not wait for it.
    connect(&m_switch, &InboundSwitch::keyChanged, this, &InboundMCPSettingsView::refreshKeyPreview);
    // Also refreshes when the switch reports its answer about the key, with this view as the
    // context of the call.
    m_switch.whenKeyAnswered(this, [this] { refreshKeyPreview(); });

    m_silenceAll = new QCheckBox(QStringLiteral("Silence all external agents"), m_details);
    m_silenceAll->setObjectName(QStringLiteral("silenceAllSwitch"));
    m_silenceAll->setToolTip(QStringLiteral("Temporarily block all agent notifications and speech. The "
                                            "endpoint stays running but sensitive tools "
                                            "return 'silenced' until this is off."));
    // Starts from the stored setting; toggling writes it back straight away.
    m_silenceAll->setChecked(settings.inboundMCPSilenceAll());
    details->addWidget(m_silenceAll);
    connect(m_silenceAll, &QCheckBox::toggled, this,
            [](bool on) { Settings::shared().setInboundMCPSilenceAll(on); });

    m_allowHints = new QCheckBox(QStringLiteral("Let agents suggest personalities"), m_details);
    m_allowHints->setObjectName(QStringLiteral("allowHintsSwitch"));
    m_allowHints->setToolTip(
        QStringLiteral("When on, external agents may suggest which personality to use. You can "
                       "override per-agent from Olvara Desktop."));
    AgentPersonalityStore &personalities = AgentPersonalityStore::shared();
    m_allowHints->setChecked(personalities.allowHints());
    details->addWidget(m_allowHints);
    // The store follows the setting.
    connect(m_allowHints, &QCheckBox::toggled, this,
            [](bool on) { Settings::shared().setAllowPersonalityHints(on); });
    // QSignalBlocker keeps setChecked from emitting toggled, which would write the same value back
    // to Settings. The checkbox is the context, so the connection ends with it.
    connect(&personalities, &AgentPersonalityStore::allowHintsChanged, m_allowHints, [this](bool on) {
        const QSignalBlocker block(m_allowHints);
        m_allowHints->setChecked(on);
    });

    auto *more = ViewStyle::label(
        QStringLiteral(
            "For per-agent permissions, activity log, and notification settings, open Olvara Desktop."),
        ViewStyle::TextStyle::Caption, ViewStyle::secondary(), false, m_details);
    more->setWordWrap(true);
    details->addWidget(more);

    layout->addWidget(m_details);
    layout->addStretch(1);

    // Shows or hides the details first, then passes the new state to the switch and refreshes the
    // key preview.
    connect(m_enabled, &QCheckBox::toggled, this, [this](bool on) {
        updateVisibility();
        enabledChanged(on);
    });
    // Matches the panel to the checkbox's initial state, since toggled does not fire for the
    // initial setChecked made before this connection.
    updateVisibility();
}

void InboundMCPSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Re-reads the key on every show, so a key stored or rotated while the window was hidden
    // appears.
    refreshKeyPreview();
}

void InboundMCPSettingsView::updateVisibility()
{
    m_details->setVisible(m_enabled->isChecked());
}

void InboundMCPSettingsView::enabledChanged(bool enabled)
{
    // A key that could not be stored shows as "--".
    m_switch.setEnabled(enabled);
    // If the key is not stored yet this shows "--"; the keyChanged connection updates it later.
    refreshKeyPreview();
}

void InboundMCPSettingsView::rotateKey()
{
    m_switch.rotateKey();
    // The preview may still show the old key or "--" here until keyChanged reports the stored new
    // one.
    refreshKeyPreview();
}

void InboundMCPSettingsView::refreshKeyPreview()
{
    const std::optional<QString> key = m_switch.storedKey();
    // With no stored key the preview is empty (nullopt) and the label falls back to "--".
    m_keyPreview = key ? std::optional<QString>(preview(*key)) : std::nullopt;
    m_keyLabel->setText(m_keyPreview.value_or(QStringLiteral("--")));
}
