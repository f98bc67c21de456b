// The relay account step against the relay stand-in: sign-in and account creation, the signed-in
// view, the enable rules and the password reset sheet.

#include "WizardFixture.h"

#include "core/KeychainManager.h"
#include "platform/StoredNames.h"
#include "support/ShownText.h"
#include "wizard/AccountStep.h"

#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

class TestAccountStep : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void submitStoresTokenAndEmail_data();
    void submitStoresTokenAndEmail();
    void storesTheSubmittedEmail();
    void relayErrorsShowUnderTheForm_data();
    void relayErrorsShowUnderTheForm();
    void tokenThatCannotBeSavedKeepsTheStep();
    void existingSession_data();
    void existingSession();
    void useDifferentAccountKeepsStoredAccount();
    void submitEnableRule();
    void forgotPasswordOnlyWhenSigningIn();
    void resetPasswordFlow();
    void resetEnableRuleCountsVisibleCharacters_data();
    void resetEnableRuleCountsVisibleCharacters();
    void resetErrorStaysAfterClosingTheSheet();

private:
    // Builds a shown 472 by 460 step over the fixture's account session; its next callback only
    // increments m_nextCalls, so tests see the step finishing by that counter going from 0 to 1.
    std::unique_ptr<AccountStep> makeStep();
    // Looks up the named QLineEdit in `in`, or in the step when `in` is null, so fields of the
    // reset sheet can be reached by passing the sheet.
    void type(const char *field, const QString &text, QWidget *in = nullptr);
    QPushButton *button(const char *name) { return child<QPushButton>(m_step.get(), name); }

    std::unique_ptr<WizardFixture> m_fixture;
    std::unique_ptr<AccountStep> m_step;
    // Count of next callbacks made by the current step; reset in init so every test starts at
    // zero.
    int m_nextCalls = 0;
};

void TestAccountStep::init()
{
    m_fixture = std::make_unique<WizardFixture>();
    m_nextCalls = 0;
}

void TestAccountStep::cleanup()
{
    // The step goes first since it was built from the fixture's services; the fixture's destructor
    // then waits for connecting backends and clears the shared stores.
    m_step.reset();
    m_fixture.reset();
}

std::unique_ptr<AccountStep> TestAccountStep::makeStep()
{
    // services() is called here with no bridge manager, so when this is the first call the
    // fixture's WindowServices is made with nullptr.
    auto step = std::make_unique<AccountStep>(m_fixture->services().account, [this] { ++m_nextCalls; });
    step->resize(472, 460);
    // Shown so that the isVisible checks in the tests reflect the step's own show and hide rules;
    // a widget whose window is hidden always reports not visible.
    step->show();
    return step;
}

void TestAccountStep::type(const char *field, const QString &text, QWidget *in)
{
    auto *edit = (in ? in : m_step.get())->findChild<QLineEdit *>(QLatin1String(field));
    QVERIFY(edit);
    // Typed like a person: the selection is replaced, so the bound value follows every edit.
    edit->selectAll();
    // keyClicks with an empty string would type nothing and leave the old text selected, so one
    // Backspace deletes the selection and clears the field through a key event.
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Backspace);
    else
        QTest::keyClicks(edit, text);
}

void TestAccountStep::submitStoresTokenAndEmail_data()
{
    // Two rows: sign in expects a single request to /api/login, create account a single request to
    // /api/register.
    QTest::addColumn<bool>("createAccount");
    QTest::addColumn<QString>("path");
    QTest::addRow("sign in") << false << QStringLiteral("/api/login");
    QTest::addRow("create account") << true << QStringLiteral("/api/register");
}

