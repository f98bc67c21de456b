// The phone pairing step against the relay stand-in: automatic and manual pairing, what is stored,
// the QR payload shown, and pairing that goes on after the step has gone.

#include "WizardFixture.h"

#include "bridge/BridgeManager.h"
#include "bridge/PairingQRPayload.h"
#include "core/KeychainManager.h"
#include "openclaw/OpenClawClient.h"
#include "platform/StoredNames.h"
#include "widgets/QRCode.h"
#include "wizard/ConnectPhoneStep.h"
#include "wizard/WizardUi.h"

#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

// Each test gets a new fixture and a BridgeManager whose OpenClaw client already has an endpoint
// and gateway token. m_step holds the step under test, and m_nextCalls counts calls to the step's
// "next" callback.
class TestConnectPhoneStep : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void storedTokenOpensPaired_data();
    void storedTokenOpensPaired();
    void pairThisMacNeedsAccountToken();
    void automaticPairing();
    void onePairingAtATime();
    void pairingOutlivesTheStep();
    void connectEnableRule_data();
    void connectEnableRule();
    void trimsSpacesAndTabsOnly_data();
    void trimsSpacesAndTabsOnly();
    void manualPairing();
    void failedVerificationStoresNothing();
    void bridgeTokenThatCannotBeSavedIsShown();
    void pairAgainThenReturn();

private:
    std::unique_ptr<ConnectPhoneStep> makeStep();
    QJsonObject payload() const { return QJsonDocument::fromJson(m_step->qrPayload().toUtf8()).object(); }
    QString signIn();

    std::unique_ptr<WizardFixture> m_fixture;
    std::unique_ptr<BridgeManager> m_manager;
    std::unique_ptr<ConnectPhoneStep> m_step;
    int m_nextCalls = 0;
};

void TestConnectPhoneStep::initTestCase()
{
    // The QR local address lookup is replaced once for the whole run by one that finds nothing, so
    // the payloads checked here don't depend on the test machine's network.
    setQRLocalAddressProviderForTesting([] { return std::optional<QString>(); });
}

void TestConnectPhoneStep::init()
{
    m_fixture = std::make_unique<WizardFixture>();
    m_manager = std::make_unique<BridgeManager>();
    // The gateway endpoint and token set here are what the QR payload carries under "gateway", as
    // checked in storedTokenOpensPaired.
    m_manager->openClawClient()->setEndpointURL(QUrl(QStringLiteral("http://127.0.0.1:18789")));
    m_manager->openClawClient()->setGatewayToken(QStringLiteral("gw-token"));
    m_nextCalls = 0;
}

// The order matters. The step goes first, then the test waits for any automatic pairing still
// running (it can outlive the step), and only then are the manager and fixture that the pairing
// uses destroyed.
void TestConnectPhoneStep::cleanup()
{
    m_step.reset();
    // A pairing still on its way finishes before the next test's world replaces this one.
    QTRY_VERIFY(!m_fixture->services().account.runningAutomaticPairing());
    m_manager.reset();
    m_fixture.reset();
}

// The account service is taken from the fixture for this test's manager. The step gets a fixed
// size and is shown, because isVisible checks on child widgets only pass once the window itself is
// shown.
std::unique_ptr<ConnectPhoneStep> TestConnectPhoneStep::makeStep()
{
    auto step = std::make_unique<ConnectPhoneStep>(
        m_manager.get(), m_fixture->services(m_manager.get()).account, [this] { ++m_nextCalls; });
    step->resize(472, 460);
    step->show();
    return step;
}

QString TestConnectPhoneStep::signIn()
{
    const QString token =
        m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    KeychainManager::shared().save(SecretName::relayToken, token);
    return token;
}

void TestConnectPhoneStep::storedTokenOpensPaired_data()
{
    QTest::addColumn<bool>("withBridgeId");
    QTest::addRow("bridge id stored") << true;
    QTest::addRow("no bridge id") << false;
}

