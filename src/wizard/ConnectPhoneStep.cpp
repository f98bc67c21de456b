/*
 * Builds the phone-pairing page as two views, paired and unpaired, and shows whichever matches
 * m_isPaired. The member flags, manual code, error text and QR image are the single source of
 * state. Each action changes them and then calls refresh, which pushes them onto the widgets and
 * picks the default button. Automatic pairing and manual-code pairing both run as session tasks
 * whose finished signal updates that state. Success turns the host name, the gateway address and
 * token, and the pairing code or bridge id into a QR payload. The constructor calls refreshQRCode
 * before the first refresh, so a pairing already running or already stored shows at once.
 */
#include "wizard/ConnectPhoneStep.h"

#include "bridge/AccountSession.h"
#include "bridge/BridgeManager.h"
#include "bridge/PairingQRPayload.h"
#include "openclaw/OpenClawClient.h"
#include "widgets/FirstFocus.h"
#include "widgets/QRCode.h"
#include "widgets/ViewStyle.h"
#include "wizard/WizardUi.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

ConnectPhoneStep::ConnectPhoneStep(BridgeManager *bridgeManager, AccountSession &session,
                                   std::function<void()> onNext, QWidget *parent)
    : QWidget(parent), m_bridgeManager(bridgeManager), m_session(session), m_onNext(std::move(onNext))
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(16);
    root->addWidget(
        WizardUi::boldLabel(QStringLiteral("Connect Your Phone"), WizardUi::TextStyle::title2, this), 0,
        Qt::AlignHCenter);

    // Paired: check mark, QR code, "Pair Again" and "Continue".
    m_pairedView = new QWidget(this);
    m_pairedView->setObjectName(QStringLiteral("pairedView"));
    auto *paired = new QVBoxLayout(m_pairedView);
    paired->setContentsMargins(0, 0, 0, 0);
    paired->setSpacing(12);
    paired->addWidget(
        WizardUi::symbolLabel(QStringLiteral("checkmark.circle.fill"), 48, ViewStyle::green(), m_pairedView),
        0, Qt::AlignHCenter);
    paired->addWidget(
        WizardUi::label(QStringLiteral("Bridge Paired!"), WizardUi::TextStyle::headline, m_pairedView), 0,
        Qt::AlignHCenter);
    m_pairedText = WizardUi::paragraph(QString(), 380, WizardUi::TextStyle::body, m_pairedView);
    m_pairedText->setObjectName(QStringLiteral("pairedText"));
    paired->addWidget(m_pairedText, 0, Qt::AlignHCenter);
    m_qrLabel = new QLabel(m_pairedView);
    m_qrLabel->setObjectName(QStringLiteral("qrImage"));
    // The 176-pixel white box holds the 160-pixel image set in refresh, leaving an 8-pixel white
    // border on each side.
    m_qrLabel->setFixedSize(176, 176);
    m_qrLabel->setAlignment(Qt::AlignCenter);
    m_qrLabel->setStyleSheet(QStringLiteral("background: white; border-radius: 8px;"));
    paired->addWidget(m_qrLabel, 0, Qt::AlignHCenter);
    m_qrCaption = WizardUi::label(QStringLiteral("Open Olvara Avatar or Phone → Settings → Scan QR Code"),
                                  WizardUi::TextStyle::caption, m_pairedView);
    ViewStyle::setTextColour(m_qrCaption, ViewStyle::secondary());
    paired->addWidget(m_qrCaption, 0, Qt::AlignHCenter);
    paired->addStretch(1);
    auto *again = new QPushButton(QStringLiteral("Pair Again"), m_pairedView);
    again->setObjectName(QStringLiteral("pairAgainButton"));
    // With auto-default off, focusing Pair Again does not make Return trigger it; the default
    // button is chosen in refresh.
    again->setAutoDefault(false);
    connect(again, &QPushButton::clicked, this, &ConnectPhoneStep::pairAgain);
    auto *next = WizardUi::prominentButton(QStringLiteral("Continue"), m_pairedView);
    m_continueButton = next;
    next->setObjectName(QStringLiteral("continueButton"));
    connect(next, &QPushButton::clicked, this, [this] {
        if (m_onNext)
            m_onNext();
    });
    paired->addLayout(WizardUi::forwardRow(next, again));
    root->addWidget(m_pairedView, 1);

    // Not paired: automatic and manual pairing.
    m_unpairedView = new QWidget(this);
    m_unpairedView->setObjectName(QStringLiteral("unpairedView"));
    auto *unpaired = new QVBoxLayout(m_unpairedView);
    unpaired->setContentsMargins(0, 0, 0, 0);
    unpaired->setSpacing(16);
    unpaired->addWidget(
        WizardUi::paragraph(QStringLiteral("Pair this computer with your Olvara relay account."), 0,
                            WizardUi::TextStyle::body, m_unpairedView));

    m_pairingProgress = new QWidget(m_unpairedView);
    m_pairingProgress->setObjectName(QStringLiteral("pairingProgress"));
    m_pairingProgress->setFixedHeight(100);
    auto *progressLayout = new QVBoxLayout(m_pairingProgress);
    auto *bar = new QProgressBar(m_pairingProgress);
    // A range of 0 to 0 makes the bar an indeterminate busy indicator.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(160);
    progressLayout->addStretch(1);
    progressLayout->addWidget(bar, 0, Qt::AlignHCenter);
    progressLayout->addWidget(
        WizardUi::label(QStringLiteral("Pairing…"), WizardUi::TextStyle::body, m_pairingProgress), 0,
        Qt::AlignHCenter);
    progressLayout->addStretch(1);
    unpaired->addWidget(m_pairingProgress);

    m_boxes = new QWidget(m_unpairedView);
    auto *boxes = new QVBoxLayout(m_boxes);
    boxes->setContentsMargins(0, 0, 0, 0);
    boxes->setSpacing(20);
    auto *automatic = new QVBoxLayout;
    automatic->setSpacing(8);
    automatic->addWidget(
        WizardUi::label(QStringLiteral("Automatic Pairing"), WizardUi::TextStyle::headline, m_boxes), 0,
        Qt::AlignHCenter);
    automatic->addWidget(
        WizardUi::paragraph(QStringLiteral("Register this computer as a bridge for your account."), 0,
                            WizardUi::TextStyle::callout, m_boxes));
    m_pairButton = WizardUi::prominentButton(QStringLiteral("Pair This Computer"), m_boxes);
    m_pairButton->setObjectName(QStringLiteral("pairThisMacButton"));
    connect(m_pairButton, &QPushButton::clicked, this, &ConnectPhoneStep::pairThisMac);
    automatic->addWidget(m_pairButton, 0, Qt::AlignHCenter);
    boxes->addLayout(automatic);
    auto *divider = new QFrame(m_boxes);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    boxes->addWidget(divider);
    auto *manual = new QVBoxLayout;
    manual->setSpacing(8);
    auto *manualTitle = WizardUi::label(QStringLiteral("Or enter a code from your phone:"),
                                        WizardUi::TextStyle::callout, m_boxes);
    ViewStyle::setTextColour(manualTitle, ViewStyle::secondary());
    manual->addWidget(manualTitle, 0, Qt::AlignHCenter);
    auto *codeRow = new QHBoxLayout;
    codeRow->addStretch(1);
    m_codeField = new QLineEdit(m_boxes);
    m_codeField->setObjectName(QStringLiteral("manualCodeField"));
    m_codeField->setPlaceholderText(QStringLiteral("XXXX-XXXX"));
    m_codeField->setFixedWidth(160);
    // textEdited fires only on user edits, so the programmatic sync in refresh does not call back
    // into setManualCode.
    connect(m_codeField, &QLineEdit::textEdited, this, &ConnectPhoneStep::setManualCode);
    m_connectButton = new QPushButton(QStringLiteral("Connect"), m_boxes);
    m_connectButton->setObjectName(QStringLiteral("connectButton"));
    // The default button is set explicitly by refresh, so auto-default is turned off here.
    m_connectButton->setAutoDefault(false);
    connect(m_connectButton, &QPushButton::clicked, this, &ConnectPhoneStep::verifyManualCode);
    codeRow->addWidget(m_codeField);
    codeRow->addWidget(m_connectButton);
    codeRow->addStretch(1);
    manual->addLayout(codeRow);
    auto *manualHint =
        WizardUi::label(QStringLiteral("Open your Olvara app → Settings → Relay → Pair New Bridge"),
                        WizardUi::TextStyle::caption, m_boxes);
    ViewStyle::setTextColour(manualHint, ViewStyle::secondary());
    manual->addWidget(manualHint, 0, Qt::AlignHCenter);
    boxes->addLayout(manual);
    unpaired->addWidget(m_boxes);

    m_errorLabel = WizardUi::label(QString(), WizardUi::TextStyle::callout, m_unpairedView);
    m_errorLabel->setObjectName(QStringLiteral("errorLabel"));
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setAlignment(Qt::AlignCenter);
    ViewStyle::setTextColour(m_errorLabel, ViewStyle::red());
    unpaired->addWidget(m_errorLabel);
    unpaired->addStretch(1);
    root->addWidget(m_unpairedView, 1);

    // This may set m_isPaired or start following a running task before any view is shown.
    refreshQRCode();
    // Setting the baseline equal to the current state means refresh places focus only on later
    // switches between the views, not on first display.
    m_focusedPaired = m_isPaired;
    refresh();
}