void TestAccountStep::submitStoresTokenAndEmail()
{
    QFETCH(bool, createAccount);
    QFETCH(QString, path);
    QString token;
    // Only sign-in needs an account made beforehand; the token addAccount returns is compared with
    // the stored one at the end, while for a new account only a non-empty token is checked.
    if (!createAccount)
        token = m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    m_step = makeStep();
    // The mode is switched before typing, and the submit button's label confirms which mode is
    // active: "Create Account" or "Sign In".
    if (createAccount)
        QTest::mouseClick(button("modeCreateAccount"), Qt::LeftButton);
    QCOMPARE(button("submitButton")->text(),
             createAccount ? QStringLiteral("Create Account") : QStringLiteral("Sign In"));
    type("emailField", QStringLiteral("ada@example.com"));
    type("passwordField", QStringLiteral("pw"));
    QTest::mouseClick(button("submitButton"), Qt::LeftButton);
    // Checked right after the click, before the event loop runs: the step is loading and submit is
    // disabled while the request is in flight.
    QVERIFY(m_step->isLoading());
    QVERIFY(!button("submitButton")->isEnabled());

    // QTRY_COMPARE spins the event loop until the relay reply is handled and next has been called
    // exactly once.
    QTRY_COMPARE(m_nextCalls, 1);
    QVERIFY(!m_step->isLoading());
    // Exactly one request: both modes take a single relay call, and no other path is contacted.
    QCOMPARE(m_fixture->relayPaths(), QStringList{path});
    const auto request = m_fixture->relay.requests().first();
    // The credentials travel only in the JSON body, which must hold exactly the email and
    // password; the request carries no authorization header.
    QVERIFY(!request.headers.contains(QStringLiteral("authorization")));
    QCOMPARE(QJsonDocument::fromJson(request.body).object(),
             QJsonObject({{"email", "ada@example.com"}, {"password", "pw"}}));
    // Success leaves two traces: the relay token in the keychain under relayToken and the email in
    // settings under accountEmail.
    const std::optional<QString> stored = KeychainManager::shared().load(SecretName::relayToken);
    QVERIFY(stored && !stored->isEmpty());
    if (!createAccount)
        QCOMPARE(*stored, token);
    QCOMPARE(m_fixture->env.settings().stringValue(SettingsKey::accountEmail),
             QStringLiteral("ada@example.com"));
}

// The email saved is the one that went with the request; editing the field while the reply is
// pending must not change what is stored.
void TestAccountStep::storesTheSubmittedEmail()
{
    m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    m_step = makeStep();
    type("emailField", QStringLiteral("ada@example.com"));
    type("passwordField", QStringLiteral("pw"));
    QTest::mouseClick(button("submitButton"), Qt::LeftButton);
    // The field changes before the reply arrives.
    type("emailField", QStringLiteral("someone-else@example.com"));
    QTRY_COMPARE(m_nextCalls, 1);
    QCOMPARE(m_fixture->env.settings().stringValue(SettingsKey::accountEmail),
             QStringLiteral("ada@example.com"));
}

void TestAccountStep::relayErrorsShowUnderTheForm_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("shown");
    QTest::addRow("relay's text") << 0 << QByteArray() << QStringLiteral("Invalid email or password");
    QTest::addRow("status only") << 500 << QByteArray("oops") << QStringLiteral("HTTP 500");
    QTest::addRow("relay's text in markup")
        << 401 << QJsonDocument(QJsonObject{{QStringLiteral("error"), OlvaraTest::markupName()}}).toJson()
        << OlvaraTest::markupName();
}

void TestAccountStep::relayErrorsShowUnderTheForm()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);
    if (status)
        m_fixture->relay.setScriptedReply(QStringLiteral("POST"), QStringLiteral("/api/login"),
                                          {status, body, {}});
    m_step = makeStep();
    type("emailField", QStringLiteral("nobody@example.com"));
    type("passwordField", QStringLiteral("wrong"));
    QTest::mouseClick(button("submitButton"), Qt::LeftButton);
    QTRY_VERIFY(!m_step->isLoading());
    // A failed submission shows its message under the form, does not call next, stores neither
    // token nor email, and enables submit again.
    QCOMPARE(m_step->errorMessage(), std::optional<QString>(shown));
    auto *error = child<QLabel>(m_step.get(), "errorLabel");
    QVERIFY(error->isVisible());
    QCOMPARE(OlvaraTest::shownText(error), shown);
    QCOMPARE(m_nextCalls, 0);
    QVERIFY(!KeychainManager::shared().load(SecretName::relayToken));
    QVERIFY(!m_fixture->env.settings().contains(SettingsKey::accountEmail));
    QVERIFY(button("submitButton")->isEnabled());
}

