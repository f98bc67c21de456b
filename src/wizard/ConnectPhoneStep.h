#pragma once
// Step 2 of the setup wizard: registers this machine as a bridge of the relay account, either
// automatically with the stored account token or with a code the phone app shows, stores the
// bridge token, and shows the QR code that tells the phone app how to reach the bridge.

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "bridge/PairingTask.h"

class AccountSession;
class BridgeManager;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class ConnectPhoneStep : public QWidget
{
    Q_OBJECT
public:
    ConnectPhoneStep(BridgeManager *bridgeManager, AccountSession &session, std::function<void()> onNext,
                     QWidget *parent = nullptr);
    ~ConnectPhoneStep() override;

    bool isPaired() const { return m_isPaired; }
    bool isPairing() const { return m_isPairing; }
    bool isVerifying() const { return m_isVerifying; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    QString pairingCode() const { return m_pairingCode; }
    std::optional<QImage> qrCodeImage() const { return m_qrCodeImage; }
    // The text behind the QR image on screen (it holds the gateway token: kept only in memory).
    QString qrPayload() const { return m_qrPayload; }

    void setManualCode(const QString &code);
    bool canConnect() const;

    void refreshQRCode();
    void pairThisMac();
    void verifyManualCode();
    void pairAgain();

    // Spaces and tabs removed at both ends; line breaks and inner characters stay.
    static QString trimmedCode(const QString &code);

private:
    void followAutomaticPairing(PairingTask *task);
    void showPairedQRCode(const std::optional<QString> &pairingCode, const std::optional<QString> &bridgeId);
    QString buildPayload(const std::optional<QString> &pairingCode,
                         const std::optional<QString> &bridgeId) const;
    void refresh();

    QPointer<BridgeManager> m_bridgeManager;
    AccountSession &m_session;
    std::function<void()> m_onNext;
    std::optional<QImage> m_qrCodeImage;
    QString m_qrPayload;
    QString m_pairingCode;
    QString m_manualCode;
    bool m_isPairing = false;
    bool m_isPaired = false;
    bool m_isVerifying = false;
    std::optional<QString> m_errorMessage;

    QWidget *m_pairedView = nullptr;
    QWidget *m_unpairedView = nullptr;
    QLabel *m_pairedText = nullptr;
    QLabel *m_qrLabel = nullptr;
    QLabel *m_qrCaption = nullptr;
    QWidget *m_pairingProgress = nullptr;
    QWidget *m_boxes = nullptr;
    QLineEdit *m_codeField = nullptr;
    QPushButton *m_connectButton = nullptr;
    QPushButton *m_continueButton = nullptr;
    QPushButton *m_pairButton = nullptr;
    // The view (paired or not) that last had the focus placed in it.
    bool m_focusedPaired = false;
    QLabel *m_errorLabel = nullptr;
};
