/*
 * Shows an editable bridge name and a two-page account area: a sign-in form, and a signed-in
 * summary with a sign-out button. The view keeps its own copy of the email, the signed-in flag,
 * the loading flag and the error. That copy is filled from the account session on every show and
 * changed by sign-in and sign-out. Only updateState maps this copy onto the widgets, and every
 * change ends by calling it. The bridge, when given, only adds a warning to the signed-in line
 * while its state is tokenRefused.
 */
#include "menubar/AccountSettingsView.h"

#include "bridge/AccountSession.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"
#include "platform/SystemInfo.h"
#include "widgets/SymbolIcon.h"
#include "widgets/ViewStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

// Steps grapheme boundaries and cuts at the count-th one, so clusters are never split. For
// example, with count 2 and "éab" (é as e plus a combining accent) the result is "éa", three
// UTF-16 units. Text of count clusters or fewer comes back whole, and a count of 0 or less gives
// an empty string.
QString AccountSettingsView::leadingCharacters(const QString &text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int taken = 0;
    while (taken < count) {
        if (finder.toNextBoundary() < 0)
            return text;
        ++taken;
    }
    return text.left(finder.position());
}

AccountSettingsView::AccountSettingsView(AccountSession &session, const BridgeManager *bridge,
                                         QWidget *parent)
    : QWidget(parent), m_session(session), m_bridge(bridge)
{
    setObjectName(QStringLiteral("accountSettingsView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    layout->addWidget(
        ViewStyle::label(QStringLiteral("Bridge Name"), ViewStyle::TextStyle::Title3, {}, true, this));
    m_bridgeName = new QLineEdit(this);
    m_bridgeName->setObjectName(QStringLiteral("bridgeNameField"));
    m_bridgeName->setPlaceholderText(QStringLiteral("e.g. Living Room PC"));
    layout->addWidget(m_bridgeName);
    // Only Return commits the name; editing the field and leaving it stores nothing.
    connect(m_bridgeName, &QLineEdit::returnPressed, this, &AccountSettingsView::commitBridgeName);
    layout->addWidget(
        ViewStyle::label(QStringLiteral("This name appears in the Olvara app when switching agents."),
                         ViewStyle::TextStyle::Caption, ViewStyle::secondary(), false, this));

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    layout->addWidget(
        ViewStyle::label(QStringLiteral("Relay Account"), ViewStyle::TextStyle::Title3, {}, true, this));

    m_accountStack = new QStackedWidget(this);

    auto *formPage = new QWidget(m_accountStack);
    auto *form = new QVBoxLayout(formPage);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(12);
    m_signInEmail = new QLineEdit(formPage);
    m_signInEmail->setObjectName(QStringLiteral("signInEmailField"));
    m_signInEmail->setPlaceholderText(QStringLiteral("Email"));
    m_signInPassword = new QLineEdit(formPage);
    m_signInPassword->setObjectName(QStringLiteral("signInPasswordField"));
    m_signInPassword->setPlaceholderText(QStringLiteral("Password"));
    m_signInPassword->setEchoMode(QLineEdit::Password);
    m_error = ViewStyle::label(QString(), ViewStyle::TextStyle::Caption, ViewStyle::red(), false, formPage);
    m_error->setObjectName(QStringLiteral("errorLabel"));
    m_error->setWordWrap(true);
    m_signInButton = new QPushButton(QStringLiteral("Sign In"), formPage);
    m_signInButton->setObjectName(QStringLiteral("signInButton"));
    m_signInButton->setDefault(true);
    form->addWidget(m_signInEmail);
    form->addWidget(m_signInPassword);
    form->addWidget(m_error);
    form->addWidget(m_signInButton, 0, Qt::AlignHCenter);
    form->addStretch(1);
    // Every keystroke re-runs updateState, so the button is enabled as soon as both fields hold
    // text.
    connect(m_signInEmail, &QLineEdit::textChanged, this, &AccountSettingsView::updateState);
    connect(m_signInPassword, &QLineEdit::textChanged, this, &AccountSettingsView::updateState);
    connect(m_signInButton, &QPushButton::clicked, this, &AccountSettingsView::signIn);

    auto *signedInPage = new QWidget(m_accountStack);
    auto *row = new QHBoxLayout(signedInPage);
    row->setContentsMargins(0, 0, 0, 0);
    auto *person = new QLabel(signedInPage);
    person->setPixmap(SymbolIcon::pixmap(QStringLiteral("person.circle.fill"), 28, ViewStyle::accent()));
    row->addWidget(person, 0, Qt::AlignTop);
    auto *column = new QVBoxLayout;
    m_emailLabel = new QLabel(signedInPage);
    m_emailLabel->setTextFormat(Qt::PlainText);
    m_emailLabel->setObjectName(QStringLiteral("emailLabel"));
    QFont medium = m_emailLabel->font();
    medium.setWeight(QFont::Medium);
    m_emailLabel->setFont(medium);
    column->addWidget(m_emailLabel);
    m_signedInLabel = ViewStyle::label(QStringLiteral("Signed in"), ViewStyle::TextStyle::Caption,
                                       ViewStyle::secondary(), false, signedInPage);
    m_signedInLabel->setObjectName(QStringLiteral("signedInLabel"));
    m_signedInLabel->setWordWrap(true);
    column->addWidget(m_signedInLabel);
    column->addStretch(1);
    row->addLayout(column);
    row->addStretch(1);
    auto *signOut = new QPushButton(QStringLiteral("Sign Out"), signedInPage);
    signOut->setObjectName(QStringLiteral("signOutButton"));
    ViewStyle::setTextColour(signOut, ViewStyle::red());
    row->addWidget(signOut, 0, Qt::AlignTop);
    connect(signOut, &QPushButton::clicked, this, &AccountSettingsView::signOut);

    // The page order matters: updateState selects index 0 for the form and index 1 for the
    // signed-in page.
    m_accountStack->addWidget(formPage);
    m_accountStack->addWidget(signedInPage);
    layout->addWidget(m_accountStack, 1);

    // Without a bridge, the refused warning never shows.
    if (m_bridge)
        connect(m_bridge, &BridgeManager::connectionStateChanged, this, &AccountSettingsView::updateState);
    // This runs before any account state is loaded; showEvent loads it each time the view is
    // shown.
    updateState();
}

void AccountSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    loadAccountState();
}

