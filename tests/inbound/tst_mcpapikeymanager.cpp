// The inbound API key against a real Secret Service of the test's own (a private session bus and
// gnome-keyring daemon, restarted and locked as a desktop's is), changed from outside the process
// while the endpoint serves; the manager's guards against slow and silent stores; its random part
// and the constant-time comparison.
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "platform/LibsecretStore.h"
#include "platform/MemorySecretStore.h"
#include "platform/Settings.h"
#include "support/BusCalls.h"
#include "support/ScriptedSecretStore.h"
#include "support/SharedStores.h"

#include "EndpointTestClient.h"

#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

const QString kService = QString::fromLatin1(MCPAPIKeyManager::service);
const QString kAccount = QString::fromLatin1(MCPAPIKeyManager::account);

class ScriptedStore : public ScriptedSecretStore
{
public:
    void set(const QString &value) { store(kService, kAccount, {}, value); }
};

// The endpoint in front of a key manager, asked as an agent asks.
class Endpoint
{
public:
    explicit Endpoint(MCPAPIKeyManager &keys)
    {
        m_endpoint.setKeyManager(&keys);
        m_endpoint.configure(0, nullptr);
        m_started = m_endpoint.start().isOk();
    }
    bool started() const { return m_started; }

    // The status of a call with this Authorization header (none when empty).
    int status(const QString &authorization)
    {
        QList<std::pair<QString, QString>> headers{{QStringLiteral("Host"), QStringLiteral("localhost")}};
        if (!authorization.isEmpty())
            headers.append({QStringLiteral("Authorization"), authorization});
        return EndpointTestClient::exchange(
                   m_endpoint.listeningPort(),
                   {EndpointTestClient::request(
                       QStringLiteral("POST"), QStringLiteral("/mcp"), headers,
                       QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"))})
            .status;
    }
    int statusWithKey(const QString &key) { return status(QStringLiteral("Bearer ") + key); }

    // Waits for the status, a second and the time a loaded machine takes to run a tool allowed.
    bool within(const QString &key, int expected)
    {
        QElapsedTimer clock;
        clock.start();
        int got = 0;
        while ((got = statusWithKey(key)) != expected && clock.elapsed() < 10000)
            QTest::qWait(20);
        return got == expected;
    }

private:
    MCPEndpoint m_endpoint;
    bool m_started = false;
};

// A key stored through a manager over a store, and the endpoint in front of it.
struct ServedKey
{
    explicit ServedKey(SecretStore &store) : keys(&store), endpoint(keys) {}
    // Stored, and taken by the endpoint.
    bool served()
    {
        return keys.storeKey(key).isOk() && endpoint.started() && endpoint.statusWithKey(key) == 200;
    }

    MCPAPIKeyManager keys;
    Endpoint endpoint;
    const QString key = *MCPAPIKeyManager::makeKey();
};

// A process that takes the Secret Service's name and never answers a call (a hung provider).
class SilentProvider : public QDBusVirtualObject
{
public:
    explicit SilentProvider(const QByteArray &address)
        : m_bus(QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("silent")))
    {
        m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), this,
                                    QDBusConnection::SubPath);
        m_owns = m_bus.registerService(PrivateKeyring::name);
    }
    ~SilentProvider() override
    {
        m_bus.unregisterService(PrivateKeyring::name);
        QDBusConnection::disconnectFromBus(QStringLiteral("silent"));
    }
    bool owns() const { return m_owns; }
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override { return true; }

private:
    QDBusConnection m_bus;
    bool m_owns = false;
};

