// The account session without any window: sign-in by role, sign-up, password reset, sign-out and
// pairing against the relay stand-in on loopback, with the tokens in the real keyring of the test
// session (scripts/with-keyring) or, where a refusing keyring is the point, in the in-memory store.

#include "bridge/AccountSession.h"
#include "bridge/PairingTask.h"
#include "core/KeychainManager.h"
#include "core/RelayAuthService.h"
#include "platform/MemorySecretStore.h"
#include "platform/StoredNames.h"
#include "support/SharedStores.h"
#include "support/relay/RelayStandin.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <optional>

// QTest data columns and QFETCH need Role registered as a metatype.
Q_DECLARE_METATYPE(AccountSession::Role)

namespace {

// Runs `start` with a completion and waits for the result.
template <class T>
std::optional<Result<T>> await(const std::function<void(AccountSession::Completion<T>)> &start)
{
    // The completion fills the local result by reference while qWaitFor runs the event loop for up
    // to 10 s. nullopt means it timed out, which is why callers check `result &&` before they use
    // it.
    std::optional<Result<T>> result;
    start([&result](Result<T> r) { result = std::move(r); });
    if (!QTest::qWaitFor([&result] { return result.has_value(); }, 10000))
        return std::nullopt;
    return result;
}

} // namespace

class TestAccountSession : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void signInStoresTokenAndEmail_data();
    void signInStoresTokenAndEmail();
    void refusedKeyringByRole_data();
    void refusedKeyringByRole();
    void failedSignInStoresNothing();
    void resetThenSignInWithTheNewPassword();
    void signOutKeepsTheBridgeToken();
    void automaticPairingStoresTheBridge();
    void manualPairingAndAFailedOne();
    void pairingCodeForTheQRWindow();

private:
    // Tears down any previous session first. The stores are built before forgetSecrets, so both
    // tokens are removed from the store that `secrets` picks. The relay listens before its host
    // goes into settings, and the session is built last.
    void startSession(SharedStores::Secrets secrets);
    Settings &settings() { return m_stores->settings(); }
    // Reads through the shared KeychainManager, so it sees whichever store the current
    // SharedStores was built with.
    std::optional<QString> secret(const QLatin1String &name) { return KeychainManager::shared().load(name); }
    static void forgetSecrets();

    std::unique_ptr<SharedStores> m_stores;
    std::unique_ptr<RelayStandin> m_relay;
    std::unique_ptr<AccountSession> m_session;
};

void TestAccountSession::forgetSecrets()
{
    KeychainManager::shared().remove(SecretName::relayToken);
    KeychainManager::shared().remove(SecretName::bridgeToken);
}

void TestAccountSession::startSession(SharedStores::Secrets secrets)
{
    cleanup();
    m_stores = std::make_unique<SharedStores>(secrets);
    forgetSecrets();
    m_relay = std::make_unique<RelayStandin>();
    QVERIFY(m_relay->listen());
    settings().setValue(SettingsKey::relayHost, m_relay->host());
    m_session = std::make_unique<AccountSession>(RelayAuthService::shared(), KeychainManager::shared());
}

void TestAccountSession::init()
{
    startSession(SharedStores::Secrets::untouched);
}

// The session goes before the relay and the stores. Secrets are forgotten only while stores exist,
// so an early call (startSession's first call from init) touches no keyring.
void TestAccountSession::cleanup()
{
    m_session.reset();
    m_relay.reset();
    if (m_stores)
        forgetSecrets();
    m_stores.reset();
}

void TestAccountSession::signInStoresTokenAndEmail_data()
{
    QTest::addColumn<AccountSession::Role>("role");
    QTest::newRow("settings window") << AccountSession::Role::settingsWindow;
    QTest::newRow("setup wizard") << AccountSession::Role::setupWizard;
}

void TestAccountSession::signInStoresTokenAndEmail()
{
    QFETCH(AccountSession::Role, role);
    // addAccount returns the token the relay hands out on login, and the test expects exactly that
    // value under relayToken.
    const QString token = m_relay->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    QVERIFY(!m_session->isSignedIn());

    const auto result = await<void>([&](auto done) {
        m_session->signIn(role, QStringLiteral("ada@example.com"), QStringLiteral("pw"), done);
    });
    QVERIFY(result && result->isOk());
    QCOMPARE(secret(SecretName::relayToken), std::optional<QString>(token));
    QVERIFY(m_session->isSignedIn());
    QCOMPARE(m_session->accountEmail(), QStringLiteral("ada@example.com"));
    // Only the last request is checked, and it must be the login.
    QCOMPARE(m_relay->requests().last().path, QStringLiteral("/api/login"));
}

