// The inbound switch without any window: the settings window's on/off and rotation, the wizard's
// copy-once key and its applied choice, with the key in the real keyring of the test session
// (scripts/with-keyring) or, where a refusing keyring is the point, in the in-memory store.

#include "bridge/BridgeManager.h"
#include "bridge/InboundSwitch.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "inbound/StubDispatcher.h"
#include "platform/StoredNames.h"
#include "support/ScriptedSecretStore.h"
#include "support/SharedStores.h"

#include <QtTest>

#include <memory>

class TestInboundSwitch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void settingsSwitchMakesAKeyOnceAndStartsThenStops();
    void rotateReplacesTheKey();
    void wizardKeyIsStoredAndDeleted();
    void wizardKeyTheKeyringRefuses();
    void lockedKeyringKeepsItsKey();
    void keyNotReadBackYetIsKept();
    void applyStoresTheChoiceAndSwitchesNow();
    void withoutBridgeManagerNothingStarts();

private:
    void use(SharedStores::Secrets secrets);
    // The wizard's key, once the keyring has answered.
    Result<QString> createKey()
    {
        std::optional<Result<QString>> created;
        m_switch->createKey(m_switch.get(), [&created](const Result<QString> &result) { created = result; });
        if (!QTest::qWaitFor([&created] { return created.has_value(); }, 20000))
            return Result<QString>::failure(Error{QStringLiteral("test"), 0, QStringLiteral("no answer")});
        return *created;
    }
    // The endpoint listens on a free port first: a start keeps a running listener, and a stop shows.
    static void listenOnFreePort();
    static void forgetKey() { MCPAPIKeyManager::shared().deleteKey(); }
    Settings &settings() { return m_stores->settings(); }

    std::unique_ptr<SharedStores> m_stores;
    ScriptedSecretStore m_scripted; // outlives every case: the shared manager may still follow it
    std::unique_ptr<BridgeManager> m_manager;
    std::unique_ptr<InboundSwitch> m_switch;
};

void TestInboundSwitch::listenOnFreePort()
{
    MCPEndpoint &endpoint = MCPEndpoint::shared();
    endpoint.stop();
    endpoint.configure(0, std::make_shared<StubDispatcher>());
    QVERIFY(endpoint.start().isOk());
}

void TestInboundSwitch::use(SharedStores::Secrets secrets)
{
    cleanup();
    m_stores = std::make_unique<SharedStores>(secrets);
    forgetKey();
    // Off: the manager connects nowhere.
    settings().setBridgeEnabled(false);
    m_manager = std::make_unique<BridgeManager>();
    m_switch = std::make_unique<InboundSwitch>(m_manager.get());
    listenOnFreePort();
}

void TestInboundSwitch::init()
{
    use(SharedStores::Secrets::untouched);
}

void TestInboundSwitch::cleanup()
{
    QCoreApplication::processEvents(); // a start queued by the case runs here, not in the next one
    MCPEndpoint::shared().stop();
    m_switch.reset();
    m_manager.reset();
    if (m_stores)
        forgetKey();
    m_stores.reset();
    MCPAPIKeyManager::shared().rereadInterval = std::chrono::milliseconds(1000);
}

void TestInboundSwitch::settingsSwitchMakesAKeyOnceAndStartsThenStops()
{
    QVERIFY(!m_switch->isEnabled());
    const auto dispatcherBefore = MCPEndpoint::shared().dispatcher();

    QSignalSpy stored(m_switch.get(), &InboundSwitch::keyChanged);
    m_switch->setEnabled(true);
    QVERIFY(settings().inboundMCPEnabled());
    QCOMPARE(MCPEndpoint::shared().dispatcher(), dispatcherBefore); // started from the event loop
    QTRY_COMPARE(stored.size(), 1); // made once the keyring has answered that it holds none
    const std::optional<QString> key = m_switch->storedKey();
    QVERIFY(key && key->startsWith(QLatin1String(MCPAPIKeyManager::keyPrefix)));
    QTRY_VERIFY(MCPEndpoint::shared().dispatcher() != dispatcherBefore);
    QVERIFY(MCPEndpoint::shared().isListening());

    m_switch->setEnabled(false);
    QVERIFY(!settings().inboundMCPEnabled());
    QVERIFY(!MCPEndpoint::shared().isListening()); // at once
    QCOMPARE(m_switch->storedKey(), key);          // the key stays

    m_switch->setEnabled(true);
    QCoreApplication::processEvents();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(m_switch->storedKey(), key); // no new key while one is stored
}

void TestInboundSwitch::rotateReplacesTheKey()
{
    const QString first = *MCPAPIKeyManager::makeKey();
    QVERIFY(MCPAPIKeyManager::shared().storeKey(first).isOk());
    QSignalSpy stored(m_switch.get(), &InboundSwitch::keyChanged);
    m_switch->rotateKey();
    QTRY_COMPARE(stored.size(), 1);
    const std::optional<QString> rotated = m_switch->storedKey();
    QVERIFY(rotated && *rotated != first);
    QVERIFY(rotated->startsWith(QLatin1String(MCPAPIKeyManager::keyPrefix)));
}

