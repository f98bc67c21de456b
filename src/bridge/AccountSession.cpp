/*
 * Passes account requests to the relay auth service and keeps every token in the keychain. Sign-in
 * and sign-up both end in finishSignIn, which saves the relay token before the e-mail is recorded.
 * Pairing tasks get a store callback that ends in storePairing, which saves the bridge token
 * before the bridge's name and id. Signed-in and paired states are not cached: each query reads
 * the keychain again. Replies that need the session check it first and are dropped, without
 * calling done, when the session has gone.
 */
#include "bridge/AccountSession.h"

#include "bridge/PairingTask.h"
#include "core/KeychainManager.h"
#include "core/RelayAuthService.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/StoredNames.h"

#include <QMetaObject>

namespace {

const QString accountTokenNotSavedMessage =
    QStringLiteral("Signed in, but the account token could not be saved in the keyring. Please try again.");
const QString bridgeTokenNotSavedMessage =
    QStringLiteral("Paired, but the bridge token could not be saved in the keyring. Please try again.");

} // namespace

AccountSession::AccountSession(RelayAuthService &auth, KeychainManager &keychain, QObject *parent)
    : QObject(parent), m_auth(auth), m_keychain(keychain)
{
}

AccountSession::~AccountSession() = default;

bool AccountSession::isSignedIn() const
{
    // A synchronous keychain read on every call, so the answer follows a token saved or removed
    // elsewhere.
    return m_keychain.load(SecretName::relayToken).has_value();
}

QString AccountSession::accountEmail() const
{
    return Settings::shared().accountEmail();
}

bool AccountSession::isPaired() const
{
    return m_keychain.load(SecretName::bridgeToken).has_value();
}

std::optional<QString> AccountSession::bridgeId() const
{
    return Settings::shared().bridgeId();
}

void AccountSession::signIn(Role role, const QString &email, const QString &password, Completion<void> done)
{
    // The session outlives every window: the reply is stored whoever asked.
    QPointer<AccountSession> self(this);
    m_auth.login(email, password, [self, role, email, done](Result<RelayAuthService::AuthResponse> result) {
        // If the session was destroyed while the relay answered, done is never called.
        if (!self)
            return;
        if (!result.isOk()) {
            done(Result<void>::failure(result.error()));
            return;
        }
        self->finishSignIn(role, email, result.value().token, done);
    });
}

void AccountSession::signUp(const QString &email, const QString &password, Completion<void> done)
{
    QPointer<AccountSession> self(this);
    m_auth.registerAccount(email, password,
                           [self, email, done](Result<RelayAuthService::AuthResponse> result) {
                               if (!self)
                                   return;
                               if (!result.isOk()) {
                                   done(Result<void>::failure(result.error()));
                                   return;
                               }
                               // Sign-up always counts as the setup wizard, so a token the keyring
                               // will not keep fails the sign-up.
                               self->finishSignIn(Role::setupWizard, email, result.value().token, done);
                           });
}

void AccountSession::finishSignIn(Role role, const QString &email, const QString &token,
                                  const Completion<void> &done)
{
    m_keychain.saveLater(SecretName::relayToken, token, this, [role, email, done](bool saved) {
        // For the settings window a failed save is not reported: the e-mail is stored and done
        // succeeds, even though isSignedIn may then report false.
        if (!saved && role == Role::setupWizard) {
            qCWarning(lcAuth, "Relay account token could not be stored; sign-in not completed");
            done(Result<void>::failure(
                Error{QStringLiteral("AccountSession"), 0, accountTokenNotSavedMessage}));
            return;
        }
        Settings::shared().setAccountEmail(email);
        done(Result<void>::ok());
    });
}

void AccountSession::requestResetCode(const QString &email, Completion<QString> done)
{
    // The callback captures only done, so it needs no guard on the session and runs even if the
    // session has gone.
    m_auth.forgotPassword(email, [done](Result<RelayAuthService::MessageResponse> result) {
        done(result.isOk() ? Result<QString>::ok(result.value().message)
                           : Result<QString>::failure(result.error()));
    });
}

