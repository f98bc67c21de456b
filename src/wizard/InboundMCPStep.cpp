/*
 * Builds the page that lets outside agents reach the user. It holds a check box that creates an
 * API key through InboundSwitch when turned on and deletes it when turned off. A card shows the
 * endpoint and the new key once, with a copy button, above an error line and a saving notice. Key
 * creation is asynchronous: while it is pending, m_saving rejects switch changes and Continue is
 * deferred until the callback arrives. Continue passes the enabled flag and the key to its
 * callback; Skip calls its own callback and passes nothing.
 */
#include "wizard/InboundMCPStep.h"

#include "bridge/InboundSwitch.h"
#include "widgets/ViewStyle.h"
#include "wizard/WizardUi.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace {

// The key on one line, shortened in the middle to the width the label really has, so neither end
// is cut off whatever the window's width.
class MiddleElidedLabel : public QLabel
{
public:
    using QLabel::QLabel;

    // The full text is kept so each later resize elides from the original, not from an already
    // shortened string.
    void setFullText(const QString &text)
    {
        m_fullText = text;
        elide();
    }

protected:
    // The base class handles the resize first, then the text is elided again to the new width.
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    // contentsRect excludes the margins. A key wider than that space keeps its start and end with
    // an ellipsis in the middle.
    void elide() { setText(fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, contentsRect().width())); }

    QString m_fullText;
};

} // namespace