// Takes the Secret Service's name and answers every read with no item, while it sends "Locked
// changed" a thousand times a second (a provider gone wrong); counts the searches it is asked.
class FloodingProvider : public QDBusVirtualObject
{
public:
    explicit FloodingProvider(const QByteArray &address)
        : m_bus(QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("flooding")))
    {
        m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), this,
                                    QDBusConnection::SubPath);
        m_owns = m_bus.registerService(PrivateKeyring::name);
    }
    ~FloodingProvider() override
    {
        m_bus.unregisterService(PrivateKeyring::name);
        QDBusConnection::disconnectFromBus(QStringLiteral("flooding"));
    }
    bool owns() const { return m_owns; }
    int searches = 0;

    void flood(int signalCount)
    {
        for (int i = 0; i < signalCount; ++i) {
            QDBusMessage changed = QDBusMessage::createSignal(
                PrivateKeyring::login, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("PropertiesChanged"));
            changed << QStringLiteral("org.freedesktop.Secret.Collection")
                    << QVariantMap{{QStringLiteral("Locked"), i % 2 == 0}} << QStringList();
            m_bus.send(changed);
        }
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() == QLatin1String("OpenSession")) {
            connection.send(message.createReply({QVariant::fromValue(QDBusVariant(QString())),
                                                 QVariant::fromValue(QDBusObjectPath(QStringLiteral(
                                                     "/org/freedesktop/secrets/session/s1")))}));
        } else if (message.member() == QLatin1String("SearchItems")) {
            ++searches;
            connection.send(message.createReply({QVariant::fromValue(QList<QDBusObjectPath>()),
                                                 QVariant::fromValue(QList<QDBusObjectPath>())}));
        } else {
            connection.send(message.createErrorReply(QDBusError::NotSupported, QStringLiteral("no")));
        }
        return true;
    }

private:
    QDBusConnection m_bus;
    bool m_owns = false;
};

// Runs secret-tool as another program would, the secret on its standard input.
bool secretTool(const QStringList &arguments, const QByteArray &secret = {})
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), arguments);
    if (!tool.waitForStarted(10000))
        return false;
    tool.write(secret);
    tool.closeWriteChannel();
    return tool.waitForFinished(20000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

} // namespace

class TestMCPAPIKeyManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void storeReadReplaceDelete();
    void keyIsKeptInMemoryBetweenReads();
    void keyChangedFromOutsideIsRefusedWithinASecond();
    void absenceIsNotRemembered();
    void unavailableStoreIsAskedAgain();

    void keyFollowsTheKeyringThroughTwoRestarts();
    void keyringIsNeverStartedByTheBridge();
    void silentProviderIsNotWaitedOn();
    void lockedKeyringIsNeverAskedToUnlock();
    void otherProgramsItemsAndForgedSignalsCostNoRead();
    void stalledKeyringIsReadOnceItAnswers_data();
    void stalledKeyringIsReadOnceItAnswers();
    void floodOfSignalsIsReadAFewTimesASecond();

    void unansweredReadAfterAChangeKeepsTheKey();
    void ownWriteDuringASlowReadWins();
    void changeDuringAReadIsReadAgain();
    void burstOfChangesIsReadOnce();
    void noReadWithoutWordOfAChange_data();
    void noReadWithoutWordOfAChange();
    void silentStoreIsReadAgainOnARequest();

    void randomHex();
    void makeKey();
    void keysMatch_data();
    void keysMatch();

private:
    std::unique_ptr<SessionBus> m_bus;
    std::unique_ptr<PrivateKeyring> m_daemon;
    LibsecretStore m_keyring;
};

void TestMCPAPIKeyManager::initTestCase()
{
    // A bus and keyring of this test's own, before anything in the process has used a session bus:
    // this test restarts and locks the keyring.
    m_bus = std::make_unique<SessionBus>(SessionBus::Activation::startsKeyring);
    if (m_bus->address().isEmpty())
        QSKIP("needs dbus-daemon");
    if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
        QSKIP("needs gnome-keyring-daemon");
    m_daemon = std::make_unique<PrivateKeyring>();
    QVERIFY(m_daemon->start());
}

void TestMCPAPIKeyManager::init()
{
    m_daemon->resume(); // a test that failed while the daemon stalled leaves it stopped
    m_keyring.remove(kService, kAccount);
}