void TestInboundSwitch::wizardKeyIsStoredAndDeleted()
{
    const Result<QString> created = createKey();
    QVERIFY(created.isOk());
    QCOMPARE(created.value().size(), 72);
    QCOMPARE(m_switch->storedKey(), std::optional<QString>(created.value()));
    QVERIFY(!settings().contains(SettingsKey::inboundMCPEnabled)); // only Continue stores the switch

    const Result<QString> again = createKey();
    QVERIFY(again.isOk() && again.value() != created.value());

    m_switch->deleteKey();
    QVERIFY(!m_switch->storedKey());
}

void TestInboundSwitch::wizardKeyTheKeyringRefuses()
{
    use(SharedStores::Secrets::swapped);
    m_stores->secrets().setFailWrites(true);
    const Result<QString> created = createKey();
    QVERIFY(!created.isOk());
    QVERIFY(!created.error().description().isEmpty());
    QVERIFY(!m_switch->storedKey());
}

// Switched on while the keyring is locked: the agents' key in it is not replaced by a new one.
void TestInboundSwitch::lockedKeyringKeepsItsKey()
{
    use(SharedStores::Secrets::swapped);
    MemorySecretStore &secrets = m_stores->secrets();
    const QString service = QString::fromLatin1(MCPAPIKeyManager::service);
    const QString account = QString::fromLatin1(MCPAPIKeyManager::account);
    const QString agentsKey = *MCPAPIKeyManager::makeKey();
    secrets.setLocked(true);
    QVERIFY(secrets.store(service, account, QStringLiteral("key"), agentsKey));
    // This store tells of no changes: a request reads it again after the interval, and finds it locked.
    MCPAPIKeyManager::shared().rereadInterval = std::chrono::milliseconds(50);
    QTRY_VERIFY(!MCPAPIKeyManager::shared().readKey() && MCPAPIKeyManager::shared().keyUnreadable());

    m_switch->setEnabled(true);
    QVERIFY(!m_switch->storedKey());
    secrets.setLocked(false);
    QCOMPARE(secrets.lookup(service, account).value, agentsKey);
}

// Switched on while a change to the key is not read back yet (a keyring restarting, a slow one): the
// key the agents use is not replaced, and is held again once the keyring answers.
void TestInboundSwitch::keyNotReadBackYetIsKept()
{
    use(SharedStores::Secrets::swapped);
    SecretStore::setSharedForTesting(&m_scripted);
    MCPAPIKeyManager &keys = MCPAPIKeyManager::shared();
    const QString service = QString::fromLatin1(MCPAPIKeyManager::service);
    const QString account = QString::fromLatin1(MCPAPIKeyManager::account);
    const QString agentsKey = *MCPAPIKeyManager::makeKey();
    QVERIFY(keys.storeKey(agentsKey).isOk());
    keys.rereadInterval = std::chrono::milliseconds(50);
    m_scripted.holdAnswers = true;
    QVERIFY(m_scripted.changed);
    m_scripted.changed();
    QTRY_COMPARE(m_scripted.unanswered(), 1);
    QCOMPARE(keys.readKey(), std::optional(agentsKey)); // the key read stays the agents' meanwhile

    QSignalSpy stored(m_switch.get(), &InboundSwitch::keyChanged);
    m_switch->setEnabled(true);
    QCoreApplication::processEvents();
    QCOMPARE(m_scripted.lookup(service, account).value, agentsKey);
    QTRY_COMPARE(m_scripted.unanswered(), 1);
    m_scripted.answer();
    QCOMPARE(keys.readKey(), std::optional(agentsKey));
    QCoreApplication::processEvents();
    QCOMPARE(stored.size(), 0);
    QCOMPARE(m_scripted.lookup(service, account).value, agentsKey);
    m_scripted.holdAnswers = false;
    SecretStore::setSharedForTesting(&m_stores->secrets());
}

void TestInboundSwitch::applyStoresTheChoiceAndSwitchesNow()
{
    const auto dispatcherBefore = MCPEndpoint::shared().dispatcher();
    m_switch->apply(true);
    QVERIFY(settings().inboundMCPEnabled());
    QTRY_VERIFY(MCPEndpoint::shared().dispatcher() != dispatcherBefore);
    QVERIFY(MCPEndpoint::shared().isListening());

    m_switch->apply(false);
    QCOMPARE(settings().value(SettingsKey::inboundMCPEnabled), QJsonValue(false));
    QVERIFY(!MCPEndpoint::shared().isListening());
}

void TestInboundSwitch::withoutBridgeManagerNothingStarts()
{
    InboundSwitch detached(nullptr);
    const auto dispatcherBefore = MCPEndpoint::shared().dispatcher();
    detached.apply(true);
    QVERIFY(settings().inboundMCPEnabled());
    QCoreApplication::processEvents();
    QCOMPARE(MCPEndpoint::shared().dispatcher(), dispatcherBefore);
}

QTEST_GUILESS_MAIN(TestInboundSwitch)
#include "tst_inboundswitch.moc"
