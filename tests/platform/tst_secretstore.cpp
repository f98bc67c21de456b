// Runs against the real Secret Service (scripts/with-keyring gives each run a private, unlocked one).
#include <libsecret/secret.h>

#include "platform/LibsecretStore.h"
#include "platform/MemorySecretStore.h"
#include "support/ChildProcess.h"
#include "support/SessionBus.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace {

// One test function of this program in a process of its own, its log lines kept with its output.
void startChild(QProcess &child, const QString &function)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OLVARA_SECRETSTORE_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {function});
}

} // namespace

class TestSecretStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void storeLookupReplaceRemove();
    void emptyValueIsPresent();
    void accountsAndCaseNameDifferentItems();
    void otherToolsSeeTheSameItems();
    void storingLeavesOneItem_data();
    void storingLeavesOneItem();
    void memoryTwinPlaysUnavailable();
    void queuedReadEndsWithItsStore_data();
    void queuedReadEndsWithItsStore();
    void missingItemIsNotFoundWhileOthersChange();
    void lookupMissingInChild();
    void readsItsOwnQueuedWrites();

private:
    LibsecretStore m_store;
};

void TestSecretStore::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("needs a D-Bus session with a Secret Service (run under scripts/with-keyring)");
}

void TestSecretStore::storeLookupReplaceRemove()
{
    const QString service = QStringLiteral("chat.olvara.bridge.test.replace");
    QCOMPARE(m_store.lookup(service, {}).status, SecretStore::Status::NotFound);
    QVERIFY(m_store.store(service, {}, {}, QStringLiteral("one")));
    QVERIFY(m_store.store(service, {}, {}, QStringLiteral("two")));
    const auto found = m_store.lookup(service, {});
    QCOMPARE(found.status, SecretStore::Status::Found);
    QCOMPARE(found.value, QStringLiteral("two"));
    QVERIFY(m_store.remove(service, {}));
    QCOMPARE(m_store.lookup(service, {}).status, SecretStore::Status::NotFound);
    QVERIFY(m_store.remove(service, {})); // nothing left to remove still counts as removed
}

void TestSecretStore::emptyValueIsPresent()
{
    const QString service = QStringLiteral("chat.olvara.bridge.test.empty");
    QVERIFY(m_store.store(service, {}, {}, QString()));
    const auto found = m_store.lookup(service, {});
    QCOMPARE(found.status, SecretStore::Status::Found);
    QVERIFY(found.value.isEmpty());
}

void TestSecretStore::accountsAndCaseNameDifferentItems()
{
    const QString service = QStringLiteral("chat.olvara.bridge.test.accounts");
    QVERIFY(m_store.store(service, QStringLiteral("a"), {}, QStringLiteral("A")));
    QVERIFY(m_store.store(service, QStringLiteral("b"), {}, QStringLiteral("B")));
    QCOMPARE(m_store.lookup(service, QStringLiteral("a")).value, QStringLiteral("A"));
    QCOMPARE(m_store.lookup(service, QStringLiteral("b")).value, QStringLiteral("B"));
    QCOMPARE(m_store.lookup(service.toUpper(), QStringLiteral("a")).status, SecretStore::Status::NotFound);
}

void TestSecretStore::otherToolsSeeTheSameItems()
{
    if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
        QSKIP("secret-tool is not installed");
    const QString service = QStringLiteral("chat.olvara.bridge.test.shared");
    QVERIFY(m_store.store(service, {}, {}, QStringLiteral("seen")));
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("service"), service,
                                               QStringLiteral("account"), QString()});
    QVERIFY(OlvaraTest::hasEnded(tool, 10000));
    QCOMPARE(tool.readAllStandardOutput().trimmed(), QByteArray("seen"));
}

