#pragma once

// The "Olvara Bridge QR Code" window's content: asks the relay for a fresh pairing code (with the
// stored relay account token) each time it is shown and on "Generate New Code", and shows the pairing
// QR code built from it. The QR text holds the gateway token: it is never logged or kept, and the
// image is dropped when the window closes.

#include <QImage>
#include <QWidget>

#include <optional>

class AccountSession;
class BridgeManager;
class QLabel;
class QPushButton;
class QStackedWidget;

class QRCodeWindowView : public QWidget
{
    Q_OBJECT
public:
    QRCodeWindowView(BridgeManager *bridgeManager, AccountSession &session, QWidget *parent = nullptr);
    ~QRCodeWindowView() override;

    // One run: pairing code (when signed in), payload, image. A call while a run is on its way is
    // ignored, as the disabled button would ignore it.
    void generateNewCode();

    bool isLoading() const { return m_isLoading; }
    std::optional<QImage> qrImage() const { return m_qrImage; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }

    // The pixel size of the drawn code (200).
    static constexpr int qrSize = 200;

Q_SIGNALS:
    // A run has ended (with an image or the error text).
    void codeGenerated();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void finish(const std::optional<QString> &pairingCode, quint64 run);
    void render();

    BridgeManager *m_bridgeManager;
    AccountSession &m_session;
    bool m_isLoading = true;
    bool m_started = false;
    bool m_runActive = false;
    quint64 m_run = 0; // bumped when the window hides: a late reply of an older run is dropped
    std::optional<QImage> m_qrImage;
    std::optional<QString> m_errorMessage;

    QStackedWidget *m_stack = nullptr;
    QLabel *m_image = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_generateButton = nullptr;
};
