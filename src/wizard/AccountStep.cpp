/*
 * Builds the account step's widgets once: the sign-in form, the signed-in view and a window-modal
 * reset sheet with three stages. All state lives in plain members, and every setter, button and
 * server reply changes those members and then calls refresh(), which writes the whole state onto
 * the widgets and opens or hides the sheet. Requests go through the AccountSession with a callback
 * that holds the step by QPointer, so a reply that arrives after the step is destroyed never
 * touches it. The constructor must build the sheet and read the stored session before the first
 * refresh.
 */
#include "wizard/AccountStep.h"

#include "bridge/AccountSession.h"
#include "widgets/FirstFocus.h"
#include "widgets/ViewStyle.h"
#include "wizard/WizardUi.h"

#include <QButtonGroup>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Minimum and maximum width are both 300, so every field is exactly as wide as the 300-wide mode
// picker and they line up; `secure` hides the typed text.
QLineEdit *makeField(const QString &placeholder, QWidget *parent, bool secure = false)
{
    auto *field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    field->setMaximumWidth(300);
    field->setMinimumWidth(300);
    if (secure)
        field->setEchoMode(QLineEdit::Password);
    return field;
}

// Starts empty and is filled by refresh() from m_errorMessage, which also hides it when there is
// no error.
QLabel *makeErrorLabel(QWidget *parent)
{
    auto *label = WizardUi::label(QString(), WizardUi::TextStyle::callout, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    ViewStyle::setTextColour(label, ViewStyle::red());
    return label;
}

} // namespace