void TestMCPAPIKeyManager::storeReadReplaceDelete()
{
    MCPAPIKeyManager keys(&m_keyring);
    QCOMPARE(keys.readKey(), std::nullopt);
    keys.deleteKey(); // nothing stored: harmless

    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_first")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_first"));
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_second")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_second"));

    // One item under the fixed service and account, as other tools see it.
    const auto item =
        m_keyring.lookup(QStringLiteral("chat.olvara.bridge.mcp-api-key"), QStringLiteral("default"));
    QCOMPARE(item.status, SecretStore::Status::Found);
    QCOMPARE(item.value, QStringLiteral("olv_mcp_second"));

    keys.deleteKey();
    QCOMPARE(keys.readKey(), std::nullopt);
    QTRY_COMPARE(
        m_keyring.lookup(QStringLiteral("chat.olvara.bridge.mcp-api-key"), QStringLiteral("default")).status,
        SecretStore::Status::NotFound);

    // Text that has no faithful UTF-8 form changes nothing.
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_kept")).isOk());
    const auto failed = keys.storeKey(QString(QChar(0xD800)));
    QVERIFY(!failed.isOk());
    QCOMPARE(failed.error().code, int(MCPAPIKeyManager::KeychainError::Encoding));
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_kept"));
}

void TestMCPAPIKeyManager::keyIsKeptInMemoryBetweenReads()
{
    // Requests do not go to the store: a store that tells of changes is read once, and again only
    // when it tells of one.
    ScriptedStore store;
    MCPAPIKeyManager keys(&store);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    for (int i = 0; i < 100; ++i)
        QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one"));
    QVERIFY(store.changed);
    QCOMPARE(store.lookups + store.backgroundReads, 0);
    store.set(QStringLiteral("olv_mcp_two"));
    store.changed();
    QTRY_COMPARE(keys.readKey(), QStringLiteral("olv_mcp_two"));
    QCOMPARE(store.backgroundReads, 1);
}

void TestMCPAPIKeyManager::keyChangedFromOutsideIsRefusedWithinASecond()
{
    // The person removes the key with another program (fearing it leaked), then another program
    // stores a new one: the endpoint refuses the old key and takes the new one, each within a second
    // of the change and without being told by the bridge.
    if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
        QSKIP("needs secret-tool (libsecret-tools)");
    SharedStores stores(SharedStores::Secrets::untouched);
    MCPAPIKeyManager keys(&m_keyring);
    const QString old = *MCPAPIKeyManager::makeKey();
    QVERIFY(keys.storeKey(old).isOk());
    Endpoint endpoint(keys);
    QVERIFY(endpoint.started());
    QCOMPARE(endpoint.statusWithKey(old), 200);

    const QStringList item{QStringLiteral("service"), kService, QStringLiteral("account"), kAccount};
    QVERIFY(secretTool(QStringList{QStringLiteral("clear")} + item));
    QVERIFY(endpoint.within(old, 401));

    const QString next = *MCPAPIKeyManager::makeKey();
    QVERIFY(secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=replaced")} + item,
                       next.toUtf8()));
    QVERIFY(endpoint.within(next, 200));
    QCOMPARE(endpoint.statusWithKey(old), 401);

    // Replaced in place, as a keyring manager edits an item's secret.
    const QString third = *MCPAPIKeyManager::makeKey();
    QVERIFY(secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=edited")} + item,
                       third.toUtf8()));
    QVERIFY(endpoint.within(next, 401));
    QCOMPARE(endpoint.statusWithKey(third), 200);
}

void TestMCPAPIKeyManager::absenceIsNotRemembered()
{
    // The person may store the key with another tool (secret-tool) while the bridge runs.
    MCPAPIKeyManager keys(&m_keyring);
    QCOMPARE(keys.readKey(), std::nullopt);
    m_keyring.store(kService, kAccount, {}, QStringLiteral("olv_mcp_later"));
    QTRY_COMPARE(keys.readKey(), QStringLiteral("olv_mcp_later"));
}

