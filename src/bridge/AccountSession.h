#pragma once

// The person's relay account as the windows see it: sign-in, sign-up, password reset, sign-out, the
// pairing of this machine, and every read and write of the relay and bridge tokens. The windows
// only show it. Requests finish and store their result even when the window that asked has gone.

#include "bridge/PairingTask.h"
#include "platform/Error.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class KeychainManager;
class RelayAuthService;

class AccountSession : public QObject
{
    Q_OBJECT
public:
    // Who signs in. The setup wizard refuses a sign-in whose token the keyring would not keep; the
    // settings window counts the relay's answer and keeps the e-mail either way.
    enum class Role { settingsWindow, setupWizard };

    template <class T> using Completion = std::function<void(Result<T>)>;

    AccountSession(RelayAuthService &auth, KeychainManager &keychain, QObject *parent = nullptr);
    ~AccountSession() override;

    // A relay account token is stored.
    bool isSignedIn() const;
    // The stored account e-mail, empty when none.
    QString accountEmail() const;
    // A bridge token is stored (an empty one counts).
    bool isPaired() const;
    std::optional<QString> bridgeId() const;

    void signIn(Role role, const QString &email, const QString &password, Completion<void> done);
    void signUp(const QString &email, const QString &password, Completion<void> done);
    // Both give the relay's message for the person.
    void requestResetCode(const QString &email, Completion<QString> done);
    void resetPassword(const QString &email, const QString &code, const QString &newPassword,
                       Completion<QString> done);
    // Forgets the account token and e-mail; the bridge token stays.
    void signOut();

    // A fresh pairing code for the QR window; none when signed out or the relay refuses. `done` runs
    // once, never before this returns.
    void requestPairingCode(std::function<void(std::optional<QString>)> done);

    // The automatic pairing in flight, if any.
    PairingTask *runningAutomaticPairing() const { return m_automaticPairing.data(); }
    // Signed in: starts automatic pairing with the stored account token, or returns the one already
    // running. Signed out: none.
    PairingTask *startAutomaticPairing(const QString &bridgeName);
    PairingTask *startManualPairing(const QString &code, const QString &bridgeName);

    // Saves the bridge token, then the bridge's name and id. A token that cannot be saved stores
    // nothing and fails, so that the relay's token is never lost without a word.
    void storePairing(const QString &bridgeToken, const QString &bridgeId, const QString &bridgeName,
                      std::function<void(Result<void>)> done);

private:
    PairingTask::Store storeFunction();
    void finishSignIn(Role role, const QString &email, const QString &token, const Completion<void> &done);

    RelayAuthService &m_auth;
    KeychainManager &m_keychain;
    QPointer<PairingTask> m_automaticPairing;
};