// `onNext` is called when Continue is pressed in the signed-in view and after a successful sign-in
// or sign-up.
AccountStep::AccountStep(AccountSession &session, std::function<void()> onNext, QWidget *parent)
    : QWidget(parent), m_session(session), m_onNext(std::move(onNext))
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(20);
    root->addWidget(WizardUi::boldLabel(QStringLiteral("Relay Account"), WizardUi::TextStyle::title2, this),
                    0, Qt::AlignHCenter);

    // The sign-in / create-account form.
    m_formView = new QWidget(this);
    m_formView->setObjectName(QStringLiteral("formView"));
    auto *form = new QVBoxLayout(m_formView);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(20);
    form->addWidget(
        WizardUi::paragraph(QStringLiteral("Sign in to your Olvara account to connect your devices."), 0,
                            WizardUi::TextStyle::body, m_formView));

    auto *picker = new QWidget(m_formView);
    picker->setMaximumWidth(300);
    auto *pickerLayout = new QHBoxLayout(picker);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(0);
    // The exclusive group makes the two checkable segments act as one picker; refresh() still sets
    // each one's checked state from m_isLogin.
    m_modeGroup = new QButtonGroup(this);
    m_signInMode = new QPushButton(QStringLiteral("Sign In"), picker);
    m_signInMode->setObjectName(QStringLiteral("modeSignIn"));
    m_createMode = new QPushButton(QStringLiteral("Create Account"), picker);
    m_createMode->setObjectName(QStringLiteral("modeCreateAccount"));
    // Not auto-default, so Return never presses a segment; only the button refresh() makes default
    // answers Return.
    for (QPushButton *segment : {m_signInMode, m_createMode}) {
        segment->setCheckable(true);
        segment->setAutoDefault(false);
        m_modeGroup->addButton(segment);
        pickerLayout->addWidget(segment);
    }
    m_modeGroup->setExclusive(true);
    // The left segment has no right border, so the pair shares one 1px line. Its focus rule swaps
    // 1px borders and 4px 14px padding for 2px borders and smaller padding so the size stays put:
    // left 1+14 = 2+13, right 0+14 = 2+12, top and bottom 1+4 = 2+3.
    m_signInMode->setStyleSheet(
        QStringLiteral(
            "QPushButton { border: 1px solid #c0c0c6; border-right: none; border-top-left-radius: 6px; "
            "border-bottom-left-radius: 6px; padding: 4px 14px; background: white; }"
            "QPushButton:checked { background: %1; color: white; }"
            "QPushButton:focus { border: 2px solid %2; padding: 3px 12px 3px 13px; }")
            .arg(ViewStyle::accent().name(), ViewStyle::focusRing().name()));
    // Same size keeping for the right segment: 1px border plus 14px padding per side equals 2px
    // plus 13px when it has the focus.
    m_createMode->setStyleSheet(
        QStringLiteral("QPushButton { border: 1px solid #c0c0c6; border-top-right-radius: 6px; "
                       "border-bottom-right-radius: 6px; "
                       "padding: 4px 14px; background: white; }"
                       "QPushButton:checked { background: %1; color: white; }"
                       "QPushButton:focus { border: 2px solid %2; padding: 3px 13px; }")
            .arg(ViewStyle::accent().name(), ViewStyle::focusRing().name()));
    // Going through setLogin makes refresh() show or hide Forgot Password and relabel the submit
    // button for the chosen mode.
    connect(m_signInMode, &QPushButton::clicked, this, [this] { setLogin(true); });
    connect(m_createMode, &QPushButton::clicked, this, [this] { setLogin(false); });
    form->addWidget(picker, 0, Qt::AlignHCenter);

    auto *fields = new QVBoxLayout;
    fields->setSpacing(12);
    m_emailField = makeField(QStringLiteral("Email"), m_formView);
    m_emailField->setObjectName(QStringLiteral("emailField"));
    m_emailField->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhEmailCharactersOnly);
    m_passwordField = makeField(QStringLiteral("Password"), m_formView, true);
    m_passwordField->setObjectName(QStringLiteral("passwordField"));
    // textEdited fires only on the user's own edits, not on the programmatic text changes
    // refresh() makes, so writing the members back into the fields does not loop.
    connect(m_emailField, &QLineEdit::textEdited, this, &AccountStep::setEmail);
    connect(m_passwordField, &QLineEdit::textEdited, this, &AccountStep::setPassword);
    fields->addWidget(m_emailField, 0, Qt::AlignHCenter);
    fields->addWidget(m_passwordField, 0, Qt::AlignHCenter);
    form->addLayout(fields);

    m_forgotButton = WizardUi::borderlessButton(QStringLiteral("Forgot Password?"), m_formView);
    m_forgotButton->setObjectName(QStringLiteral("forgotPasswordButton"));
    m_forgotButton->setAutoDefault(false);
    connect(m_forgotButton, &QPushButton::clicked, this, &AccountStep::openForgotPassword);
    form->addWidget(m_forgotButton, 0, Qt::AlignHCenter);

    m_errorLabel = makeErrorLabel(m_formView);
    m_errorLabel->setObjectName(QStringLiteral("errorLabel"));
    form->addWidget(m_errorLabel);
    form->addStretch(1);

    // Created without text; refresh() labels it "Sign In" or "Create Account" through setBusy
    // according to the mode.
    m_submitButton = WizardUi::prominentButton(QString(), m_formView);
    m_submitButton->setObjectName(QStringLiteral("submitButton"));
    m_submitProgress = WizardUi::busyIndicator(m_submitButton, 80);
    connect(m_submitButton, &QPushButton::clicked, this, &AccountStep::submit);
    form->addLayout(WizardUi::forwardRow(m_submitButton));
    root->addWidget(m_formView, 1);

    // The signed-in view.
    m_signedInView = new QWidget(this);
    m_signedInView->setObjectName(QStringLiteral("signedInView"));
    auto *signedIn = new QVBoxLayout(m_signedInView);
    signedIn->setContentsMargins(0, 0, 0, 0);
    signedIn->setSpacing(12);
    signedIn->addWidget(WizardUi::symbolLabel(QStringLiteral("checkmark.circle.fill"), 40, ViewStyle::green(),
                                              m_signedInView),
                        0, Qt::AlignHCenter);
    m_signedInLabel = WizardUi::label(QString(), WizardUi::TextStyle::headline, m_signedInView);
    m_signedInLabel->setObjectName(QStringLiteral("signedInLabel"));
    signedIn->addWidget(m_signedInLabel, 0, Qt::AlignHCenter);
    signedIn->addWidget(WizardUi::paragraph(QStringLiteral("Your relay account is already configured."), 0,
                                            WizardUi::TextStyle::body, m_signedInView));
    signedIn->addStretch(1);
    auto *different = new QPushButton(QStringLiteral("Use Different Account"), m_signedInView);
    different->setObjectName(QStringLiteral("useDifferentAccountButton"));
    different->setAutoDefault(false);
    connect(different, &QPushButton::clicked, this, &AccountStep::useDifferentAccount);
    auto *next = WizardUi::prominentButton(QStringLiteral("Continue"), m_signedInView);
    m_continueButton = next;
    next->setObjectName(QStringLiteral("continueButton"));
    // A step built without a callback has a Continue button that does nothing.
    connect(next, &QPushButton::clicked, this, [this] {
        if (m_onNext)
            m_onNext();
    });
    signedIn->addLayout(WizardUi::forwardRow(next, different));
    root->addWidget(m_signedInView, 1);

    // buildSheet must run before refresh(), whose second half writes to the sheet's widgets;
    // checkExistingSession runs first so the first refresh already shows the signed-in view when a
    // session is stored.
    buildSheet();
    checkExistingSession();
    refresh();
}