void TestMCPAPIKeyManager::unavailableStoreIsAskedAgain()
{
    MemorySecretStore store;
    MCPAPIKeyManager keys(&store);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_x")).isOk());
    MCPAPIKeyManager other(&store);
    store.setUnavailable(true);
    QCOMPARE(other.readKey(), std::nullopt);
    store.setUnavailable(false);
    QTRY_COMPARE(other.readKey(), QStringLiteral("olv_mcp_x"));

    // A failed write is a failure, never "no key": the stored key stays, and so does the switch's
    // reading of it (a key is made anew only when the keyring says it has none).
    store.setFailWrites(true);
    QVERIFY(!keys.storeKey(QStringLiteral("olv_mcp_y")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_x"));
    std::optional<SecretStore::Status> answer;
    QObject context;
    keys.storeKeyLater(QStringLiteral("olv_mcp_z"), &context, [&](const Result<void> &stored) {
        QVERIFY(!stored.isOk());
        keys.whenAnswered(&context, [&](const SecretStore::Lookup &lookup) { answer = lookup.status; });
    });
    QTRY_VERIFY(answer.has_value());
    QCOMPARE(*answer, SecretStore::Status::Found);
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_x"));
}

void TestMCPAPIKeyManager::keyFollowsTheKeyringThroughTwoRestarts()
{
    // The keyring daemon is killed and started again, twice: each time the bridge speaks to the new
    // one (a key another program stores there is taken), with no restart of its own.
    if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
        QSKIP("needs secret-tool (libsecret-tools)");
    SharedStores stores(SharedStores::Secrets::untouched);
    MCPAPIKeyManager keys(&m_keyring);
    QString key = *MCPAPIKeyManager::makeKey();
    QVERIFY(keys.storeKey(key).isOk());
    Endpoint endpoint(keys);
    QVERIFY(endpoint.started());
    QCOMPARE(endpoint.statusWithKey(key), 200);
    const QStringList item{QStringLiteral("service"), kService, QStringLiteral("account"), kAccount};
    for (int restart = 1; restart <= 2; ++restart) {
        m_daemon->stop();
        QVERIFY(m_daemon->start());
        QVERIFY2(endpoint.within(key, 200), qPrintable(QStringLiteral("restart %1").arg(restart)));
        key = *MCPAPIKeyManager::makeKey();
        QVERIFY(
            secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=after restart")} + item,
                       key.toUtf8()));
        QVERIFY2(endpoint.within(key, 200), qPrintable(QStringLiteral("restart %1").arg(restart)));
        // Direct reads (the bridge token's) reach the new daemon too.
        QTRY_COMPARE(m_keyring.lookup(kService, kAccount).value, key);
    }
}

void TestMCPAPIKeyManager::keyringIsNeverStartedByTheBridge()
{
    // The keyring daemon goes (the person restarts it, or it crashed) on a bus that starts it on
    // demand: the bridge does not bring one up in its place (a locked one, without the person's
    // password), it waits for the person's; the agents' key stays valid throughout.
    SharedStores stores(SharedStores::Secrets::untouched);
    ServedKey served(m_keyring);
    QVERIFY(served.served());
    auto &[keys, endpoint, key] = served;

    CallCounter calls(m_bus->address());
    m_daemon->stop();
    QTRY_VERIFY(keys.keyUnreadable()); // the manager has heard that the name has no owner
    QCOMPARE(endpoint.statusWithKey(key), 200);
    QCOMPARE(endpoint.statusWithKey(QStringLiteral("olv_mcp_wrong")), 401);
    // Reads the bridge makes meanwhile (the bridge token's) do not start it either.
    QCOMPARE(m_keyring.lookup(kService, kAccount).status, SecretStore::Status::Unavailable);
    QVERIFY(calls.sync());
    for (const QByteArray &sender : BusCalls::thisProcess())
        QCOMPARE(calls.countTo(sender, PrivateKeyring::name.toUtf8()), 0);
    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(PrivateKeyring::name).value());

    QVERIFY(m_daemon->start()); // the person's, unlocked
    QVERIFY(endpoint.within(key, 200));
}