// A stored bridge token alone opens the paired view with a QR code and sends no request to the
// relay. The payload carries the host name and gateway token, and a "relay" object with the bridge
// id only when one is stored, never a pairing code.
void TestConnectPhoneStep::storedTokenOpensPaired()
{
    QFETCH(bool, withBridgeId);
    KeychainManager::shared().save(SecretName::bridgeToken, QString()); // an empty token counts
    if (withBridgeId)
        m_fixture->env.settings().setValue(SettingsKey::bridgeId, QStringLiteral("bridge-7"));
    m_step = makeStep();
    QVERIFY(m_step->isPaired());
    QVERIFY(child<QWidget>(m_step.get(), "pairedView")->isVisible());
    QVERIFY(m_step->qrCodeImage());
    QVERIFY(child<QLabel>(m_step.get(), "qrImage")->isVisible());
    const QJsonObject shown = payload();
    QCOMPARE(shown.value("name").toString(), WizardUi::hostDisplayName());
    QCOMPARE(shown.value("gateway").toObject().value("token").toString(), QStringLiteral("gw-token"));
    // The "relay" object is present exactly when a bridge id was stored.
    QCOMPARE(shown.contains("relay"), withBridgeId);
    if (withBridgeId) {
        QCOMPARE(shown.value("relay").toObject().value("bridgeId").toString(), QStringLiteral("bridge-7"));
        QVERIFY(!shown.value("relay").toObject().contains("code"));
    }
    QVERIFY(m_fixture->relay.requests().isEmpty());
    QTest::mouseClick(child(m_step.get(), "continueButton"), Qt::LeftButton);
    QCOMPARE(m_nextCalls, 1);
}

// Without a stored relay token, "Pair this Mac" shows the sign-in error at once and never starts
// pairing. The 20 ms wait gives a stray request time to reach the relay if one were sent.
void TestConnectPhoneStep::pairThisMacNeedsAccountToken()
{
    m_step = makeStep();
    QTest::mouseClick(child(m_step.get(), "pairThisMacButton"), Qt::LeftButton);
    QCOMPARE(m_step->errorMessage(),
             std::optional<QString>(QStringLiteral("Not signed in — go back and sign in first")));
    QVERIFY(child<QLabel>(m_step.get(), "errorLabel")->isVisible());
    QVERIFY(!m_step->isPairing());
    QTest::qWait(20);
    QVERIFY(m_fixture->relay.requests().isEmpty());
}

// Automatic pairing makes two calls. The first is POST /api/pair with the account token as bearer
// and an empty JSON body, which yields a code. The second is /api/pair/verify with no
// authorization header, sending the code and the host display name. Afterwards the bridge token,
// bridge id and name are stored, and the QR payload carries both the code and the bridge id.
void TestConnectPhoneStep::automaticPairing()
{
    const QString accountToken = signIn();
    // An earlier stored name checks that verify sends the host display name anyway and that the
    // setting is overwritten with it.
    m_fixture->env.settings().setValue(SettingsKey::bridgeName, QStringLiteral("Chosen earlier"));
    QSignalSpy codes(&m_fixture->relay, &RelayStandin::pairingCodeIssued);
    QSignalSpy paired(&m_fixture->relay, &RelayStandin::bridgePaired);
    m_step = makeStep();
    QTest::mouseClick(child(m_step.get(), "pairThisMacButton"), Qt::LeftButton);
    QVERIFY(m_step->isPairing());
    QVERIFY(child<QWidget>(m_step.get(), "pairingProgress")->isVisible());

    QTRY_VERIFY(m_step->isPaired());
    QVERIFY(!m_step->isPairing());
    QCOMPARE(codes.size(), 1);
    const QString code = codes.first().at(1).toString();
    QCOMPARE(m_step->pairingCode(), code);

    const auto requests = m_fixture->relay.requests();
    QCOMPARE(m_fixture->relayPaths(),
             QStringList({QStringLiteral("/api/pair"), QStringLiteral("/api/pair/verify")}));
    QCOMPARE(requests[0].headers.value(QStringLiteral("authorization")),
             QStringLiteral("Bearer ") + accountToken);
    QCOMPARE(QJsonDocument::fromJson(requests[0].body).object(), QJsonObject());
    QVERIFY(!requests[1].headers.contains(QStringLiteral("authorization")));
    QCOMPARE(QJsonDocument::fromJson(requests[1].body).object(),
             QJsonObject({{"code", code}, {"bridgeName", WizardUi::hostDisplayName()}}));

    const QString bridgeId = paired.first().at(0).toString();
    QVERIFY(KeychainManager::shared().load(SecretName::bridgeToken).has_value());
    QCOMPARE(m_fixture->env.settings().stringValue(SettingsKey::bridgeId), bridgeId);
    QCOMPARE(m_fixture->env.settings().stringValue(SettingsKey::bridgeName), WizardUi::hostDisplayName());
    const QJsonObject relay = payload().value("relay").toObject();
    QCOMPARE(relay.value("code").toString(), code);
    QCOMPARE(relay.value("bridgeId").toString(), bridgeId);
    QVERIFY(m_step->qrCodeImage());
}