// Keyring writes are refused in every row. Only a settings window sign-in still succeeds and keeps
// the e-mail, while both wizard paths fail with the keyring message. The role column does not
// matter for the sign-up row, since signUp takes none.
void TestAccountSession::refusedKeyringByRole_data()
{
    QTest::addColumn<bool>("signUp");
    QTest::addColumn<AccountSession::Role>("role");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("settings window keeps the e-mail")
        << false << AccountSession::Role::settingsWindow << true;
    QTest::newRow("wizard sign-in fails") << false << AccountSession::Role::setupWizard << false;
    QTest::newRow("wizard sign-up fails") << true << AccountSession::Role::setupWizard << false;
}

void TestAccountSession::refusedKeyringByRole()
{
    QFETCH(bool, signUp);
    QFETCH(AccountSession::Role, role);
    QFETCH(bool, succeeds);
    // Restarts on the in-memory store so setFailWrites can refuse the token write, without
    // touching the real keyring.
    startSession(SharedStores::Secrets::swapped);
    // Sign-up creates the account itself; sign-in needs one to exist already.
    if (!signUp)
        m_relay->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    m_stores->secrets().setFailWrites(true);

    const auto result = await<void>([&](auto done) {
        if (signUp)
            m_session->signUp(QStringLiteral("ada@example.com"), QStringLiteral("pw"), done);
        else
            m_session->signIn(role, QStringLiteral("ada@example.com"), QStringLiteral("pw"), done);
    });
    QVERIFY(result);
    QCOMPARE(result->isOk(), succeeds);
    // No row ends signed in, because the token never reached the keyring.
    QVERIFY(!m_session->isSignedIn());
    if (succeeds) {
        QCOMPARE(settings().accountEmail(), QStringLiteral("ada@example.com"));
    } else {
        QVERIFY(!settings().contains(SettingsKey::accountEmail));
        QCOMPARE(result->error().description(),
                 QStringLiteral("Signed in, but the account token could not be saved in the keyring. "
                                "Please try again."));
    }
}

void TestAccountSession::failedSignInStoresNothing()
{
    m_relay->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    const auto result = await<void>([&](auto done) {
        m_session->signIn(AccountSession::Role::setupWizard, QStringLiteral("ada@example.com"),
                          QStringLiteral("wrong"), done);
    });
    QVERIFY(result && !result->isOk());
    // The wrong password leaves neither a relay token nor an e-mail behind.
    QCOMPARE(result->error().description(), QStringLiteral("Invalid email or password"));
    QVERIFY(!secret(SecretName::relayToken));
    QVERIFY(!settings().contains(SettingsKey::accountEmail));
}

void TestAccountSession::resetThenSignInWithTheNewPassword()
{
    m_relay->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("old password"));
    QSignalSpy issued(m_relay.get(), &RelayStandin::resetCodeIssued);
    // The code is taken from the second argument of resetCodeIssued. The requested result is only
    // checked to be non-empty.
    const auto requested = await<QString>(
        [&](auto done) { m_session->requestResetCode(QStringLiteral("ada@example.com"), done); });
    QVERIFY(requested && requested->isOk());
    QVERIFY(!requested->value().isEmpty());
    QCOMPARE(issued.size(), 1);
    const QString code = issued.first().at(1).toString();

    const auto reset = await<QString>([&](auto done) {
        m_session->resetPassword(QStringLiteral("ada@example.com"), code, QStringLiteral("new password"),
                                 done);
    });
    QVERIFY(reset && reset->isOk());
    QVERIFY(!m_session->isSignedIn()); // a reset signs nobody in

    const auto signedIn = await<void>([&](auto done) {
        m_session->signIn(AccountSession::Role::setupWizard, QStringLiteral("ada@example.com"),
                          QStringLiteral("new password"), done);
    });
    QVERIFY(signedIn && signedIn->isOk());
}

void TestAccountSession::signOutKeepsTheBridgeToken()
{
    // Both tokens and the e-mail are put in place directly, with no relay call. Sign-out then
    // clears the relay sign-in and e-mail but keeps the bridge token, so the bridge stays paired.
    KeychainManager::shared().save(SecretName::relayToken, QStringLiteral("relay-token"));
    KeychainManager::shared().save(SecretName::bridgeToken, QStringLiteral("bridge-token"));
    settings().setAccountEmail(QStringLiteral("ada@example.com"));

    m_session->signOut();
    QVERIFY(!m_session->isSignedIn());
    QVERIFY(!settings().contains(SettingsKey::accountEmail));
    QVERIFY(m_session->isPaired());
    QCOMPARE(secret(SecretName::bridgeToken), std::optional<QString>(QStringLiteral("bridge-token")));
}

