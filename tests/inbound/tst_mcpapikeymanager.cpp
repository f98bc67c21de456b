// The inbound API key against a real Secret Service of the test's own (a private session bus and
// gnome-keyring daemon, restarted and locked as a desktop's is), changed from outside the process
// while the endpoint serves; the manager's guards against slow and silent stores; its random part
// and the constant-time comparison.
#include <gio/gio.h> // before Qt: GLib's headers use names that Qt's keywords would clash with

#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "platform/LibsecretStore.h"
#include "platform/MemorySecretStore.h"
#include "platform/Settings.h"
#include "support/SessionBus.h"
#include "support/SharedStores.h"

#include "EndpointTestClient.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

const QString kService = QString::fromLatin1(MCPAPIKeyManager::service);
const QString kAccount = QString::fromLatin1(MCPAPIKeyManager::account);

// Counts what reaches the store, tells of changes as a store with change signals does (or, with
// `tells` false, as one that cannot), and holds the answers of background reads until told to give
// them, each with what the store held when the read was asked for.
class ScriptedStore : public MemorySecretStore
{
public:
    bool tells = true;
    bool holdAnswers = false;
    int lookups = 0;
    int backgroundReads = 0;
    std::function<void()> changed;

    Lookup lookup(const QString &service, const QString &account) override
    {
        ++lookups;
        return MemorySecretStore::lookup(service, account);
    }
    void lookupLater(const QString &service, const QString &account, QObject *context,
                     std::function<void(Lookup)> done) override
    {
        ++backgroundReads;
        if (!holdAnswers) {
            MemorySecretStore::lookupLater(service, account, context, std::move(done));
            return;
        }
        const Lookup now = MemorySecretStore::lookup(service, account);
        m_answers << [context = QPointer<QObject>(context), done = std::move(done), now] {
            if (context)
                done(now);
        };
    }
    bool watchItem(const QString &, const QString &, QObject *, std::function<void()> onChange) override
    {
        changed = std::move(onChange);
        return tells;
    }
    int unanswered() const { return int(m_answers.size()); }
    void answer() { m_answers.takeFirst()(); }
    void set(const QString &value) { store(kService, kAccount, {}, value); }

private:
    QList<std::function<void()>> m_answers;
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

// libsecret's connection to the session bus, whose calls the keyring tests count.
QByteArray libsecretSender()
{
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const QByteArray name = bus ? QByteArray(g_dbus_connection_get_unique_name(bus)) : QByteArray();
    if (bus)
        g_object_unref(bus);
    return name;
}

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
    void lockedKeyringIsNeverAskedToUnlock();
    void otherProgramsItemsAndForgedSignalsCostNoRead();

    void unansweredReadAfterAChangeRefusesTheKey();
    void ownWriteDuringASlowReadWins();
    void changeDuringAReadIsReadAgain();
    void burstOfChangesIsReadOnce();
    void noKeyIsReadAgainWithoutSignals();
    void silentStoreIsKeptFreshWithoutRequests();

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
    m_bus = std::make_unique<SessionBus>();
    if (m_bus->address().isEmpty())
        QSKIP("needs dbus-daemon");
    if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
        QSKIP("needs gnome-keyring-daemon");
    m_daemon = std::make_unique<PrivateKeyring>();
    QVERIFY(m_daemon->start());
}

void TestMCPAPIKeyManager::init()
{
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
    QCOMPARE(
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

    // A store that refuses the write leaves no key behind.
    store.setFailWrites(true);
    QVERIFY(!keys.storeKey(QStringLiteral("olv_mcp_y")).isOk());
    QCOMPARE(keys.readKey(), std::nullopt);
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

void TestMCPAPIKeyManager::lockedKeyringIsNeverAskedToUnlock()
{
    // The person locks the keyring while a caller guesses keys (and one sends none): the bridge
    // answers 401 from memory, never asks the keyring to unlock (which would put a password prompt
    // before the person on a stranger's behalf), and takes the key again once the person unlocks.
    SharedStores stores(SharedStores::Secrets::untouched);
    MCPAPIKeyManager keys(&m_keyring);
    const QString key = *MCPAPIKeyManager::makeKey();
    QVERIFY(keys.storeKey(key).isOk());
    Endpoint endpoint(keys);
    QVERIFY(endpoint.started());
    QCOMPARE(endpoint.statusWithKey(key), 200);

    CallCounter calls(m_bus->address());
    QVERIFY(m_daemon->lock());
    QVERIFY(endpoint.within(key, 401));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2500) {
        QCOMPARE(endpoint.status(QStringLiteral("Bearer wrong")), 401);
        QCOMPARE(endpoint.status(QString()), 401);
        QCOMPARE(endpoint.statusWithKey(key), 401);
        QTest::qWait(50);
    }
    QVERIFY(calls.sync());
    const QByteArray bridge = libsecretSender();
    QCOMPARE(calls.count(bridge, "Unlock"), 0);
    QCOMPARE(calls.count(bridge, "Prompt"), 0);

    QVERIFY(m_daemon->unlock());
    QVERIFY(endpoint.within(key, 200));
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
    QCOMPARE(keys.readKey(), key);
    const QByteArray bridge = libsecretSender();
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
    QCOMPARE(calls.count(bridge, "SearchItems"), 0);
    QCOMPARE(calls.count(bridge, "GetSecrets"), 0);
    QCOMPARE(keys.readKey(), key);
}

void TestMCPAPIKeyManager::unansweredReadAfterAChangeRefusesTheKey()
{
    // The store tells of a change and then never answers the read: the key it may have taken away
    // is refused once the interval has passed.
    ScriptedStore store;
    store.holdAnswers = true;
    MCPAPIKeyManager keys(&store);
    keys.rereadInterval = std::chrono::milliseconds(200);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one"));
    store.changed();
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one")); // a moment is not yet the interval
    QTRY_COMPARE(keys.readKey(), std::nullopt);
    QCOMPARE(store.unanswered(), 1);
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

void TestMCPAPIKeyManager::noKeyIsReadAgainWithoutSignals()
{
    // A store that tells of changes, but not of this one (a keyring unlocked by the person, a store
    // that missed it): holding no key, the manager reads again by itself.
    ScriptedStore store;
    MCPAPIKeyManager keys(&store);
    keys.rereadInterval = std::chrono::milliseconds(100);
    QCOMPARE(keys.readKey(), std::nullopt);
    store.set(QStringLiteral("olv_mcp_unseen"));
    QTRY_COMPARE(keys.readKey(), QStringLiteral("olv_mcp_unseen"));
    // Holding a key again, it waits for word of changes.
    const int reads = store.backgroundReads;
    QTest::qWait(300);
    QCOMPARE(store.backgroundReads, reads);
}

void TestMCPAPIKeyManager::silentStoreIsKeptFreshWithoutRequests()
{
    // Where the store cannot tell of changes, the key is kept fresh in the background, not on a
    // request's behalf: the first request after an idle time must not get a key removed meanwhile
    // (a read it started itself would come too late for it).
    ScriptedStore store;
    store.tells = false;
    MCPAPIKeyManager keys(&store);
    keys.rereadInterval = std::chrono::milliseconds(100);
    QVERIFY(keys.storeKey(QStringLiteral("olv_mcp_one")).isOk());
    QCOMPARE(keys.readKey(), QStringLiteral("olv_mcp_one"));
    store.remove(kService, kAccount);
    const int reads = store.backgroundReads;
    QTRY_VERIFY(store.backgroundReads > reads + 1); // idle: no request in between
    QCOMPARE(keys.readKey(), std::nullopt);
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