namespace {

SecretSchema serviceAccountSchema(const char *name, SecretSchemaFlags flags)
{
    return {name,
            flags,
            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
            0,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr};
}

// Any item with these two attributes, whoever stored it.
const SecretSchema *anySchema()
{
    static const SecretSchema s = serviceAccountSchema("test.any", SECRET_SCHEMA_DONT_MATCH_NAME);
    return &s;
}

int itemCount(const QString &service, const QString &account)
{
    GList *items = secret_password_search_sync(anySchema(), SECRET_SEARCH_ALL, nullptr, nullptr, "service",
                                               service.toUtf8().constData(), "account",
                                               account.toUtf8().constData(), nullptr);
    const int count = int(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}

// Another tool's item: another schema name and raw bytes that are not UTF-8 text.
bool storeForeignBinary(const QString &service, const QString &account)
{
    static const SecretSchema other = serviceAccountSchema("org.example.Other", SECRET_SCHEMA_NONE);
    const guchar raw[] = {0xff, 0xfe, 0x00, 0x41};
    SecretValue *value =
        secret_value_new(reinterpret_cast<const gchar *>(raw), sizeof raw, "application/octet-stream");
    const gboolean ok = secret_password_store_binary_sync(
        &other, SECRET_COLLECTION_DEFAULT, "other tool", value, nullptr, nullptr, "service",
        service.toUtf8().constData(), "account", account.toUtf8().constData(), nullptr);
    secret_value_unref(value);
    return ok;
}

bool storeWithSecretTool(const QString &service, const QString &account, const QByteArray &value)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("store"), QStringLiteral("--label=by hand"), QStringLiteral("service"),
                service, QStringLiteral("account"), account});
    tool.write(value);
    tool.closeWriteChannel();
    return tool.waitForFinished(10000) && tool.exitCode() == 0;
}

} // namespace

// A new value replaces every item with the same service and account, not only the one this store
// wrote: a device key that could not be read and was made anew must not stay beside the new one.
void TestSecretStore::storingLeavesOneItem_data()
{
    QTest::addColumn<QString>("account");
    QTest::newRow("device key") << QStringLiteral("ed25519-private");
    QTest::newRow("no account") << QString();
}

void TestSecretStore::storingLeavesOneItem()
{
    QFETCH(QString, account);
    if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
        QSKIP("secret-tool is not installed");
    const QString service = QStringLiteral("chat.olvara.bridge.test.one-left.") + QTest::currentDataTag();
    // Text with the same attributes as this store's items, then bytes under another schema.
    QVERIFY(storeWithSecretTool(service, account, "stale text"));
    QVERIFY(storeForeignBinary(service, account));
    QCOMPARE(itemCount(service, account), 2);

    QVERIFY(m_store.store(service, account, {}, QStringLiteral("fresh")));
    QCOMPARE(itemCount(service, account), 1);
    QCOMPARE(m_store.lookup(service, account).value, QStringLiteral("fresh"));
    // Storing the same again keeps the one item.
    QVERIFY(m_store.store(service, account, {}, QStringLiteral("fresh")));
    QCOMPARE(itemCount(service, account), 1);
    // Items of other accounts stay.
    QVERIFY(m_store.store(service, QStringLiteral("other"), {}, QStringLiteral("kept")));
    QVERIFY(m_store.store(service, account, {}, QStringLiteral("fresher")));
    QCOMPARE(m_store.lookup(service, QStringLiteral("other")).value, QStringLiteral("kept"));
}

void TestSecretStore::memoryTwinPlaysUnavailable()
{
    MemorySecretStore store;
    QVERIFY(store.store(QStringLiteral("s"), {}, {}, QStringLiteral("v")));
    store.setUnavailable(true);
    QCOMPARE(store.lookup(QStringLiteral("s"), {}).status, SecretStore::Status::Unavailable);
    QVERIFY(!store.store(QStringLiteral("s"), {}, {}, QStringLiteral("w")));
    store.setUnavailable(false);
    QCOMPARE(store.lookup(QStringLiteral("s"), {}).value, QStringLiteral("v"));
}

void TestSecretStore::queuedReadEndsWithItsStore_data()
{
    QTest::addColumn<bool>("libsecret");
    QTest::newRow("in memory") << false;
    QTest::newRow("libsecret") << true;
}

