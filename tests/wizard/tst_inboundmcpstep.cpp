// The inbound MCP step: the switch makes, stores and shows the API key or deletes it; Continue and
// Skip hand over what the wizard needs.

#include "WizardFixture.h"

#include "inbound/MCPAPIKeyManager.h"
#include "platform/SecretStore.h"
#include "support/ScriptedSecretStore.h"
#include "wizard/InboundMCPStep.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>

// storedKey reads the keyring directly under the key manager's service and account, independent of
// the step. clickSwitch and switchOn each wait until the step has stopped saving, so the keyring's
// answer is in before the test checks anything.
class TestInboundMCPStep : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void opensOffWhateverIsStored();
    void switchingOnStoresAndShowsAKey();
    void switchingOffDeletesAnyKey();
    void eachSwitchOnMakesANewKey();
    void copyPutsTheKeyOnTheClipboard();
    void continueHandsSwitchAndKey_data();
    void continueHandsSwitchAndKey();
    void returnTriggersContinue();
    void keyThatCannotBeStoredTurnsTheSwitchOff();
    void pageWaitsForTheKeyring();
    void skipKeepsTheKey();

private:
    std::unique_ptr<InboundMCPStep> makeStep();
    std::optional<QString> storedKey() const
    {
        const SecretStore::Lookup found = SecretStore::shared().lookup(
            QLatin1String(MCPAPIKeyManager::service), QLatin1String(MCPAPIKeyManager::account));
        return found.found() ? std::optional<QString>(found.value) : std::nullopt;
    }
    // Clicked, and the keyring's answer in.
    void clickSwitch()
    {
        QTest::mouseClick(child<QCheckBox>(m_step.get(), "enableSwitch"), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(!m_step->isSaving());
    }
    void switchOn()
    {
        m_step->setSwitchOn(true);
        QTRY_VERIFY(!m_step->isSaving());
    }

    std::unique_ptr<WizardFixture> m_fixture;
    std::unique_ptr<InboundMCPStep> m_step;
    // Each Continue callback appends its (enabled, key) pair here, and m_skips counts Skip
    // callbacks.
    QList<QPair<bool, std::optional<QString>>> m_continued;
    int m_skips = 0;
};

void TestInboundMCPStep::init()
{
    m_fixture = std::make_unique<WizardFixture>();
    m_continued.clear();
    m_skips = 0;
}

void TestInboundMCPStep::cleanup()
{
    m_step.reset();
    m_fixture.reset();
}

std::unique_ptr<InboundMCPStep> TestInboundMCPStep::makeStep()
{
    // The step receives the inbound services, a Continue callback that records the switch state
    // and key, and a Skip callback that counts calls.
    auto step = std::make_unique<InboundMCPStep>(
        m_fixture->services().inbound,
        [this](bool enabled, const std::optional<QString> &key) {
            m_continued.append({enabled, key});
        },
        [this] { ++m_skips; });
    step->resize(472, 460);
    step->show();
    return step;
}

// A stored "enabled" setting and a stored valid key don't turn the page on. It opens off with no
// key card and no generated key.
void TestInboundMCPStep::opensOffWhateverIsStored()
{
    m_fixture->env.settings().setValue(QStringLiteral("chat.olvara.bridge.inbound-mcp.enabled"), true);
    QVERIFY(MCPAPIKeyManager::shared()
                .storeKey(QStringLiteral("olv_mcp_") + QString(64, QLatin1Char('a')))
                .isOk());
    m_step = makeStep();
    QVERIFY(!m_step->isSwitchOn());
    QVERIFY(!child<QCheckBox>(m_step.get(), "enableSwitch")->isChecked());
    QVERIFY(!child<QWidget>(m_step.get(), "keyCard")->isVisible());
    QVERIFY(!m_step->generatedKey());
}