AccountStep::~AccountStep() = default;

// The sheet is created once as a child dialog and reused on every open; which stage shows is
// decided in refresh() from m_resetStep.
void AccountStep::buildSheet()
{
    m_sheet = new QDialog(this);
    ViewStyle::showFocus(m_sheet);
    m_sheet->setObjectName(QStringLiteral("resetSheet"));
    m_sheet->setWindowTitle(QStringLiteral("Reset Password"));
    m_sheet->setWindowModality(Qt::WindowModal);
    m_sheet->setFixedSize(400, 350);
    // Whenever the dialog finishes (Escape rejects it, for one) the flag is cleared, so the next
    // refresh() does not open it again.
    connect(m_sheet, &QDialog::finished, this, [this] {
        m_showForgotPassword = false;
        refresh();
    });

    auto *layout = new QVBoxLayout(m_sheet);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);
    layout->addWidget(
        WizardUi::boldLabel(QStringLiteral("Reset Password"), WizardUi::TextStyle::title2, m_sheet), 0,
        Qt::AlignHCenter);

    // Stage 0: ask for a code.
    m_stage0 = new QWidget(m_sheet);
    auto *stage0 = new QVBoxLayout(m_stage0);
    stage0->setContentsMargins(0, 0, 0, 0);
    stage0->setSpacing(20);
    stage0->addWidget(
        WizardUi::paragraph(QStringLiteral("Enter your email address and we'll send you a reset code."), 0,
                            WizardUi::TextStyle::body, m_stage0));
    m_resetEmailField = makeField(QStringLiteral("Email"), m_stage0);
    m_resetEmailField->setObjectName(QStringLiteral("resetEmailField"));
    // Edits the same m_email as the sign-in form, so a change in either field shows in the other
    // after refresh().
    connect(m_resetEmailField, &QLineEdit::textEdited, this, &AccountStep::setEmail);
    stage0->addWidget(m_resetEmailField, 0, Qt::AlignHCenter);
    m_sendCodeButton = WizardUi::prominentButton(QString(), m_stage0);
    m_sendCodeButton->setObjectName(QStringLiteral("sendResetCodeButton"));
    m_sendCodeButton->setMinimumWidth(160);
    m_sendCodeProgress = WizardUi::busyIndicator(m_sendCodeButton, 120);
    connect(m_sendCodeButton, &QPushButton::clicked, this, &AccountStep::requestResetCode);
    stage0->addWidget(m_sendCodeButton, 0, Qt::AlignHCenter);
    layout->addWidget(m_stage0);

    // Stage 1: the code and the new password.
    m_stage1 = new QWidget(m_sheet);
    auto *stage1 = new QVBoxLayout(m_stage1);
    stage1->setContentsMargins(0, 0, 0, 0);
    stage1->setSpacing(20);
    m_stage1Text = WizardUi::paragraph(QString(), 0, WizardUi::TextStyle::body, m_stage1);
    stage1->addWidget(m_stage1Text);
    // canResetPassword() only enables Reset once this holds exactly 6 characters and the new
    // password at least 8.
    m_resetCodeField = makeField(QStringLiteral("6-digit code"), m_stage1);
    m_resetCodeField->setObjectName(QStringLiteral("resetCodeField"));
    connect(m_resetCodeField, &QLineEdit::textEdited, this, &AccountStep::setResetCode);
    stage1->addWidget(m_resetCodeField, 0, Qt::AlignHCenter);
    m_newPasswordField = makeField(QStringLiteral("New password (8+ characters)"), m_stage1, true);
    m_newPasswordField->setObjectName(QStringLiteral("newPasswordField"));
    connect(m_newPasswordField, &QLineEdit::textEdited, this, &AccountStep::setNewPassword);
    stage1->addWidget(m_newPasswordField, 0, Qt::AlignHCenter);
    m_resetButton = WizardUi::prominentButton(QString(), m_stage1);
    m_resetButton->setObjectName(QStringLiteral("resetPasswordButton"));
    m_resetButton->setMinimumWidth(160);
    m_resetProgress = WizardUi::busyIndicator(m_resetButton, 120);
    connect(m_resetButton, &QPushButton::clicked, this, &AccountStep::resetPassword);
    stage1->addWidget(m_resetButton, 0, Qt::AlignHCenter);
    layout->addWidget(m_stage1);

    // Done.
    m_stageDone = new QWidget(m_sheet);
    auto *done = new QVBoxLayout(m_stageDone);
    done->setContentsMargins(0, 0, 0, 0);
    done->setSpacing(20);
    done->addWidget(
        WizardUi::symbolLabel(QStringLiteral("checkmark.circle.fill"), 40, ViewStyle::green(), m_stageDone),
        0, Qt::AlignHCenter);
    m_doneMessage = WizardUi::paragraph(QString(), 0, WizardUi::TextStyle::body, m_stageDone);
    m_doneMessage->setObjectName(QStringLiteral("resetDoneMessage"));
    done->addWidget(m_doneMessage);
    auto *back = WizardUi::prominentButton(QStringLiteral("Back to Sign In"), m_stageDone);
    m_backToSignInButton = back;
    back->setObjectName(QStringLiteral("backToSignInButton"));
    connect(back, &QPushButton::clicked, this, &AccountStep::closeResetSheet);
    done->addWidget(back, 0, Qt::AlignHCenter);
    layout->addWidget(m_stageDone);

    // Shows the same m_errorMessage as the form's error label, whichever request set it.
    m_sheetError = makeErrorLabel(m_sheet);
    m_sheetError->setObjectName(QStringLiteral("resetErrorLabel"));
    layout->addWidget(m_sheetError);
    // Green text for the server's message, such as the one sent with the reset code; refresh()
    // hides it on the done stage, where m_doneMessage shows it instead.
    m_sheetMessage = WizardUi::label(QString(), WizardUi::TextStyle::callout, m_sheet);
    m_sheetMessage->setObjectName(QStringLiteral("resetMessageLabel"));
    m_sheetMessage->setWordWrap(true);
    m_sheetMessage->setAlignment(Qt::AlignCenter);
    ViewStyle::setTextColour(m_sheetMessage, ViewStyle::green());
    layout->addWidget(m_sheetMessage);
    layout->addStretch(1);

    // Shown only in stages 0 and 1; Cancel and Back to Sign In both end in closeResetSheet.
    m_cancelButton = WizardUi::borderlessButton(QStringLiteral("Cancel"), m_sheet);
    m_cancelButton->setObjectName(QStringLiteral("cancelResetButton"));
    m_cancelButton->setAutoDefault(false);
    ViewStyle::setTextColour(m_cancelButton, ViewStyle::secondary());
    m_cancelButton->setStyleSheet(ViewStyle::linkButtonStyle(ViewStyle::secondary()));
    connect(m_cancelButton, &QPushButton::clicked, this, &AccountStep::closeResetSheet);
    layout->addWidget(m_cancelButton, 0, Qt::AlignHCenter);
}