void AccountSession::resetPassword(const QString &email, const QString &code, const QString &newPassword,
                                   Completion<QString> done)
{
    m_auth.resetPassword(email, code, newPassword, [done](Result<RelayAuthService::MessageResponse> result) {
        done(result.isOk() ? Result<QString>::ok(result.value().message)
                           : Result<QString>::failure(result.error()));
    });
}

void AccountSession::signOut()
{
    // The result of the removal is ignored; the e-mail goes at once, possibly before the keychain
    // has dropped the token.
    m_keychain.removeLater(SecretName::relayToken, this, [](bool) {});
    Settings::shared().remove(SettingsKey::accountEmail);
}

void AccountSession::requestPairingCode(std::function<void(std::optional<QString>)> done)
{
    const std::optional<QString> relayToken = m_keychain.load(SecretName::relayToken);
    // With no relay token the relay is never asked.
    if (!relayToken) {
        // Queued, so that the answer always comes after the call, as the relay's would.
        QMetaObject::invokeMethod(
            this, [done] { done(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    m_auth.requestPairingCode(*relayToken, [done](Result<RelayAuthService::PairResponse> reply) {
        // A refused or failed request only leaves the code out.
        done(reply.isOk() ? std::optional<QString>(reply.value().code) : std::nullopt);
    });
}

PairingTask *AccountSession::startAutomaticPairing(const QString &bridgeName)
{
    const std::optional<QString> relayToken = m_keychain.load(SecretName::relayToken);
    // Checked before the running task, so being signed out returns null even while an automatic
    // pairing is still in flight.
    if (!relayToken)
        return nullptr;
    // A second call gets the running task; its bridgeName is not used.
    if (m_automaticPairing)
        return m_automaticPairing;
    auto *task = new PairingTask(m_auth, storeFunction(), bridgeName, this);
    m_automaticPairing = task;
    // Connected first, so the task is no longer "running" when the callers hear it finished.
    connect(task, &PairingTask::finished, this, [this, task] {
        // Clears the record only if it still points at this task, so a later task recorded
        // meanwhile is kept.
        if (m_automaticPairing == task)
            m_automaticPairing = nullptr;
    });
    task->startAutomatic(*relayToken);
    return task;
}

PairingTask *AccountSession::startManualPairing(const QString &code, const QString &bridgeName)
{
    // Manual pairings are not tracked and need no stored token: each call starts a new,
    // independent task.
    auto *task = new PairingTask(m_auth, storeFunction(), bridgeName, this);
    task->startManual(code);
    return task;
}

PairingTask::Store AccountSession::storeFunction()
{
    // The tasks are children of the session: they never outlive it.
    return [this](const QString &bridgeToken, const QString &bridgeId, const QString &bridgeName,
                  std::function<void(Result<void>)> done) {
        // Forwards to storePairing, so manual and automatic pairings store their result the same
        // way.
        storePairing(bridgeToken, bridgeId, bridgeName, std::move(done));
    };
}

void AccountSession::storePairing(const QString &bridgeToken, const QString &bridgeId,
                                  const QString &bridgeName, std::function<void(Result<void>)> done)
{
    m_keychain.saveLater(SecretName::bridgeToken, bridgeToken, this,
                         [bridgeId, bridgeName, done = std::move(done)](bool saved) {
                             // On failure neither name nor id is written, so the settings never
                             // name a bridge whose token is missing.
                             if (!saved) {
                                 qCWarning(lcAuth, "Bridge token could not be stored; pairing not completed");
                                 done(Result<void>::failure(
                                     Error{QStringLiteral("PairingTask"), 0, bridgeTokenNotSavedMessage}));
                                 return;
                             }
                             Settings &settings = Settings::shared();
                             settings.setBridgeName(bridgeName);
                             settings.setBridgeId(bridgeId);
                             done(Result<void>::ok());
                         });
}