// A read asked for and not answered yet is given up with the store that was to answer it (a test's
// store swapped back, say), whatever the caller's context.
void TestSecretStore::queuedReadEndsWithItsStore()
{
    QFETCH(bool, libsecret);
    std::unique_ptr<SecretStore> store;
    if (libsecret)
        store = std::make_unique<LibsecretStore>();
    else
        store = std::make_unique<MemorySecretStore>();
    QObject context;
    int answers = 0;
    store->lookupLater(QStringLiteral("chat.olvara.bridge.test.queued"), {}, &context,
                       [&answers](const SecretStore::Lookup &) { ++answers; });
    store.reset();
    // What was queued would run now; a D-Bus answer would come within this too.
    QTest::qWait(200);
    QCOMPARE(answers, 0);
}

// Other programs add and delete their items all the time (tests side by side, a password manager):
// that must never make a missing item look like a locked store. Each fresh process looks once,
// while this one deletes a hundred or so items.
void TestSecretStore::missingItemIsNotFoundWhileOthersChange()
{
    const QString service = QStringLiteral("chat.olvara.bridge.test.churn");
    const int items = 120;
    for (int i = 0; i < items; ++i)
        QVERIFY(m_store.store(service, QString::number(i), {}, QStringLiteral("v")));

    QList<QProcess *> children;
    for (int i = 0; i < 12; ++i) {
        auto *child = new QProcess(this);
        startChild(*child, QStringLiteral("lookupMissingInChild"));
        children << child;
    }
    for (int i = 0; i < items; ++i)
        m_store.remove(service, QString::number(i));
    for (QProcess *child : std::as_const(children)) {
        QVERIFY(OlvaraTest::hasEnded(*child, 60000));
        QVERIFY2(child->exitCode() == 0, child->readAll().constData());
        delete child;
    }
}

void TestSecretStore::lookupMissingInChild()
{
    if (qEnvironmentVariableIsEmpty("OLVARA_SECRETSTORE_CHILD"))
        QSKIP("run by missingItemIsNotFoundWhileOthersChange in a process of its own");
    QCOMPARE(m_store.lookup(QStringLiteral("chat.olvara.bridge.test.never-stored"), {}).status,
             SecretStore::Status::NotFound);
}

// A read right after a queued write answers what that write leaves, however long the keyring takes
// to answer the write (a sign-out reads as signed out at once). In a process of its own, on a bus
// and keyring of its own that stall on cue.
void TestSecretStore::readsItsOwnQueuedWrites()
{
    if (qEnvironmentVariableIsEmpty("OLVARA_SECRETSTORE_CHILD")) {
        QProcess child;
        startChild(child, QStringLiteral("readsItsOwnQueuedWrites"));
        QVERIFY(OlvaraTest::hasEnded(child, 60000));
        QVERIFY2(child.exitCode() == 0, child.readAll().constData());
        return;
    }
    SessionBus bus;
    PrivateKeyring keyring;
    QVERIFY(keyring.start());
    LibsecretStore store;
    store.readTimeout = std::chrono::milliseconds(500);
    const QString service = QStringLiteral("chat.olvara.bridge.test.queued-write");
    QVERIFY(store.store(service, {}, {}, QStringLiteral("old")));

    keyring.pause();
    QObject context;
    QList<bool> answers;
    store.storeLater(service, {}, {}, QStringLiteral("new"), &context, [&](bool ok) { answers << ok; });
    const SecretStore::Lookup read = store.lookup(service, {});
    QCOMPARE(read.status, SecretStore::Status::Found);
    QCOMPARE(read.value, QStringLiteral("new"));
    store.removeLater(service, {}, &context, [&](bool ok) { answers << ok; });
    QCOMPARE(store.lookup(service, {}).status, SecretStore::Status::NotFound);
    std::optional<SecretStore::Lookup> later;
    store.lookupLater(service, {}, &context, [&](const SecretStore::Lookup &answer) { later = answer; });
    QTRY_VERIFY(later);
    QCOMPARE(later->status, SecretStore::Status::NotFound);

    keyring.resume();
    QVERIFY(OlvaraTest::waitFor([&] { return answers.size() == 2; }));
    QCOMPARE(answers, (QList<bool>{true, true}));
    QCOMPARE(store.lookup(service, {}).status, SecretStore::Status::NotFound); // the keyring's own word now
    QVERIFY(store.store(service, {}, {}, QStringLiteral("again")));
    QCOMPARE(store.lookup(service, {}).value, QStringLiteral("again"));
}

QTEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secretstore.moc"
