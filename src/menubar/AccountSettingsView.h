#pragma once

// The "Bridge & Account Settings" window's content: renames this bridge (sent to the relay in the
// agent card) and signs in to or out of the relay account whose token the pairing steps use.

#include "bridge/BridgeManager.h"

#include <QWidget>

#include <optional>

class AccountSession;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

class AccountSettingsView : public QWidget
{
    Q_OBJECT
public:
    // With `bridge`, "Signed in" also says when the relay refuses this bridge's token.
    explicit AccountSettingsView(AccountSession &session, const BridgeManager *bridge = nullptr,
                                 QWidget *parent = nullptr);

    static constexpr int maxBridgeNameLength = 30;

    // Runs each time the view comes on screen: name, e-mail, signed-in from the stored values.
    void loadAccountState();
    // Return in the name field: keep the first 30 characters and store them.
    void commitBridgeName();
    void signIn();
    void signOut();

    bool isSignedIn() const { return m_isSignedIn; }
    bool isLoading() const { return m_isLoading; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }

    // The first `count` characters as a person sees them (grapheme clusters).
    static QString leadingCharacters(const QString &text, int count);

Q_SIGNALS:
    // A sign-in request has ended, either way.
    void signInFinished(bool succeeded);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void updateState();

    AccountSession &m_session;
    QString m_email;
    bool m_isSignedIn = false;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;

    QLineEdit *m_bridgeName = nullptr;
    QStackedWidget *m_accountStack = nullptr;
    QLabel *m_emailLabel = nullptr;
    QLabel *m_signedInLabel = nullptr;
    const BridgeManager *m_bridge = nullptr;
    QLineEdit *m_signInEmail = nullptr;
    QLineEdit *m_signInPassword = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_signInButton = nullptr;
};