void TestMCPAPIKeyManager::silentProviderIsNotWaitedOn()
{
    // A process owns the Secret Service's name and never answers: a read the bridge waits for
    // (at start-up) gives up after its time as unavailable, the next ones do not wait again, and
    // once a keyring that answers takes the name the key is read without being asked for.
    const QString key = *MCPAPIKeyManager::makeKey();
    QVERIFY(m_keyring.store(kService, kAccount, {}, key));
    m_daemon->stop();
    LibsecretStore store;
    store.readTimeout = std::chrono::milliseconds(1500);
    MCPAPIKeyManager keys(&store);
    {
        SilentProvider silent(m_bus->address());
        QVERIFY(silent.owns());
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(store.lookup(kService, kAccount).status, SecretStore::Status::Unavailable);
        QVERIFY2(clock.elapsed() < 10000,
                 "waited on a provider that does not answer"); // the bus's own limit is 25 s
        clock.restart();
        QCOMPARE(store.lookup(QStringLiteral("chat.olvara.bridge.bridge"), {}).status,
                 SecretStore::Status::Unavailable);
        QVERIFY2(clock.elapsed() < store.readTimeout.count(), "waited again");

        // Never read: "cannot check now", not "wrong key", for the right key and a wrong one.
        Endpoint endpoint(keys);
        QVERIFY(endpoint.started());
        QCOMPARE(endpoint.statusWithKey(key), 503);
        QTRY_VERIFY_WITH_TIMEOUT(keys.keyUnreadable(), 10000);
        QCOMPARE(endpoint.statusWithKey(key), 503);
        QCOMPARE(endpoint.statusWithKey(QStringLiteral("olv_mcp_wrong")), 503);
        QCOMPARE(endpoint.status(QString()), 401);
    }
    // A keyring that answers takes the name: the same manager reads it without a restart.
    QVERIFY(m_daemon->start());
    QTRY_COMPARE(keys.readKey(), key);
    QCOMPARE(store.lookup(kService, kAccount).value, key);
}

void TestMCPAPIKeyManager::lockedKeyringIsNeverAskedToUnlock()
{
    // The person locks the keyring while a caller guesses keys (and one sends none): the bridge
    // answers from memory (the key it read stays the key), never asks the keyring to unlock (which
    // would put a password prompt before the person on a stranger's behalf), and reads the key again
    // once the person unlocks.
    SharedStores stores(SharedStores::Secrets::untouched);
    ServedKey served(m_keyring);
    QVERIFY(served.served());
    auto &[keys, endpoint, key] = served;

    CallCounter calls(m_bus->address());
    QVERIFY(m_daemon->lock());
    QTRY_VERIFY(keys.keyUnreadable());
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2500) {
        QCOMPARE(endpoint.status(QStringLiteral("Bearer wrong")), 401);
        QCOMPARE(endpoint.status(QString()), 401);
        QCOMPARE(endpoint.statusWithKey(key), 200);
        QTest::qWait(50);
    }
    QVERIFY(calls.sync());
    QCOMPARE(BusCalls::fromThisProcess(calls, "Unlock"), 0);
    QCOMPARE(BusCalls::fromThisProcess(calls, "Prompt"), 0);
    // The locked item reads as unreadable, not as missing, whether waited for or not.
    QVERIFY(keys.keyUnreadable());
    QCOMPARE(m_keyring.lookup(kService, kAccount).status, SecretStore::Status::Unavailable);
    std::optional<SecretStore::Status> later;
    QObject context;
    m_keyring.lookupLater(kService, kAccount, &context,
                          [&later](const SecretStore::Lookup &lookup) { later = lookup.status; });
    QTRY_COMPARE(later, std::optional(SecretStore::Status::Unavailable));

    QVERIFY(m_daemon->unlock());
    QTRY_VERIFY(!keys.keyUnreadable());
    QCOMPARE(endpoint.statusWithKey(key), 200);
}

