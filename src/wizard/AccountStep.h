#pragma once

// Step 1 of the setup wizard: sign in to the relay account or create one and reset a forgotten
// password in a sheet, all through the account session. With a stored token and e-mail it shows the
// signed-in view instead. A request still running when the step goes away finishes and stores.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class AccountSession;
class QButtonGroup;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class AccountStep : public QWidget
{
    Q_OBJECT
public:
    AccountStep(AccountSession &session, std::function<void()> onNext, QWidget *parent = nullptr);
    ~AccountStep() override;

    bool isLogin() const { return m_isLogin; }
    void setLogin(bool isLogin);
    QString email() const { return m_email; }
    void setEmail(const QString &email);
    void setPassword(const QString &password);
    bool isLoading() const { return m_isLoading; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    bool alreadySignedIn() const { return m_alreadySignedIn; }
    int resetStep() const { return m_resetStep; }
    QString newPassword() const { return m_newPassword; }
    QDialog *resetSheet() const { return m_sheet; }

    bool canSubmit() const;
    bool canSendResetCode() const;
    bool canResetPassword() const;

    void checkExistingSession();
    // "Sign In" / "Create Account": sets the loading flag, clears the error, then asks the relay.
    void submit();
    void useDifferentAccount();
    void openForgotPassword();
    void requestResetCode();
    void resetPassword();
    void closeResetSheet();
    void setResetCode(const QString &code);
    void setNewPassword(const QString &password);

private:
    void beginResetRequest();
    void buildSheet();
    void refresh();

    AccountSession &m_session;
    std::function<void()> m_onNext;
    bool m_isLogin = true;
    QString m_email;
    QString m_password;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
    bool m_alreadySignedIn = false;
    bool m_showForgotPassword = false;
    QString m_resetCode;
    QString m_newPassword;
    int m_resetStep = 0;
    std::optional<QString> m_resetMessage;

    QWidget *m_formView = nullptr;
    QWidget *m_signedInView = nullptr;
    QButtonGroup *m_modeGroup = nullptr;
    QPushButton *m_signInMode = nullptr;
    QPushButton *m_createMode = nullptr;
    QLineEdit *m_emailField = nullptr;
    QLineEdit *m_passwordField = nullptr;
    QPushButton *m_forgotButton = nullptr;
    QLabel *m_errorLabel = nullptr;
    QPushButton *m_submitButton = nullptr;
    QPushButton *m_continueButton = nullptr;
    QProgressBar *m_submitProgress = nullptr;
    QLabel *m_signedInLabel = nullptr;

    QPointer<QDialog> m_sheet;
    QWidget *m_stage0 = nullptr;
    QWidget *m_stage1 = nullptr;
    QWidget *m_stageDone = nullptr;
    QLineEdit *m_resetEmailField = nullptr;
    QPushButton *m_sendCodeButton = nullptr;
    QProgressBar *m_sendCodeProgress = nullptr;
    QLabel *m_stage1Text = nullptr;
    QLineEdit *m_resetCodeField = nullptr;
    QLineEdit *m_newPasswordField = nullptr;
    QPushButton *m_resetButton = nullptr;
    QProgressBar *m_resetProgress = nullptr;
    QLabel *m_doneMessage = nullptr;
    QLabel *m_sheetError = nullptr;
    QLabel *m_sheetMessage = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_backToSignInButton = nullptr;
    // The reset stage whose first field has had the focus; -1 while the sheet is closed.
    int m_focusedStage = -1;
};
