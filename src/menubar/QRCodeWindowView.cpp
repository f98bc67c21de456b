/*
 * Builds the pairing QR window's content as a stack of four pages: loading, image, error and
 * empty. render() picks the page from three pieces of state: m_isLoading, m_qrImage and
 * m_errorMessage. The first show starts a run, in which generateNewCode asks the session for a
 * pairing code. finish() then builds the payload from that code and the bridge manager's gateway
 * address and token, renders the image and emits codeGenerated. Each run is numbered from m_run,
 * so a reply whose number no longer matches is dropped; hiding the window forces that and clears
 * everything for a fresh run.
 */
#include "menubar/QRCodeWindowView.h"

#include "bridge/AccountSession.h"
#include "bridge/BridgeManager.h"
#include "bridge/PairingQRPayload.h"
#include "openclaw/OpenClawClient.h"
#include "platform/Settings.h"
#include "widgets/QRCode.h"
#include "widgets/ViewStyle.h"
#include "widgets/WrapText.h"

#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {
// These values are used as m_stack indexes by render(), so their order must match the order the
// pages are added further down.
enum Page { LoadingPage, ImagePage, ErrorPage, EmptyPage };
}

QRCodeWindowView::QRCodeWindowView(BridgeManager *bridgeManager, AccountSession &session, QWidget *parent)
    : QWidget(parent), m_bridgeManager(bridgeManager), m_session(session)
{
    setObjectName(QStringLiteral("qrCodeWindowView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto *title = ViewStyle::label(QStringLiteral("Scan with Olvara App"), ViewStyle::TextStyle::Title3, {},
                                   true, this);
    layout->addWidget(title, 0, Qt::AlignHCenter);

    m_stack = new QStackedWidget(this);

    auto *loading = new QWidget(m_stack);
    loading->setObjectName(QStringLiteral("loadingPage"));
    loading->setFixedSize(qrSize, qrSize);
    auto *loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch(1);
    auto *spinner = new QProgressBar(loading);
    // A range of 0 to 0 turns the progress bar into an endless busy indicator with no percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    loadingLayout->addWidget(spinner);
    auto *loadingText = new QLabel(QStringLiteral("Generating QR code…"), loading);
    loadingText->setAlignment(Qt::AlignHCenter);
    loadingLayout->addWidget(loadingText);
    loadingLayout->addStretch(1);

    auto *imagePage = new QWidget(m_stack);
    auto *imageLayout = new QVBoxLayout(imagePage);
    imageLayout->setContentsMargins(0, 0, 0, 0);
    imageLayout->setSpacing(8);
    m_image = new QLabel(imagePage);
    m_image->setObjectName(QStringLiteral("qrImage"));
    // 16 pixels wider and taller than the 200 pixel code, leaving an 8 pixel white margin around
    // it on every side.
    m_image->setFixedSize(qrSize + 16, qrSize + 16);
    m_image->setAlignment(Qt::AlignCenter);
    // Hard module edges: the image is made at its shown size and never scaled.
    m_image->setScaledContents(false);
    m_image->setStyleSheet(QStringLiteral("QLabel { background: white; border-radius: 8px; }"));
    imageLayout->addWidget(m_image, 0, Qt::AlignHCenter);
    auto *hint = ViewStyle::label(QStringLiteral("Open Olvara Avatar or Phone → Settings → Scan QR Code"),
                                  ViewStyle::TextStyle::Caption, ViewStyle::secondary(), false, imagePage);
    hint->setObjectName(QStringLiteral("hintLabel"));
    hint->setAlignment(Qt::AlignHCenter);
    hint->setWordWrap(true);
    // Wrapped at a fixed width: left to its own size hint it folds into a narrow column of three lines.
    // The narrowest width that keeps it to as few lines as 260 points give leaves no word alone.
    hint->setFixedWidth(WrapText::balancedWidth(hint->text(), hint->font(), 260));
    imageLayout->addWidget(hint, 0, Qt::AlignHCenter);

    m_error = ViewStyle::label(QString(), ViewStyle::TextStyle::Body, ViewStyle::red(), false, m_stack);
    m_error->setObjectName(QStringLiteral("errorLabel"));
    m_error->setFixedSize(qrSize, qrSize);
    m_error->setAlignment(Qt::AlignCenter);
    m_error->setWordWrap(true);

    m_stack->addWidget(loading);
    m_stack->addWidget(imagePage);
    m_stack->addWidget(m_error);
    // The empty page, shown when there is no run in progress, no image and no error.
    m_stack->addWidget(new QWidget(m_stack));
    layout->addWidget(m_stack, 1, Qt::AlignHCenter);

    m_generateButton = new QPushButton(QStringLiteral("Generate New Code"), this);
    m_generateButton->setObjectName(QStringLiteral("generateButton"));
    layout->addWidget(m_generateButton, 0, Qt::AlignHCenter);
    connect(m_generateButton, &QPushButton::clicked, this, &QRCodeWindowView::generateNewCode);

    // Opens on the loading page, because m_isLoading starts true.
    render();
}

QRCodeWindowView::~QRCodeWindowView() = default;

void QRCodeWindowView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Repeated show events start only one run; hideEvent clears m_started so the next show starts
    // another.
    if (!m_started) {
        m_started = true;
        generateNewCode();
    }
}