// The relay accepts the login but the secrets store rejects writes: the step reports an error
// mentioning the keyring, does not call next and does not save the email.
void TestAccountStep::tokenThatCannotBeSavedKeepsTheStep()
{
    m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    m_fixture->env.secrets().setFailWrites(true);
    m_step = makeStep();
    type("emailField", QStringLiteral("ada@example.com"));
    type("passwordField", QStringLiteral("pw"));
    QTest::mouseClick(button("submitButton"), Qt::LeftButton);
    QTRY_VERIFY(!m_step->isLoading());
    QVERIFY(m_step->errorMessage());
    QVERIFY(m_step->errorMessage()->contains(QStringLiteral("keyring")));
    QCOMPARE(m_nextCalls, 0);
    QVERIFY(!m_fixture->env.settings().contains(SettingsKey::accountEmail));
}

void TestAccountStep::existingSession_data()
{
    // Rows: the signed-in view needs both a stored token and a non-empty email; a token with an
    // empty email, or an email with no token, shows the form.
    QTest::addColumn<bool>("token");
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("signedIn");
    QTest::addRow("token and email") << true << QStringLiteral("ada@example.com") << true;
    QTest::addRow("token, empty email") << true << QString() << false;
    QTest::addRow("email only") << false << QStringLiteral("ada@example.com") << false;
}

void TestAccountStep::existingSession()
{
    QFETCH(bool, token);
    QFETCH(QString, email);
    QFETCH(bool, signedIn);
    if (token)
        KeychainManager::shared().save(SecretName::relayToken, QStringLiteral("relay-token"));
    // In the "token, empty email" row a null QString is stored, which must count as not signed in.
    m_fixture->env.settings().setValue(SettingsKey::accountEmail, email);
    m_step = makeStep();
    QCOMPARE(m_step->alreadySignedIn(), signedIn);
    QCOMPARE(child<QWidget>(m_step.get(), "signedInView")->isVisible(), signedIn);
    QCOMPARE(child<QWidget>(m_step.get(), "formView")->isVisible(), !signedIn);
    if (!signedIn)
        return;
    QCOMPARE(child<QLabel>(m_step.get(), "signedInLabel")->text(),
             QStringLiteral("Signed in as ada@example.com"));
    // Continue from the signed-in view calls next at once, without waiting and without any relay
    // request.
    QTest::mouseClick(button("continueButton"), Qt::LeftButton);
    QCOMPARE(m_nextCalls, 1);
    QVERIFY(m_fixture->relay.requests().isEmpty());
}

// Switching to the form from the signed-in view clears both fields but leaves the stored token and
// email as they were; the create-account mode chosen just before is kept.
void TestAccountStep::useDifferentAccountKeepsStoredAccount()
{
    KeychainManager::shared().save(SecretName::relayToken, QStringLiteral("relay-token"));
    m_fixture->env.settings().setValue(SettingsKey::accountEmail, QStringLiteral("ada@example.com"));
    m_step = makeStep();
    QTest::mouseClick(button("modeCreateAccount"), Qt::LeftButton); // the mode survives the switch
    QTest::mouseClick(button("useDifferentAccountButton"), Qt::LeftButton);
    QVERIFY(!m_step->alreadySignedIn());
    QVERIFY(child<QWidget>(m_step.get(), "formView")->isVisible());
    QCOMPARE(child<QLineEdit>(m_step.get(), "emailField")->text(), QString());
    QCOMPARE(child<QLineEdit>(m_step.get(), "passwordField")->text(), QString());
    QVERIFY(!m_step->isLogin());
    QCOMPARE(KeychainManager::shared().load(SecretName::relayToken),
             std::optional<QString>(QStringLiteral("relay-token")));
    QCOMPARE(m_fixture->env.settings().stringValue(SettingsKey::accountEmail),
             QStringLiteral("ada@example.com"));
}