// A click followed by a direct call starts only one pairing. A new step built while that pairing
// runs reports it as in progress and ignores a further call, so the relay sees exactly one
// /api/pair and one /api/pair/verify.
void TestConnectPhoneStep::onePairingAtATime()
{
    signIn();
    m_step = makeStep();
    QTest::mouseClick(child(m_step.get(), "pairThisMacButton"), Qt::LeftButton);
    m_step->pairThisMac();
    // The step shown again while the first pairing runs follows that pairing instead of starting one.
    m_step = makeStep();
    QVERIFY(m_step->isPairing());
    m_step->pairThisMac();
    QTRY_VERIFY(m_step->isPaired());
    QCOMPARE(m_fixture->relayPaths(),
             QStringList({QStringLiteral("/api/pair"), QStringLiteral("/api/pair/verify")}));
}

// The step is destroyed right after pairing starts. The pairing still finishes and stores the
// bridge token and the bridge id that the relay reported.
void TestConnectPhoneStep::pairingOutlivesTheStep()
{
    signIn();
    QSignalSpy paired(&m_fixture->relay, &RelayStandin::bridgePaired);
    m_step = makeStep();
    m_step->pairThisMac();
    m_step.reset();
    QTRY_COMPARE(paired.size(), 1);
    // This is polled and not checked once, because the keychain write may land after the relay's
    // signal has been seen.
    QTRY_VERIFY(KeychainManager::shared().load(SecretName::bridgeToken).has_value());
    QCOMPARE(m_fixture->env.settings().stringValue(SettingsKey::bridgeId), paired.first().at(0).toString());
}

// The rows place the Connect threshold between 8 and 9 characters as the person sees them, counted
// before trimming. " ABCD-EF " has 9 characters including its spaces and enables the button. Each
// thumbs-up with a skin tone counts as one character, so the last row is 8 and stays disabled,
// even though its QString holds 20 UTF-16 units.
void TestConnectPhoneStep::connectEnableRule_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("enabled");
    QTest::addRow("8") << QStringLiteral("ABCD-EFG") << false;
    QTest::addRow("9") << QStringLiteral("ABCD-EFGH") << true;
    QTest::addRow("spaces count") << QStringLiteral(" ABCD-EF ") << true;
    QTest::addRow("8 as seen") << QStringLiteral("👍🏽👍🏽👍🏽👍🏽-ABC") << false;
}

void TestConnectPhoneStep::connectEnableRule()
{
    QFETCH(QString, code);
    QFETCH(bool, enabled);
    m_step = makeStep();
    QVERIFY(!child(m_step.get(), "connectButton")->isEnabled());
    m_step->setManualCode(code);
    QCOMPARE(child(m_step.get(), "connectButton")->isEnabled(), enabled);
    QCOMPARE(child<QLineEdit>(m_step.get(), "manualCodeField")->text(), code);
}

// Leading and trailing spaces, tabs, U+00A0 and U+3000 are removed. Inner spaces, letter case and
// a trailing line break are kept.
void TestConnectPhoneStep::trimsSpacesAndTabsOnly_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("sent");
    QTest::addRow("spaces and tabs") << QStringLiteral(" \tABCD-EFGH\t ") << QStringLiteral("ABCD-EFGH");
    QTest::addRow("inner and case kept") << QStringLiteral(" ab cd-EFGH ") << QStringLiteral("ab cd-EFGH");
    QTest::addRow("line break kept") << QStringLiteral("ABCD-EFGH\n") << QStringLiteral("ABCD-EFGH\n");
    QTest::addRow("other spaces") << QStringLiteral("\u00a0ABCD-EFGH\u3000") << QStringLiteral("ABCD-EFGH");
}

void TestConnectPhoneStep::trimsSpacesAndTabsOnly()
{
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    QCOMPARE(ConnectPhoneStep::trimmedCode(typed), sent);
}