void TestMCPAPIKeyManager::otherProgramsItemsAndForgedSignalsCostNoRead()
{
    // Another program changes its own item forty times, and a process forges the keyring's signals
    // about the bridge's item: neither makes the bridge search the keyring or read a secret.
    if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("dbus-send")).isEmpty())
        QSKIP("needs secret-tool and dbus-send");
    // Stored before the manager follows the keyring, so that no signal of this write reaches it.
    const QString key = *MCPAPIKeyManager::makeKey();
    QVERIFY(m_keyring.store(kService, kAccount, {}, key));
    MCPAPIKeyManager keys(&m_keyring);
    QTRY_COMPARE(keys.readKey(), key);
    CallCounter calls(m_bus->address());
    QVERIFY(calls.sync());
    calls.reset();

    const QStringList other{QStringLiteral("service"), QStringLiteral("org.example.other"),
                            QStringLiteral("account"), QStringLiteral("someone")};
    for (int i = 0; i < 40; ++i) {
        QVERIFY(secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=other")} + other,
                           QByteArray::number(i)));
    }
    const QString login = PrivateKeyring::login;
    for (const char *signal : {"ItemChanged", "ItemDeleted", "ItemCreated"}) {
        for (int id = 1; id <= 3; ++id) {
            QProcess forger;
            forger.start(QStringLiteral("dbus-send"),
                         {QStringLiteral("--session"), QStringLiteral("--type=signal"), login,
                          QStringLiteral("org.freedesktop.Secret.Collection.") + QLatin1String(signal),
                          QStringLiteral("objpath:%1/%2").arg(login).arg(id)});
            QVERIFY(OlvaraTest::hasEnded(forger, 10000));
        }
    }
    QTest::qWait(10 * keys.settleTime.count()); // a read they set off would have begun by now
    QVERIFY(calls.sync());
    QCOMPARE(BusCalls::fromThisProcess(calls, "SearchItems"), 0);
    QCOMPARE(BusCalls::fromThisProcess(calls, "GetSecret") + BusCalls::fromThisProcess(calls, "GetSecrets"),
             0);
    QCOMPARE(keys.readKey(), key);
}

void TestMCPAPIKeyManager::stalledKeyringIsReadOnceItAnswers_data()
{
    QTest::addColumn<bool>("duringAChange");
    QTest::newRow("at start-up") << false;
    QTest::newRow("during a change") << true;
}

void TestMCPAPIKeyManager::stalledKeyringIsReadOnceItAnswers()
{
    // The keyring daemon stalls (stopped) when the key is first read, or just after another
    // program stored a new key: the read waits out its time, and once the daemon goes on the key is
    // read again without anyone asking; meanwhile the key read before stays the key.
    if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
        QSKIP("needs secret-tool (libsecret-tools)");
    QFETCH(bool, duringAChange);
    SharedStores stores(SharedStores::Secrets::untouched);
    const QString first = *MCPAPIKeyManager::makeKey();
    QVERIFY(m_keyring.store(kService, kAccount, {}, first));
    LibsecretStore store;
    store.readTimeout = std::chrono::milliseconds(500);
    MCPAPIKeyManager keys(&store);
    keys.settleTime = std::chrono::milliseconds(300); // the change's read comes after the stall began
    Endpoint endpoint(keys);
    QVERIFY(endpoint.started());
    QString expected = first;
    if (duringAChange) {
        QVERIFY(endpoint.within(first, 200));
        expected = *MCPAPIKeyManager::makeKey();
        QVERIFY(
            secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=new"),
                                   QStringLiteral("service"), kService, QStringLiteral("account"), kAccount},
                       expected.toUtf8()));
        m_daemon->pause();
        QTRY_VERIFY_WITH_TIMEOUT(keys.state() == MCPAPIKeyManager::State::Current && keys.keyUnreadable(),
                                 10000);
        QCOMPARE(endpoint.statusWithKey(first), 200);
    } else {
        m_daemon->pause();
        QCOMPARE(endpoint.statusWithKey(first), 503); // not read yet
        QTRY_COMPARE_WITH_TIMEOUT(keys.state(), MCPAPIKeyManager::State::Current, 10000);
        QVERIFY(keys.keyUnreadable());
        QCOMPARE(endpoint.statusWithKey(first), 503);
    }
    // A read that waits is not kept waiting again while the daemon stalls.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(store.lookup(kService, kAccount).status, SecretStore::Status::Unavailable);
    QVERIFY(clock.elapsed() < store.readTimeout.count());

    m_daemon->resume();
    QVERIFY(endpoint.within(expected, 200));
    if (duringAChange)
        QCOMPARE(endpoint.statusWithKey(first), 401);
    QCOMPARE(store.lookup(kService, kAccount).value, expected);
}