// Rewrites every widget from the members, so it can run after any change in any order; the sheet
// part is skipped while m_sheet is null.
void AccountStep::refresh()
{
    m_formView->setVisible(!m_alreadySignedIn);
    m_signedInView->setVisible(m_alreadySignedIn);
    // Return answers the view's blue button, wherever the focus is.
    (m_alreadySignedIn ? m_continueButton : m_submitButton)->setDefault(true);

    m_signInMode->setChecked(m_isLogin);
    m_createMode->setChecked(!m_isLogin);
    WizardUi::syncText(m_emailField, m_email);
    WizardUi::syncText(m_passwordField, m_password);
    m_forgotButton->setVisible(m_isLogin);
    m_errorLabel->setText(m_errorMessage.value_or(QString()));
    m_errorLabel->setVisible(m_errorMessage.has_value());
    // Enabled state and the busy label both follow m_isLoading, so the button is disabled and busy
    // while a request runs.
    m_submitButton->setEnabled(canSubmit());
    WizardUi::setBusy(m_submitButton, m_submitProgress, m_isLoading,
                      m_isLogin ? QStringLiteral("Sign In") : QStringLiteral("Create Account"));
    // Set even while the view is hidden, so it is right the moment useDifferentAccount or a stored
    // session switches views.
    m_signedInLabel->setText(QStringLiteral("Signed in as ") + m_email);

    if (!m_sheet)
        return;
    // Step 0 shows the email stage, 1 the code stage, and any other value (2 after a successful
    // reset) the done stage.
    const bool stage0 = m_resetStep == 0, stage1 = m_resetStep == 1, done = !stage0 && !stage1;
    m_stage0->setVisible(stage0);
    m_stage1->setVisible(stage1);
    m_stageDone->setVisible(done);
    WizardUi::syncText(m_resetEmailField, m_email);
    m_sendCodeButton->setEnabled(canSendResetCode());
    // One loading flag drives all three buttons, and every can* check refuses while it is set, so
    // no second request starts while one is running.
    WizardUi::setBusy(m_sendCodeButton, m_sendCodeProgress, m_isLoading, QStringLiteral("Send Reset Code"));
    m_stage1Text->setText(QStringLiteral("Enter the 6-digit code sent to ") + m_email +
                          QStringLiteral(" and your new password."));
    WizardUi::syncText(m_resetCodeField, m_resetCode);
    WizardUi::syncText(m_newPasswordField, m_newPassword);
    m_resetButton->setEnabled(canResetPassword());
    WizardUi::setBusy(m_resetButton, m_resetProgress, m_isLoading, QStringLiteral("Reset Password"));
    // Falls back to fixed text when the reset reply left no message.
    m_doneMessage->setText(m_resetMessage.value_or(QStringLiteral("Password has been reset.")));
    m_sheetError->setText(m_errorMessage.value_or(QString()));
    m_sheetError->setVisible(m_errorMessage.has_value());
    m_sheetMessage->setText(m_resetMessage.value_or(QString()));
    // Stage 0 can still show an old error; stage 1 shows the message that came with the code; the
    // done stage shows it in m_doneMessage instead.
    m_sheetMessage->setVisible(m_resetMessage.has_value() && m_resetStep != 2);
    m_cancelButton->setVisible(stage0 || stage1);
    // Return answers the stage's blue button; a new stage starts at its first field.
    (stage0 ? m_sendCodeButton : stage1 ? m_resetButton : m_backToSignInButton)->setDefault(true);
    // -1 while the sheet is closed, so focus moves only when a stage first appears. Opening goes
    // from -1 to 0 and focuses the email field; typing keeps 0 and leaves the focus alone; the
    // code reply moves to 1 and focuses the code field; closing returns to -1 so the next open
    // focuses again.
    const int shownStage = m_showForgotPassword ? m_resetStep : -1;
    if (shownStage != m_focusedStage) {
        m_focusedStage = shownStage;
        if (m_showForgotPassword)
            FirstFocus::apply(m_sheet);
    }
    // open() shows the window-modal sheet without blocking; once the flag is cleared (Cancel, Back
    // to Sign In or the dialog finishing) it is hidden.
    if (m_showForgotPassword && !m_sheet->isVisible())
        m_sheet->open();
    else if (!m_showForgotPassword && m_sheet->isVisible())
        m_sheet->hide();
}