void TestAccountSession::automaticPairingStoresTheBridge()
{
    // Without a relay token no task starts and null comes back.
    QVERIFY(!m_session->startAutomaticPairing(QStringLiteral("Studio"))); // signed out

    KeychainManager::shared().save(
        SecretName::relayToken, m_relay->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw")));
    PairingTask *task = m_session->startAutomaticPairing(QStringLiteral("Studio"));
    QVERIFY(task);
    QCOMPARE(m_session->runningAutomaticPairing(), task);
    // A second start while one runs returns the same task. The name "Other" is not used, as the
    // bridge name "Studio" shows below.
    QCOMPARE(m_session->startAutomaticPairing(QStringLiteral("Other")), task); // one at a time
    QSignalSpy finished(task, &PairingTask::finished);
    QVERIFY(finished.wait());
    const auto outcome = finished.first().first().value<PairingTask::Outcome>();
    QVERIFY(!outcome.errorMessage);
    QVERIFY(!outcome.pairingCode.isEmpty());
    // The running task is cleared once it has finished.
    QVERIFY(!m_session->runningAutomaticPairing());

    QVERIFY(m_session->isPaired());
    QVERIFY(!secret(SecretName::bridgeToken)->isEmpty());
    QCOMPARE(m_session->bridgeId(), std::optional<QString>(outcome.bridgeId));
    QCOMPARE(settings().bridgeName(), QStringLiteral("Studio"));
    QStringList paths;
    for (const auto &request : m_relay->requests())
        paths << request.path;
    // Joined, so that a failure names the requests that came.
    QCOMPARE(paths.join(QLatin1Char(' ')), QStringLiteral("/api/pair /api/pair/verify"));
}

void TestAccountSession::manualPairingAndAFailedOne()
{
    m_relay->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    m_relay->addPairingCode(QStringLiteral("123456"), QStringLiteral("ada@example.com"));

    // "999999" was never registered, so this pairing fails and writes neither bridgeId nor
    // bridgeName.
    PairingTask *refused = m_session->startManualPairing(QStringLiteral("999999"), QStringLiteral("Studio"));
    QSignalSpy refusedFinished(refused, &PairingTask::finished);
    QVERIFY(refusedFinished.wait());
    QVERIFY(refusedFinished.first().first().value<PairingTask::Outcome>().errorMessage);
    QVERIFY(!m_session->isPaired());
    QVERIFY(!settings().contains(SettingsKey::bridgeId));
    QVERIFY(!settings().contains(SettingsKey::bridgeName));

    PairingTask *task = m_session->startManualPairing(QStringLiteral("123456"), QStringLiteral("Studio"));
    // A manual pairing is not reported as the running automatic one.
    QVERIFY(!m_session->runningAutomaticPairing()); // manual pairing is not the automatic one
    QSignalSpy finished(task, &PairingTask::finished);
    QVERIFY(finished.wait());
    QVERIFY(!finished.first().first().value<PairingTask::Outcome>().errorMessage);
    QVERIFY(m_session->isPaired());
    QCOMPARE(settings().bridgeName(), QStringLiteral("Studio"));
}

void TestAccountSession::pairingCodeForTheQRWindow()
{
    // An empty outer optional means the callback has not run yet; an empty inner one means it ran
    // without a code.
    std::optional<std::optional<QString>> answer;
    m_session->requestPairingCode([&answer](const std::optional<QString> &code) { answer = code; });
    QVERIFY(!answer); // never before the call returns
    QTRY_VERIFY(answer);
    QVERIFY(!*answer); // signed out: no code
    // Signed out, no request reaches the relay at all.
    QVERIFY(m_relay->requests().isEmpty());

    KeychainManager::shared().save(
        SecretName::relayToken, m_relay->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw")));
    answer.reset();
    m_session->requestPairingCode([&answer](const std::optional<QString> &code) { answer = code; });
    QTRY_VERIFY(answer);
    QVERIFY(*answer && !(*answer)->isEmpty());
    QVERIFY(!m_session->isPaired()); // a code alone pairs nothing
}

// Runs the tests with a Qt event loop but no GUI, which the network replies and waits need.
QTEST_GUILESS_MAIN(TestAccountSession)
#include "tst_accountsession.moc"