InboundMCPStep::InboundMCPStep(InboundSwitch &inboundSwitch,
                               std::function<void(bool, const std::optional<QString> &)> onContinue,
                               std::function<void()> onSkip, QWidget *parent)
    : QWidget(parent), m_inbound(inboundSwitch), m_onContinue(std::move(onContinue)),
      m_onSkip(std::move(onSkip))
{
    auto *root = new QVBoxLayout(this);
    // The wizard's own margin is the page's, as on every other page: Continue stands where it does there.
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(20);
    root->addWidget(
        WizardUi::boldLabel(QStringLiteral("Let agents reach you"), WizardUi::TextStyle::title2, this));
    auto *intro =
        WizardUi::label(QStringLiteral("Apps like Claude Cowork, Claude Code, and Microsoft Copilot can send "
                                       "you messages, show you artifacts, or even call you through your "
                                       "Olvara avatar when they need input."),
                        WizardUi::TextStyle::body, this);
    intro->setWordWrap(true);
    ViewStyle::setTextColour(intro, ViewStyle::secondary());
    root->addWidget(intro);

    m_switch = new QCheckBox(QStringLiteral("Yes, let agents reach me"), this);
    m_switch->setObjectName(QStringLiteral("enableSwitch"));
    // clicked fires only on user action, so the setChecked call in refresh never re-enters
    // setSwitchOn.
    connect(m_switch, &QCheckBox::clicked, this, [this](bool checked) { setSwitchOn(checked); });
    root->addWidget(m_switch);

    m_errorLabel = WizardUi::label(QString(), WizardUi::TextStyle::callout, this);
    m_errorLabel->setObjectName(QStringLiteral("errorLabel"));
    m_errorLabel->setWordWrap(true);
    ViewStyle::setTextColour(m_errorLabel, ViewStyle::red());
    root->addWidget(m_errorLabel);

    m_savingLabel = WizardUi::label(QStringLiteral("Saving the API key in the keyring…"),
                                    WizardUi::TextStyle::callout, this);
    m_savingLabel->setObjectName(QStringLiteral("savingLabel"));
    ViewStyle::setTextColour(m_savingLabel, ViewStyle::secondary());
    root->addWidget(m_savingLabel);

    m_keyCard = new QWidget(this);
    m_keyCard->setObjectName(QStringLiteral("keyCard"));
    m_keyCard->setAttribute(Qt::WA_StyledBackground);
    m_keyCard->setStyleSheet(QStringLiteral("QWidget#keyCard { background: rgba(236, 236, 240, 0.5); "
                                            "border-radius: 8px; }"));
    auto *card = new QVBoxLayout(m_keyCard);
    card->setContentsMargins(12, 12, 12, 12);
    card->setSpacing(8);
    auto *endpointCaption =
        WizardUi::label(QStringLiteral("Endpoint"), WizardUi::TextStyle::caption, m_keyCard);
    ViewStyle::setTextColour(endpointCaption, ViewStyle::secondary());
    card->addWidget(endpointCaption);
    auto *endpoint = new QLabel(endpointAddress, m_keyCard);
    endpoint->setObjectName(QStringLiteral("endpointLabel"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    endpoint->setFont(mono);
    endpoint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    card->addWidget(endpoint);
    auto *keyCaption = WizardUi::label(QStringLiteral("API key -- copy now, you won't see it again"),
                                       WizardUi::TextStyle::caption, m_keyCard);
    keyCaption->setContentsMargins(0, 8, 0, 0);
    ViewStyle::setTextColour(keyCaption, ViewStyle::secondary());
    card->addWidget(keyCaption);
    auto *keyRow = new QWidget(m_keyCard);
    keyRow->setObjectName(QStringLiteral("keyRow"));
    keyRow->setAttribute(Qt::WA_StyledBackground);
    keyRow->setStyleSheet(QStringLiteral("QWidget#keyRow { background: white; border-radius: 6px; }"));
    auto *keyLayout = new QHBoxLayout(keyRow);
    keyLayout->setContentsMargins(8, 8, 8, 8);
    m_keyLabel = new MiddleElidedLabel(keyRow);
    m_keyLabel->setObjectName(QStringLiteral("keyLabel"));
    m_keyLabel->setFont(mono);
    // Plain text format keeps any characters in the key from being read as rich text.
    m_keyLabel->setTextFormat(Qt::PlainText);
    m_keyLabel->setMinimumWidth(80);
    // An Ignored horizontal policy lets the layout shrink the label below its text width, down to
    // 80 pixels, so the eliding in resizeEvent can take effect.
    m_keyLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    keyLayout->addWidget(m_keyLabel, 1);
    m_copyButton = new QPushButton(keyRow);
    m_copyButton->setObjectName(QStringLiteral("copyButton"));
    m_copyButton->setAutoDefault(false);
    // The button does nothing until a key is held.
    connect(m_copyButton, &QPushButton::clicked, this, [this] {
        if (m_generatedKey)
            copyKey(*m_generatedKey);
    });
    keyLayout->addWidget(m_copyButton);
    card->addWidget(keyRow);
    root->addWidget(m_keyCard);
    root->addStretch(1);

    auto *skipButton = new QPushButton(QStringLiteral("Skip"), this);
    skipButton->setObjectName(QStringLiteral("skipButton"));
    skipButton->setAutoDefault(false);
    connect(skipButton, &QPushButton::clicked, this, &InboundMCPStep::skip);
    auto *continueButton = WizardUi::prominentButton(QStringLiteral("Continue"), this);
    continueButton->setObjectName(QStringLiteral("continueButton"));
    continueButton->setDefault(true);
    connect(continueButton, &QPushButton::clicked, this, &InboundMCPStep::submit);
    root->addLayout(WizardUi::forwardRow(continueButton, skipButton));

    refresh();
}

void InboundMCPStep::refresh()
{
    // Restores the box to m_enabled, which also undoes a click rejected during saving.
    m_switch->setChecked(m_enabled);
    // During saving m_enabled is already true but no key exists yet, so the card stays hidden
    // until the keyring answers.
    const bool showCard = m_enabled && m_generatedKey.has_value();
    m_keyCard->setVisible(showCard);
    if (showCard) {
        // Elided in the middle so both ends of the key stay readable.
        static_cast<MiddleElidedLabel *>(m_keyLabel)->setFullText(*m_generatedKey);
        // The tooltip is cleared, so hovering does not show the full key.
        m_keyLabel->setToolTip(QString());
    }
    // m_copiedKey is set only in copyKey, so the label reads Copied from the first copy onward.
    m_copyButton->setText(m_copiedKey ? QStringLiteral("Copied") : QStringLiteral("Copy"));
    m_errorLabel->setText(m_errorMessage.value_or(QString()));
    m_errorLabel->setVisible(m_errorMessage.has_value());
    // The switch keeps the keyboard while the key is saved (a disabled one would hand it on to Skip).
    m_savingLabel->setVisible(m_saving);
}

void InboundMCPStep::setSwitchOn(bool enabled)
{
    // A click during saving changes nothing; the refresh puts the box back to its previous state.
    if (m_saving) {
        refresh(); // the switch waits for the keyring's answer
        return;
    }
    m_enabled = enabled;
    m_errorMessage.reset();
    if (enabled) {
        // A key already held is reused; only a missing key triggers creation.
        if (!m_generatedKey) {
            // The keyring may take its time (an unlock prompt, a stalled daemon): the page waits.
            m_saving = true;
            m_inbound.createKey(this, [this](const Result<QString> &created) {
                m_saving = false;
                // std::exchange reads and clears the deferred-Continue flag in one step. If
                // Continue was pressed during a save that then fails, the flag is dropped and the
                // page stays with the error shown.
                const bool continueNow = std::exchange(m_continueWhenSaved, false) && created.isOk();
                if (created.isOk()) {
                    m_generatedKey = created.value();
                } else {
                    // A key that is not stored would be refused by the endpoint: say so and turn back off.
                    m_generatedKey.reset();
                    m_enabled = false;
                    m_errorMessage = QStringLiteral("The API key could not be saved in the keyring: ") +
                                     created.error().description();
                }
                refresh();
                if (continueNow)
                    submit();
            });
        }
    } else {
        // Turning the switch off deletes the stored key and forgets it, so turning it on again
        // creates a new key.
        m_inbound.deleteKey();
        m_generatedKey.reset();
    }
    // Shows the saving notice while a key is being created, or hides the card after the switch is
    // turned off.
    refresh();
}

void InboundMCPStep::copyKey(const QString &key)
{
    QClipboard *clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(key);
    m_copiedKey = true;
    refresh();
}

void InboundMCPStep::submit()
{
    if (m_saving) {
        // Carried out once the key is saved; a key the keyring refused keeps the page, which says why.
        m_continueWhenSaved = true;
        return;
    }
    // Because a failed save and turning off both reset the key, the callback gets a key exactly
    // when enabled is true.
    if (m_onContinue)
        m_onContinue(m_enabled, m_generatedKey);
}

void InboundMCPStep::skip()
{
    if (m_onSkip)
        m_onSkip();
}