void AccountStep::setLogin(bool isLogin)
{
    m_isLogin = isLogin;
    refresh();
}

void AccountStep::setEmail(const QString &email)
{
    m_email = email;
    refresh();
}

void AccountStep::setPassword(const QString &password)
{
    m_password = password;
    refresh();
}

void AccountStep::setResetCode(const QString &code)
{
    m_resetCode = code;
    refresh();
}

void AccountStep::setNewPassword(const QString &password)
{
    m_newPassword = password;
    refresh();
}

// Checked by refresh() to enable the button and again at the start of submit(), so a call while
// disabled does nothing.
bool AccountStep::canSubmit() const
{
    return !m_email.isEmpty() && !m_password.isEmpty() && !m_isLoading;
}

bool AccountStep::canSendResetCode() const
{
    return !m_email.isEmpty() && !m_isLoading;
}

bool AccountStep::canResetPassword() const
{
    // Lengths are counted with WizardUi::graphemeCount rather than QString::size: a 5-character
    // code or a 7-character password leaves Reset disabled.
    return WizardUi::graphemeCount(m_resetCode) == 6 && WizardUi::graphemeCount(m_newPassword) >= 8 &&
           !m_isLoading;
}

// Needs both a signed-in session and a non-empty stored email; otherwise the form stays. It does
// not refresh itself: the constructor does that next.
void AccountStep::checkExistingSession()
{
    if (!m_session.isSignedIn())
        return;
    const QString stored = m_session.accountEmail();
    if (stored.isEmpty())
        return;
    m_email = stored;
    m_alreadySignedIn = true;
}