// Submit is enabled only while both email and password are non-empty; a one-character email and a
// one-character password are enough, and clearing the email disables it again.
void TestAccountStep::submitEnableRule()
{
    m_step = makeStep();
    QVERIFY(!button("submitButton")->isEnabled());
    type("emailField", QStringLiteral("a"));
    QVERIFY(!button("submitButton")->isEnabled());
    type("passwordField", QStringLiteral("x")); // the relay decides what a good password is
    QVERIFY(button("submitButton")->isEnabled());
    type("emailField", QString());
    QVERIFY(!button("submitButton")->isEnabled());
}

// The forgot-password button follows the mode: shown when signing in, hidden when creating an
// account, shown again on switching back.
void TestAccountStep::forgotPasswordOnlyWhenSigningIn()
{
    m_step = makeStep();
    QVERIFY(button("forgotPasswordButton")->isVisible());
    QTest::mouseClick(button("modeCreateAccount"), Qt::LeftButton);
    QVERIFY(!button("forgotPasswordButton")->isVisible());
    QTest::mouseClick(button("modeSignIn"), Qt::LeftButton);
    QVERIFY(button("forgotPasswordButton")->isVisible());
}

// Walks the reset sheet through its stages: 0 asks for the email, 1 after a code is sent, 2 after
// the password is reset, then back to the form.
void TestAccountStep::resetPasswordFlow()
{
    m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("old-password"));
    QSignalSpy codes(&m_fixture->relay, &RelayStandin::resetCodeIssued);
    m_step = makeStep();
    type("emailField", QStringLiteral("ada@example.com"));
    type("passwordField", QStringLiteral("old-password"));
    QTest::mouseClick(button("forgotPasswordButton"), Qt::LeftButton);
    QDialog *sheet = m_step->resetSheet();
    QVERIFY(sheet->isVisible());
    // The sheet's email field starts with the email typed into the form.
    QCOMPARE(sheet->findChild<QLineEdit *>(QStringLiteral("resetEmailField"))->text(),
             QStringLiteral("ada@example.com"));

    // Stage 1 shows a message that does not reveal whether the account exists, and a cancel
    // button.
    QTest::mouseClick(child<QPushButton>(sheet, "sendResetCodeButton"), Qt::LeftButton);
    QTRY_COMPARE(m_step->resetStep(), 1);
    QCOMPARE(codes.size(), 1);
    auto *message = child<QLabel>(sheet, "resetMessageLabel");
    QVERIFY(message->isVisible());
    QCOMPARE(message->text(), QStringLiteral("If an account exists, a reset code has been sent"));
    QVERIFY(child<QPushButton>(sheet, "cancelResetButton")->isVisible());

    // The code and new password are typed into the sheet, so the sheet is passed as the place to
    // look for the fields.
    type("resetCodeField", codes.first().at(1).toString(), sheet);
    type("newPasswordField", QStringLiteral("new-password"), sheet);
    QTest::mouseClick(child<QPushButton>(sheet, "resetPasswordButton"), Qt::LeftButton);
    // On success the message and cancel button are hidden, the typed new password is cleared, and
    // the last request carries exactly email, code and newPassword.
    QTRY_COMPARE(m_step->resetStep(), 2);
    QCOMPARE(child<QLabel>(sheet, "resetDoneMessage")->text(), QStringLiteral("Password has been reset"));
    QVERIFY(!message->isVisible());
    QVERIFY(!child<QPushButton>(sheet, "cancelResetButton")->isVisible());
    QCOMPARE(m_step->newPassword(), QString());
    QCOMPARE(QJsonDocument::fromJson(m_fixture->relay.requests().last().body).object(),
             QJsonObject({{"email", "ada@example.com"},
                          {"code", codes.first().at(1).toString()},
                          {"newPassword", "new-password"}}));

    // Going back closes the sheet and returns to the form with its email and old password
    // untouched.
    QTest::mouseClick(child<QPushButton>(sheet, "backToSignInButton"), Qt::LeftButton);
    QVERIFY(!sheet->isVisible());
    QVERIFY(child<QWidget>(m_step.get(), "formView")->isVisible());
    QCOMPARE(child<QLineEdit>(m_step.get(), "emailField")->text(), QStringLiteral("ada@example.com"));
    QCOMPARE(child<QLineEdit>(m_step.get(), "passwordField")->text(), QStringLiteral("old-password"));
    // The sheet starts at its first stage when opened again.
    QTest::mouseClick(button("forgotPasswordButton"), Qt::LeftButton);
    QCOMPARE(m_step->resetStep(), 0);
}