void AccountSettingsView::loadAccountState()
{
    // Before a name is stored this shows the machine's own.
    std::optional<QString> name = Settings::shared().storedBridgeName();
    if (!name) {
        name = prettyHostName();
        // An empty host name, or the literal "Unknown", falls back to bridgeNameDefault.
        if (name->isEmpty() || *name == QLatin1String("Unknown"))
            name = QString(SettingsKey::bridgeNameDefault);
    }
    // Every show overwrites the field, so an edit not committed with Return is lost when the view
    // is shown again.
    m_bridgeName->setText(*name);
    m_email = m_session.accountEmail();
    m_isSignedIn = m_session.isSignedIn();
    updateState();
}

void AccountSettingsView::commitBridgeName()
{
    // Cut to maxBridgeNameLength clusters and written back, so the field shows what is stored. An
    // empty name is passed on as is.
    const QString name = leadingCharacters(m_bridgeName->text(), maxBridgeNameLength);
    m_bridgeName->setText(name);
    Settings::shared().setBridgeName(name);
}

void AccountSettingsView::signIn()
{
    const QString email = m_signInEmail->text();
    const QString password = m_signInPassword->text();
    // m_isLoading keeps a second request from starting while one is outstanding.
    if (email.isEmpty() || password.isEmpty() || m_isLoading)
        return;
    m_isLoading = true;
    // Clears the previous error before the request, so it is hidden while loading.
    m_errorMessage.reset();
    updateState();

    // A late success still stores the account, even when the window has gone.
    QPointer<AccountSettingsView> self(this);
    m_session.signIn(AccountSession::Role::settingsWindow, email, password,
                     [self, email](Result<void> result) {
                         // The QPointer is null once the view is deleted, so the callback then
                         // returns before touching any member.
                         if (!self)
                             return;
                         if (result.isOk()) {
                             // The email that was typed is kept, not one reported by the session.
                             self->m_email = email;
                             self->m_isSignedIn = true;
                         } else {
                             self->m_errorMessage = result.error().description();
                         }
                         self->m_isLoading = false;
                         self->updateState();
                         // Emitted after the widget update, so listeners see the final state.
                         Q_EMIT self->signInFinished(result.isOk());
                     });
}

void AccountSettingsView::signOut()
{
    // The local state is cleared at once, without waiting on the session.
    m_session.signOut();
    m_email.clear();
    m_isSignedIn = false;
    updateState();
}

void AccountSettingsView::updateState()
{
    m_accountStack->setCurrentIndex(m_isSignedIn ? 1 : 0);
    m_emailLabel->setText(m_email);
    // The account is fine, the bridge's own pairing is not.
    const bool refused = m_bridge && m_bridge->connectionState() == BridgeConnectionState::tokenRefused();
    m_signedInLabel->setText(refused ? QStringLiteral("Signed in, but ") +
                                           BridgeConnectionState::tokenRefused().message
                                     : QStringLiteral("Signed in"));
    ViewStyle::setTextColour(m_signedInLabel, refused ? ViewStyle::red() : ViewStyle::secondary());
    // Hidden rather than just emptied when there is no error, so the label takes no space in the
    // layout.
    m_error->setVisible(m_errorMessage.has_value());
    m_error->setText(m_errorMessage.value_or(QString()));
    m_signInButton->setText(m_isLoading ? QStringLiteral("Signing In…") : QStringLiteral("Sign In"));
    // Mirrors the guard in signIn, so the button is never enabled when a click would be ignored.
    m_signInButton->setEnabled(!m_signInEmail->text().isEmpty() && !m_signInPassword->text().isEmpty() &&
                               !m_isLoading);
}