void TestMCPAPIKeyManager::floodOfSignalsIsReadAFewTimesASecond()
{
    // A provider tells of a lock change a thousand times a second for two seconds: the bridge reads
    // a few times a second, not once per signal, and still reads after the flood.
    m_daemon->stop();
    {
        FloodingProvider provider(m_bus->address());
        QVERIFY(provider.owns());
        LibsecretStore store;
        MCPAPIKeyManager keys(&store);
        QVERIFY(!keys.readKey());
        QTRY_COMPARE(keys.state(), MCPAPIKeyManager::State::Current);
        const int before = provider.searches;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 2000) {
            provider.flood(10);
            QTest::qWait(10);
        }
        QTRY_COMPARE(keys.state(), MCPAPIKeyManager::State::Current);
        const int reads = provider.searches - before;
        const int bound = int(clock.elapsed() / 250) + 3; // four a second, and the reads at its ends
        QVERIFY2(reads >= 1 && reads <= bound,
                 qPrintable(QStringLiteral("%1 reads for a flood of %2 ms").arg(reads).arg(clock.elapsed())));
    }
    QVERIFY(m_daemon->start());
}

void TestMCPAPIKeyManager::unansweredReadAfterAChangeKeepsTheKey()
{
    // The store tells of a change and then does not answer the read, or answers that it cannot be
    // read: the key read last stays the key until the store says otherwise.
    ScriptedStore store;
    store.holdAnswers = true;
    MCPAPIKeyManager keys(&store);
    keys.rereadInterval = std::chrono::milliseconds(20);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    store.changed();
    QTRY_COMPARE(store.unanswered(), 1);
    QTest::qWait(10 * keys.rereadInterval.count());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one"));
    store.setUnavailable(true);
    store.changed();
    store.answer();
    QTRY_COMPARE(store.unanswered(), 1);
    store.answer();
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one"));
}

void TestMCPAPIKeyManager::ownWriteDuringASlowReadWins()
{
    // A read that began before the person stored a new key answers with the old one late.
    ScriptedStore store;
    store.holdAnswers = true;
    MCPAPIKeyManager keys(&store);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_old")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_old"));
    store.changed();
    QTRY_COMPARE(store.unanswered(), 1);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_new")).isOk());
    store.answer();
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_new"));
}

void TestMCPAPIKeyManager::changeDuringAReadIsReadAgain()
{
    ScriptedStore store;
    store.holdAnswers = true;
    MCPAPIKeyManager keys(&store);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one"));
    store.set(QStringLiteral("olv_mcp_two"));
    store.changed();
    QTRY_COMPARE(store.unanswered(), 1);
    store.set(QStringLiteral("olv_mcp_three")); // after the read was asked for
    store.changed();
    store.answer();
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_two"));
    QTRY_COMPARE(store.unanswered(), 1);
    store.answer();
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_three"));
    QCOMPARE(store.backgroundReads, 2);
}

void TestMCPAPIKeyManager::burstOfChangesIsReadOnce()
{
    ScriptedStore store;
    MCPAPIKeyManager keys(&store);
    keys.settleTime = std::chrono::milliseconds(200); // generous: the burst must fall within it
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one"));
    store.set(QStringLiteral("olv_mcp_two"));
    for (int i = 0; i < 500; ++i)
        store.changed();
    QTRY_COMPARE(keys.readKey(), QStringLiteral("olv_mcp_two"));
    QCOMPARE(store.backgroundReads, 1);
}

void TestMCPAPIKeyManager::noReadWithoutWordOfAChange_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("locked");
    QTest::newRow("key stored") << QStringLiteral("olv_mcp_one") << false;
    QTest::newRow("none stored") << QString() << false;
    QTest::newRow("locked") << QStringLiteral("olv_mcp_one") << true;
}