void TestAccountStep::resetEnableRuleCountsVisibleCharacters_data()
{
    // The reset button needs a code of exactly six visible characters and a password of at least
    // eight: five or seven code characters fail, and a seven-character password fails.
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("enabled");
    QTest::addRow("five") << QStringLiteral("12345") << QStringLiteral("password") << false;
    QTest::addRow("seven") << QStringLiteral("1234567") << QStringLiteral("password") << false;
    QTest::addRow("short password") << QStringLiteral("123456") << QStringLiteral("passwor") << false;
    QTest::addRow("six and eight") << QStringLiteral("abc-de") << QStringLiteral("password") << true;
    // Six characters as seen, more than six UTF-16 units.
    QTest::addRow("emoji") << QStringLiteral("👍🏽👍🏽😀ééa") << QStringLiteral("pässwörd")
                           << true;
    // Six e each followed by a combining acute: twelve UTF-16 units but six visible characters, so
    // the button is enabled.
    QTest::addRow("combining marks") << QStringLiteral("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301")
                                     << QStringLiteral("password") << true;
}

void TestAccountStep::resetEnableRuleCountsVisibleCharacters()
{
    QFETCH(QString, code);
    QFETCH(QString, password);
    QFETCH(bool, enabled);
    m_step = makeStep();
    // Email and sheet are set up through the step's own methods, skipping the typing done in
    // resetPasswordFlow.
    m_step->setEmail(QStringLiteral("ada@example.com"));
    m_step->openForgotPassword();
    // Stage 1 is reached through a sent code.
    QTest::mouseClick(child<QPushButton>(m_step->resetSheet(), "sendResetCodeButton"), Qt::LeftButton);
    QTRY_COMPARE(m_step->resetStep(), 1);
    // Code and password are set directly on the step after stage 1 is reached, and the button's
    // enabled state is read from the sheet.
    m_step->setResetCode(code);
    m_step->setNewPassword(password);
    QCOMPARE(child<QPushButton>(m_step->resetSheet(), "resetPasswordButton")->isEnabled(), enabled);
}

// A 429 from /api/forgot-password leaves the sheet at stage 0 with the relay's text in its error
// label; after cancelling, the same text is shown in the step's own error label.
void TestAccountStep::resetErrorStaysAfterClosingTheSheet()
{
    m_step = makeStep();
    m_step->setEmail(QStringLiteral("ada@example.com"));
    m_step->openForgotPassword();
    m_fixture->relay.setScriptedReply(QStringLiteral("POST"), QStringLiteral("/api/forgot-password"),
                                      {429, QByteArray(R"({"error":"Too many requests"})"), {}});
    QTest::mouseClick(child<QPushButton>(m_step->resetSheet(), "sendResetCodeButton"), Qt::LeftButton);
    // The send fails, so loading ends without the sheet moving on.
    QTRY_VERIFY(!m_step->isLoading());
    QCOMPARE(m_step->resetStep(), 0);
    QCOMPARE(child<QLabel>(m_step->resetSheet(), "resetErrorLabel")->text(),
             QStringLiteral("Too many requests"));
    QTest::mouseClick(child<QPushButton>(m_step->resetSheet(), "cancelResetButton"), Qt::LeftButton);
    QVERIFY(!m_step->resetSheet()->isVisible());
    QCOMPARE(child<QLabel>(m_step.get(), "errorLabel")->text(), QStringLiteral("Too many requests"));
    QVERIFY(child<QLabel>(m_step.get(), "errorLabel")->isVisible());
}

QTEST_MAIN(TestAccountStep)
#include "tst_accountstep.moc"