ConnectPhoneStep::~ConnectPhoneStep() = default;

void ConnectPhoneStep::refresh()
{
    m_pairedView->setVisible(m_isPaired);
    m_unpairedView->setVisible(!m_isPaired);
    // Return moves on once paired; before, it pairs, or connects with the code being typed.
    (m_isPaired               ? m_continueButton
     : m_manualCode.isEmpty() ? m_pairButton
                              : m_connectButton)
        ->setDefault(true);
    // Focus moves only when the shown view flips, so repeated refreshes do not steal focus from
    // the code field.
    if (m_isPaired != m_focusedPaired) {
        m_focusedPaired = m_isPaired;
        FirstFocus::apply(m_isPaired ? m_pairedView : m_unpairedView);
    }
    m_pairedText->setText(
        QStringLiteral("Your bridge \"") + WizardUi::hostDisplayName() +
        QStringLiteral("\" is registered with the relay. Now scan the QR code below with your "
                       "Olvara app so it knows to connect through the relay."));
    // A paired view with no image, for instance right after Pair Again, hides both the QR label
    // and its caption.
    const bool hasImage = m_qrCodeImage.has_value();
    m_qrLabel->setVisible(hasImage);
    m_qrCaption->setVisible(hasImage);
    if (hasImage)
        m_qrLabel->setPixmap(QPixmap::fromImage(
            m_qrCodeImage->scaled(160, 160, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
    else
        m_qrLabel->clear();
    m_pairingProgress->setVisible(m_isPairing);
    m_boxes->setVisible(!m_isPairing);
    WizardUi::syncText(m_codeField, m_manualCode);
    m_connectButton->setEnabled(canConnect());
    // No error gives an empty text, and the label is hidden.
    m_errorLabel->setText(m_errorMessage.value_or(QString()));
    m_errorLabel->setVisible(m_errorMessage.has_value());
}

void ConnectPhoneStep::setManualCode(const QString &code)
{
    m_manualCode = code;
    refresh();
}

bool ConnectPhoneStep::canConnect() const
{
    // Needs at least 9 graphemes, the length of the XXXX-XXXX placeholder, counted on the text as
    // typed before trimming. The check is false while a manual verification is running, which also
    // blocks repeat submissions.
    return WizardUi::graphemeCount(m_manualCode) >= 9 && !m_isVerifying;
}

QString ConnectPhoneStep::trimmedCode(const QString &code)
{
    // Separator_Space covers ordinary and no-break spaces; tab is a control character, so it is
    // listed on its own. For example, "\t AB CD \n" becomes "AB CD \n", because the trailing
    // newline stops the scan from the end.
    auto isBlank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype start = 0, end = code.size();
    while (start < end && isBlank(code.at(start)))
        ++start;
    while (end > start && isBlank(code.at(end - 1)))
        --end;
    return code.mid(start, end - start);
}

QString ConnectPhoneStep::buildPayload(const std::optional<QString> &pairingCode,
                                       const std::optional<QString> &bridgeId) const
{
    std::optional<QUrl> gatewayURL;
    std::optional<QString> gatewayToken;
    // Without a manager or gateway client, the address and token stay empty optionals and the
    // payload is built without them.
    if (m_bridgeManager && m_bridgeManager->openClawClient()) {
        gatewayURL = m_bridgeManager->openClawClient()->endpointURL();
        gatewayToken = m_bridgeManager->openClawClient()->gatewayToken();
    }
    return buildUnifiedQRPayload(WizardUi::hostDisplayName(), gatewayURL, gatewayToken, pairingCode,
                                 bridgeId);
}

void ConnectPhoneStep::showPairedQRCode(const std::optional<QString> &pairingCode,
                                        const std::optional<QString> &bridgeId)
{
    // The payload text is kept for qrPayload(), and both it and the image are replaced on each
    // call.
    m_qrPayload = buildPayload(pairingCode, bridgeId);
    m_qrCodeImage = generateQRCode(m_qrPayload, 200);
}

void ConnectPhoneStep::refreshQRCode()
{
    // An automatic pairing started by an earlier showing of this step is still on its way.
    if (PairingTask *running = m_session.runningAutomaticPairing()) {
        // The page reattaches to the running task and shows progress instead of a stored pairing.
        followAutomaticPairing(running);
        return;
    }
    // When nothing is running and the session is not paired, the unpaired view stays with no QR
    // image.
    if (!m_session.isPaired())
        return;
    m_isPaired = true;
    // An existing pairing has no pairing code in hand, so only the stored bridge id goes into the
    // payload.
    showPairedQRCode(std::nullopt, m_session.bridgeId());
}

void ConnectPhoneStep::pairThisMac()
{
    // Ignores clicks while an automatic pairing is already being followed.
    if (m_isPairing)
        return;
    PairingTask *task = m_session.startAutomaticPairing(WizardUi::hostDisplayName());
    // A null task is reported as not signed in, and the page stays unpaired.
    if (!task) {
        m_errorMessage = QStringLiteral("Not signed in — go back and sign in first");
        refresh();
        return;
    }
    m_errorMessage.reset();
    followAutomaticPairing(task);
}

void ConnectPhoneStep::followAutomaticPairing(PairingTask *task)
{
    // Sets the busy state before connecting, so the boxes are replaced by the progress view at
    // once.
    m_isPairing = true;
    refresh();
    connect(task, &PairingTask::finished, this, [this](const PairingTask::Outcome &outcome) {
        m_isPairing = false;
        // A non-empty pairing code is kept even when the outcome also carries an error.
        if (!outcome.pairingCode.isEmpty())
            m_pairingCode = outcome.pairingCode;
        if (outcome.errorMessage) {
            m_errorMessage = outcome.errorMessage;
        } else {
            showPairedQRCode(outcome.pairingCode, outcome.bridgeId);
            // The image is built before m_isPaired is set, so the refresh below shows the paired
            // view with its QR code together.
            m_isPaired = true;
        }
        refresh();
    });
}

void ConnectPhoneStep::verifyManualCode()
{
    // Also guards against calls made while the Connect button is disabled.
    if (!canConnect())
        return;
    m_isVerifying = true;
    m_errorMessage.reset();
    refresh();
    // The trimmed code is sent, but the field keeps the text as typed.
    PairingTask *task = m_session.startManualPairing(trimmedCode(m_manualCode), WizardUi::hostDisplayName());
    connect(task, &PairingTask::finished, this, [this](const PairingTask::Outcome &outcome) {
        m_isVerifying = false;
        if (outcome.errorMessage) {
            m_errorMessage = outcome.errorMessage;
        } else {
            m_isPaired = true;
            // A manual pairing yields no pairing code for the payload, only the bridge id from the
            // outcome.
            showPairedQRCode(std::nullopt, outcome.bridgeId);
        }
        refresh();
    });
}

void ConnectPhoneStep::pairAgain()
{
    // Resets only this page's state; the session's pairing, m_pairingCode and the typed code are
    // left as they are. The refresh flips back to the unpaired view and moves focus there.
    m_isPaired = false;
    m_qrCodeImage.reset();
    m_qrPayload.clear();
    refresh();
}