void TestMCPAPIKeyManager::noReadWithoutWordOfAChange()
{
    // A store that tells of changes is read once, and then only when it tells of one: an idle
    // bridge holding a key, none, or a locked keyring's none does not keep asking.
    QFETCH(QString, stored);
    QFETCH(bool, locked);
    ScriptedStore store;
    if (!stored.isEmpty())
        store.set(stored);
    store.setLocked(locked);
    MCPAPIKeyManager keys(&store);
    keys.rereadInterval = std::chrono::milliseconds(20);
    QCOMPARE(keys.readKey(), std::nullopt); // not read yet
    QTRY_COMPARE(keys.state(), MCPAPIKeyManager::State::Current);
    QCOMPARE(keys.keyUnreadable(), locked);
    QTest::qWait(20 * keys.rereadInterval.count()); // idle: what a poll would have read by now
    QCOMPARE(keys.readKey(), locked || stored.isEmpty() ? std::nullopt : std::optional(stored));
    QCOMPARE(store.backgroundReads, 1);

    // Told of the unlock, it reads again.
    store.setLocked(false);
    store.set(QStringLiteral("olv_mcp_two"));
    store.changed();
    QTRY_COMPARE(keys.readKey(), QStringLiteral("olv_mcp_two"));
    QCOMPARE(store.backgroundReads, 2);
}

void TestMCPAPIKeyManager::silentStoreIsReadAgainOnARequest()
{
    // Where the store cannot tell of changes, a request reads again when what is held is older than
    // the interval, and nothing reads while no request comes.
    ScriptedStore store;
    store.tells = false;
    MCPAPIKeyManager keys(&store);
    keys.rereadInterval = std::chrono::milliseconds(50);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    store.remove(kService, kAccount);
    QTest::qWait(10 * keys.rereadInterval.count());
    QCOMPARE(store.backgroundReads, 0);
    keys.readKey();
    QTRY_COMPARE(keys.readKey(), std::nullopt);
    QCOMPARE(store.backgroundReads, 1);
    QCOMPARE(keys.readKey(), std::nullopt); // within the interval: no read
    QCOMPARE(store.backgroundReads, 1);
}

void TestMCPAPIKeyManager::randomHex()
{
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    const auto first = MCPAPIKeyManager::randomHex(32);
    const auto second = MCPAPIKeyManager::randomHex(32);
    QVERIFY(first && second);
    QVERIFY(hex.match(*first).hasMatch());
    QVERIFY(*first != *second);
    QCOMPARE(MCPAPIKeyManager::randomHex(0), QString());
    QCOMPARE(MCPAPIKeyManager::randomHex(-1), std::nullopt);
}

void TestMCPAPIKeyManager::makeKey()
{
    const auto key = MCPAPIKeyManager::makeKey();
    QVERIFY(key);
    QCOMPARE(key->size(), 72);
    QVERIFY(key->startsWith(QLatin1String(MCPAPIKeyManager::keyPrefix)));
    QCOMPARE(QString::fromLatin1(MCPAPIKeyManager::keyPrefix).size(), 8);
}

void TestMCPAPIKeyManager::keysMatch_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("match");
    const QString key = QStringLiteral("olv_mcp_00ff");
    QTest::newRow("same") << key << key << true;
    QTest::newRow("both empty") << QString() << QString() << true;
    QTest::newRow("last character changed") << key << QStringLiteral("olv_mcp_00fe") << false;
    QTest::newRow("first character changed") << key << QStringLiteral("Olv_mcp_00ff") << false;
    QTest::newRow("prefix of the key") << key << key.left(8) << false;
    QTest::newRow("empty against key") << QString() << key << false;
    // Canonically equal texts with different bytes are different keys.
    QTest::newRow("normalisation differs")
        << QString::fromUtf8("caf\xc3\xa9") << QString::fromUtf8("cafe\xcc\x81") << false;
}

void TestMCPAPIKeyManager::keysMatch()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, match);
    QCOMPARE(MCPAPIKeyManager::keysMatch(a, b), match);
    QCOMPARE(MCPAPIKeyManager::keysMatch(b, a), match);
}

QTEST_GUILESS_MAIN(TestMCPAPIKeyManager)
#include "tst_mcpapikeymanager.moc"