void AccountStep::submit()
{
    if (!canSubmit())
        return;
    // Setting the flag and refreshing before the request disables the button at once, so a second
    // click cannot send the request again.
    m_isLoading = true;
    m_errorMessage.reset();
    refresh();

    // The reply is stored even when the step has gone; it is only shown while the step lives.
    QPointer<AccountStep> self(this);
    // A copy of the callback, so a successful reply can still move the wizard on after the step is
    // gone.
    auto onNext = m_onNext;
    // A failure shows the error and stays on the form; a success clears the loading state and then
    // calls onNext, even when the step no longer exists.
    auto done = [self, onNext](Result<void> result) {
        if (!result.isOk()) {
            if (self) {
                self->m_isLoading = false;
                self->m_errorMessage = result.error().description();
                self->refresh();
            }
            return;
        }
        if (self) {
            self->m_isLoading = false;
            self->refresh();
        }
        if (onNext)
            onNext();
    };
    // Sign-in names the setup-wizard role; sign-up takes only the email and password. Both replies
    // go through the same handler.
    if (m_isLogin)
        m_session.signIn(AccountSession::Role::setupWizard, m_email, m_password, done);
    else
        m_session.signUp(m_email, m_password, done);
}

// Only local state changes: m_session is not called. The focus goes to the form's first field once
// refresh() has made the form visible.
void AccountStep::useDifferentAccount()
{
    m_alreadySignedIn = false;
    m_email.clear();
    m_password.clear();
    refresh();
    FirstFocus::apply(m_formView);
}

// Each opening starts at stage 0 with the code, new password and messages cleared; m_email is
// kept, so the sheet's email field shows what the form held.
void AccountStep::openForgotPassword()
{
    m_resetStep = 0;
    m_resetCode.clear();
    m_newPassword.clear();
    m_resetMessage.reset();
    m_errorMessage.reset();
    m_showForgotPassword = true;
    refresh();
}

// Shared start of both reset requests: clearing both messages keeps earlier text from showing
// while the reply is awaited.
void AccountStep::beginResetRequest()
{
    m_isLoading = true;
    m_errorMessage.reset();
    m_resetMessage.reset();
    refresh();
}

void AccountStep::requestResetCode()
{
    if (!canSendResetCode())
        return;
    beginResetRequest();
    QPointer<AccountStep> self(this);
    // A reply that arrives after the step is gone is dropped. Success keeps the server's message
    // and moves to stage 1; failure stays on stage 0 and shows the error.
    m_session.requestResetCode(m_email, [self](Result<QString> result) {
        if (!self)
            return;
        self->m_isLoading = false;
        if (result.isOk()) {
            self->m_resetMessage = result.value();
            self->m_resetStep = 1;
        } else {
            self->m_errorMessage = result.error().description();
        }
        self->refresh();
    });
}

void AccountStep::resetPassword()
{
    if (!canResetPassword())
        return;
    beginResetRequest();
    QPointer<AccountStep> self(this);
    // Success moves to the done stage and clears the new password; failure stays on stage 1 with
    // the error shown.
    m_session.resetPassword(m_email, m_resetCode, m_newPassword, [self](Result<QString> result) {
        if (!self)
            return;
        self->m_isLoading = false;
        if (result.isOk()) {
            self->m_resetMessage = result.value();
            self->m_resetStep = 2;
            self->m_newPassword.clear();
        } else {
            self->m_errorMessage = result.error().description();
        }
        self->refresh();
    });
}

// Only hides the sheet through refresh(); the stage and fields stay as they are until the next
// openForgotPassword resets them.
void AccountStep::closeResetSheet()
{
    m_showForgotPassword = false;
    refresh();
}