// A switched-on key is 72 characters: the 8-character prefix followed by 64 lowercase hex digits,
// which is why mid(8) is matched. The same key is stored in the keyring and shown with the fixed
// endpoint.
void TestInboundMCPStep::switchingOnStoresAndShowsAKey()
{
    m_step = makeStep();
    clickSwitch();
    QVERIFY(m_step->isSwitchOn());
    const std::optional<QString> key = m_step->generatedKey();
    QVERIFY(key);
    QCOMPARE(key->size(), 72);
    QVERIFY(key->startsWith(QLatin1String(MCPAPIKeyManager::keyPrefix)));
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(key->mid(8)).hasMatch());
    QCOMPARE(storedKey(), key);
    QVERIFY(child<QWidget>(m_step.get(), "keyCard")->isVisible());
    QCOMPARE(child<QLabel>(m_step.get(), "endpointLabel")->text(),
             QStringLiteral("http://127.0.0.1:18790/mcp"));
    QCOMPARE(child<QPushButton>(m_step.get(), "copyButton")->text(), QStringLiteral("Copy"));
    // Shortened in the middle to the width on screen: both ends stay whole.
    auto *keyLabel = child<QLabel>(m_step.get(), "keyLabel");
    // Polled, because the middle elision may only settle once the label has its final width.
    QTRY_VERIFY(keyLabel->fontMetrics().horizontalAdvance(keyLabel->text()) <=
                keyLabel->contentsRect().width());
    QVERIFY(keyLabel->text().startsWith(key->left(8)));
    QVERIFY(keyLabel->text().endsWith(key->right(4)));
}

// Switching off deletes whatever key is stored, including one this page never made. A later
// on-then-off cycle also leaves nothing stored.
void TestInboundMCPStep::switchingOffDeletesAnyKey()
{
    QVERIFY(MCPAPIKeyManager::shared()
                .storeKey(QStringLiteral("olv_mcp_") + QString(64, QLatin1Char('b')))
                .isOk());
    m_step = makeStep();
    m_step->setSwitchOn(false); // deletes a key this page never made
    QVERIFY(!storedKey());
    clickSwitch();
    clickSwitch();
    QVERIFY(!m_step->isSwitchOn());
    QVERIFY(!m_step->generatedKey());
    QVERIFY(!child<QWidget>(m_step.get(), "keyCard")->isVisible());
    QVERIFY(!storedKey());
}

// Switching on while already on keeps the current key. Only an off-then-on cycle generates a new
// one, and that new key replaces the stored one.
void TestInboundMCPStep::eachSwitchOnMakesANewKey()
{
    m_step = makeStep();
    switchOn();
    const QString first = *m_step->generatedKey();
    switchOn(); // already on with a key: the key stays
    QCOMPARE(*m_step->generatedKey(), first);
    m_step->setSwitchOn(false);
    switchOn();
    QVERIFY(*m_step->generatedKey() != first);
    QCOMPARE(storedKey(), m_step->generatedKey());
}

// After a copy the button reads "Copied", and it keeps that label even after a new key is
// generated.
void TestInboundMCPStep::copyPutsTheKeyOnTheClipboard()
{
    m_step = makeStep();
    switchOn();
    QTest::mouseClick(child<QPushButton>(m_step.get(), "copyButton"), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), *m_step->generatedKey());
    QCOMPARE(child<QPushButton>(m_step.get(), "copyButton")->text(), QStringLiteral("Copied"));
    m_step->setSwitchOn(false);
    switchOn();
    QCOMPARE(child<QPushButton>(m_step.get(), "copyButton")->text(), QStringLiteral("Copied"));
}

void TestInboundMCPStep::continueHandsSwitchAndKey_data()
{
    QTest::addColumn<bool>("on");
    QTest::addRow("on") << true;
    QTest::addRow("off") << false;
}

// Continue fires once and never Skip. The key is passed only when the switch is on, and
// std::nullopt otherwise.
void TestInboundMCPStep::continueHandsSwitchAndKey()
{
    QFETCH(bool, on);
    m_step = makeStep();
    if (on)
        clickSwitch();
    QTest::mouseClick(child<QPushButton>(m_step.get(), "continueButton"), Qt::LeftButton);
    QCOMPARE(m_continued.size(), 1);
    QCOMPARE(m_continued[0].first, on);
    QCOMPARE(m_continued[0].second, on ? m_step->generatedKey() : std::nullopt);
    QCOMPARE(m_skips, 0);
}

void TestInboundMCPStep::returnTriggersContinue()
{
    // The step is parented to the dialog, which owns and deletes it. Waiting until the window is
    // exposed makes sure the Return key press is delivered.
    QDialog window; // the wizard's window
    auto *layout = new QVBoxLayout(&window);
    auto *step = new InboundMCPStep(
        m_fixture->services().inbound,
        [this](bool enabled, const std::optional<QString> &key) {
            m_continued.append({enabled, key});
        },
        [] {}, &window);
    layout->addWidget(step);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Return pressed on the enclosing window reaches the step's Continue.
    QTest::keyClick(&window, Qt::Key_Return);
    QCOMPARE(m_continued.size(), 1);
}