void QRCodeWindowView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The code carries the gateway token: keep it no longer than it is on screen. A run still waiting
    // for the relay is abandoned, and showing the window again starts a fresh one.
    ++m_run;
    m_runActive = false;
    m_qrImage.reset();
    m_image->clear();
    m_started = false;
    // Keeps the button disabled and makes the next show open on the loading page rather than the
    // empty page.
    m_isLoading = true;
    m_errorMessage.reset();
    render();
}

void QRCodeWindowView::generateNewCode()
{
    // A second call while a reply is pending would start a run that overtakes the first, whose
    // reply would then be dropped.
    if (m_runActive)
        return;
    m_isLoading = true;
    m_runActive = true;
    m_errorMessage.reset();
    render();

    // The number is taken before the request, so the reply can later be checked against a hide
    // that came in between.
    const quint64 run = ++m_run;
    // Signed out, the code is left out.
    QPointer<QRCodeWindowView> self(this);
    // The QPointer turns a reply that arrives after the view is destroyed into a no-op.
    m_session.requestPairingCode([self, run](const std::optional<QString> &pairingCode) {
        if (self)
            self->finish(pairingCode, run);
    });
}

void QRCodeWindowView::finish(const std::optional<QString> &pairingCode, quint64 run)
{
    // A mismatch means hideEvent bumped m_run after this run began; it already cleared
    // m_runActive, so nothing is touched.
    if (run != m_run)
        return;
    m_runActive = false;
    const Settings &settings = Settings::shared();
    const std::optional<QString> bridgeId = settings.bridgeId();
    const QString name = settings.bridgeName();

    std::optional<QUrl> gatewayURL;
    std::optional<QString> gatewayToken;
    // With no manager or client, the URL and token stay empty and the payload is built without
    // them.
    if (m_bridgeManager && m_bridgeManager->openClawClient()) {
        gatewayURL = m_bridgeManager->openClawClient()->endpointURL();
        gatewayToken = m_bridgeManager->openClawClient()->gatewayToken();
    }
    const QString payload = buildUnifiedQRPayload(name, gatewayURL, gatewayToken, pairingCode, bridgeId);
    m_qrImage = generateQRCode(payload, qrSize);
    m_isLoading = false;
    // No image means encoding failed; the error text sends render() to the error page.
    if (!m_qrImage)
        m_errorMessage = QStringLiteral("Failed to generate QR code");
    render();
    Q_EMIT codeGenerated();
}

void QRCodeWindowView::render()
{
    // Loading is checked first: during a new run the previous image is still held, yet the loading
    // page is shown.
    if (m_isLoading)
        m_stack->setCurrentIndex(LoadingPage);
    else if (m_qrImage)
        m_stack->setCurrentIndex(ImagePage);
    else if (m_errorMessage)
        m_stack->setCurrentIndex(ErrorPage);
    else
        m_stack->setCurrentIndex(EmptyPage);
    // After a hide the image is empty, and hideEvent clears the label itself, so no old pixmap is
    // left behind.
    if (m_qrImage)
        m_image->setPixmap(QPixmap::fromImage(*m_qrImage));
    m_error->setText(m_errorMessage.value_or(QString()));
    m_generateButton->setEnabled(!m_isLoading);
}