// The relay issues the code for the account beforehand, so manual pairing needs no sign-in and
// sends only /api/pair/verify with the trimmed code. While verifying, Connect is disabled.
// Afterwards the payload holds the bridge id but no code, and the step keeps no pairing code.
void TestConnectPhoneStep::manualPairing()
{
    m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    m_fixture->relay.addPairingCode(QStringLiteral("ABCD-EFGH"), QStringLiteral("ada@example.com"));
    QSignalSpy paired(&m_fixture->relay, &RelayStandin::bridgePaired);
    m_step = makeStep();
    QTest::keyClicks(child<QLineEdit>(m_step.get(), "manualCodeField"), QStringLiteral("  ABCD-EFGH "));
    QTest::mouseClick(child(m_step.get(), "connectButton"), Qt::LeftButton);
    QVERIFY(m_step->isVerifying());
    QVERIFY(!child(m_step.get(), "connectButton")->isEnabled());
    QTRY_VERIFY(m_step->isPaired());
    QVERIFY(!m_step->isVerifying());
    QCOMPARE(m_fixture->relayPaths(), QStringList{QStringLiteral("/api/pair/verify")});
    QCOMPARE(
        QJsonDocument::fromJson(m_fixture->relay.requests().first().body).object().value("code").toString(),
        QStringLiteral("ABCD-EFGH"));
    const QJsonObject relay = payload().value("relay").toObject();
    QVERIFY(!relay.contains("code"));
    QCOMPARE(relay.value("bridgeId").toString(), paired.first().at(0).toString());
    QVERIFY(m_step->pairingCode().isEmpty());
}

// A 400 from verify ends pairing with the relay's own error text shown. The issued code is kept,
// no bridge token or id is stored, and "Pair this Mac" is offered again.
void TestConnectPhoneStep::failedVerificationStoresNothing()
{
    signIn();
    m_fixture->relay.setScriptedReply(
        QStringLiteral("POST"), QStringLiteral("/api/pair/verify"),
        {400, QByteArray(R"({"error":"Invalid or expired pairing code"})"), {}});
    m_step = makeStep();
    m_step->pairThisMac();
    QTRY_VERIFY(!m_step->isPairing());
    QVERIFY(!m_step->isPaired());
    QCOMPARE(m_step->errorMessage(),
             std::optional<QString>(QStringLiteral("Invalid or expired pairing code")));
    QVERIFY(!m_step->pairingCode().isEmpty());
    QVERIFY(!KeychainManager::shared().load(SecretName::bridgeToken));
    QVERIFY(!m_fixture->env.settings().contains(SettingsKey::bridgeId));
    QVERIFY(child(m_step.get(), "pairThisMacButton")->isVisible()); // the person can try again at once
}

// When the keychain refuses the bridge token, pairing fails with an error naming the keyring.
// Neither the bridge id nor the name is written, so the settings never claim a pairing without its
// token.
void TestConnectPhoneStep::bridgeTokenThatCannotBeSavedIsShown()
{
    signIn();
    m_fixture->env.secrets().setFailWrites(true);
    m_step = makeStep();
    m_step->pairThisMac();
    QTRY_VERIFY(!m_step->isPairing());
    QVERIFY(!m_step->isPaired());
    QVERIFY(m_step->errorMessage() && m_step->errorMessage()->contains(QStringLiteral("keyring")));
    QVERIFY(!m_fixture->env.settings().contains(SettingsKey::bridgeId));
    QVERIFY(!m_fixture->env.settings().contains(SettingsKey::bridgeName));
}

// "Pair again" drops to the unpaired view without a QR code but leaves the stored token alone. A
// step opened afterwards comes up paired again.
void TestConnectPhoneStep::pairAgainThenReturn()
{
    KeychainManager::shared().save(SecretName::bridgeToken, QStringLiteral("bridge-token"));
    m_step = makeStep();
    QTest::mouseClick(child(m_step.get(), "pairAgainButton"), Qt::LeftButton);
    QVERIFY(!m_step->isPaired());
    QVERIFY(!m_step->qrCodeImage());
    QVERIFY(child<QWidget>(m_step.get(), "unpairedView")->isVisible());
    QCOMPARE(KeychainManager::shared().load(SecretName::bridgeToken),
             std::optional<QString>(QStringLiteral("bridge-token")));
    m_step = makeStep();
    QVERIFY(m_step->isPaired());
}

QTEST_MAIN(TestConnectPhoneStep)
#include "tst_connectphonestep.moc"