// When the keyring refuses the write, the switch falls back to off with an error and no key card.
// Continue then hands over false and no key.
void TestInboundMCPStep::keyThatCannotBeStoredTurnsTheSwitchOff()
{
    m_fixture->env.secrets().setFailWrites(true);
    m_step = makeStep();
    clickSwitch();
    QVERIFY(!m_step->isSwitchOn());
    QVERIFY(!child<QCheckBox>(m_step.get(), "enableSwitch")->isChecked());
    QVERIFY(!m_step->generatedKey());
    QVERIFY(m_step->errorMessage());
    QVERIFY(child<QLabel>(m_step.get(), "errorLabel")->isVisible());
    QVERIFY(!child<QWidget>(m_step.get(), "keyCard")->isVisible());
    QTest::mouseClick(child<QPushButton>(m_step.get(), "continueButton"), Qt::LeftButton);
    QCOMPARE(m_continued.value(0).first, false);
    QVERIFY(!m_continued.value(0).second);
}

void TestInboundMCPStep::pageWaitsForTheKeyring()
{
    // The keyring takes its time with the new key (an unlock prompt, a stalled daemon): the page
    // says it waits, the switch keeps its state and the keyboard, and Continue goes on once the key
    // is saved; a keyring that gives up is said plainly, and the page stays.
    ScriptedSecretStore keyring;
    // holdWrites keeps every write pending until finishWrite answers it, so the page can be
    // checked while it is still waiting.
    keyring.holdWrites = true;
    // The shared store is restored at the end of the test. The step is destroyed first, while this
    // local keyring still exists.
    SecretStore::setSharedForTesting(&keyring);
    m_step = makeStep();
    auto *enableSwitch = child<QCheckBox>(m_step.get(), "enableSwitch");
    auto *continueButton = child<QPushButton>(m_step.get(), "continueButton");
    QTest::mouseClick(enableSwitch, Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_COMPARE(keyring.pendingWrites(), 1);
    QVERIFY(m_step->isSaving());
    QVERIFY(child<QLabel>(m_step.get(), "savingLabel")->isVisible());
    QVERIFY(enableSwitch->isEnabled());
    QTest::mouseClick(enableSwitch, Qt::LeftButton, {}, QPoint(5, 5)); // ignored until the keyring answers
    QVERIFY(enableSwitch->isChecked());
    QCOMPARE(keyring.pendingWrites(), 1);
    // Continue pressed while a save is pending is ignored while the first write is still running.
    QTest::mouseClick(continueButton, Qt::LeftButton);
    QVERIFY(m_continued.isEmpty());

    // The refused write turns the switch off and shows a keyring error, without moving on.
    keyring.finishWrite(false);
    QVERIFY(!m_step->isSaving());
    QVERIFY(!m_step->isSwitchOn());
    QVERIFY(!enableSwitch->isChecked());
    QVERIFY(m_step->errorMessage() && m_step->errorMessage()->contains(QStringLiteral("keyring")));
    QVERIFY(!child<QLabel>(m_step.get(), "savingLabel")->isVisible());
    QVERIFY(m_continued.isEmpty());

    m_step->setSwitchOn(true);
    // Continue pressed while the second write is pending fires once that write succeeds, handing
    // over true and the newly saved key.
    QTest::mouseClick(continueButton, Qt::LeftButton);
    keyring.finishWrite(true);
    QVERIFY(m_step->generatedKey());
    QCOMPARE(storedKey(), m_step->generatedKey());
    QCOMPARE(m_continued.size(), 1);
    QCOMPARE(m_continued[0].first, true);
    QCOMPARE(m_continued[0].second, m_step->generatedKey());
    m_step.reset();
    // Without this, later tests would reach a keyring that is destroyed when this function
    // returns.
    SecretStore::setSharedForTesting(&m_fixture->env.secrets());
}

// Skip leaves the key that switching on stored in place and doesn't call Continue.
void TestInboundMCPStep::skipKeepsTheKey()
{
    m_step = makeStep();
    switchOn();
    QTest::mouseClick(child<QPushButton>(m_step.get(), "skipButton"), Qt::LeftButton);
    QCOMPARE(m_skips, 1);
    QVERIFY(m_continued.isEmpty());
    QCOMPARE(storedKey(), m_step->generatedKey());
}

QTEST_MAIN(TestInboundMCPStep)
#include "tst_inboundmcpstep.moc"
