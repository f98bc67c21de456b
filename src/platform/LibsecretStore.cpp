// libsecret's GLib headers come first: they use names that Qt's keywords would clash with.
#include <libsecret/secret.h>

#include "platform/LibsecretStore.h"

#include "platform/Logging.h"
#include "platform/SecretServiceWatch.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSet>
#include <QStringDecoder>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using ItemKey = QPair<QString, QString>;

const SecretSchema *schema()
{
    // DONT_MATCH_NAME: find items that other tools stored with the same attributes.
    static const SecretSchema s = {
        "chat.olvara.bridge.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// What this process knows of the service: the daemon its cached connection was made with, where
// each item was last found (so that only signals about it count), and what was last logged (a store
// read every second must not log every second).
struct Known
{
    QMutex mutex;
    bool ownerSeen = false;
    QByteArray owner;     // libsecret's (writes)
    QString sessionOwner; // the D-Bus reads' session and the owner it was opened with
    QString sessionPath;
    QString silentOwner; // the owner that last let a read wait out its time
    QHash<ItemKey, QString> paths;
    QString lastFailure;
    QSet<ItemKey> lockedLogged;
};

Known &known()
{
    // Never destroyed: the write thread may still use it while the process exits.
    static auto *k = new Known;
    return *k;
}

void rememberPath(const ItemKey &item, const QString &path)
{
    QMutexLocker lock(&known().mutex);
    if (path.isEmpty())
        known().paths.remove(item);
    else
        known().paths.insert(item, path);
}

QString knownPath(const ItemKey &item)
{
    QMutexLocker lock(&known().mutex);
    return known().paths.value(item);
}

// The reason comes from whichever process answers for the Secret Service on the session bus. A
// failure is logged once until the store answers again.
void logUnavailable(const QString &reason)
{
    {
        QMutexLocker lock(&known().mutex);
        if (std::exchange(known().lastFailure, reason) == reason)
            return;
    }
    qCWarning(lcPlatform, "Secret store unavailable: %s", qUtf8Printable(loggablePeerText(reason)));
}

void noteAnswered(const ItemKey &item, bool locked)
{
    bool logLocked = false;
    {
        QMutexLocker lock(&known().mutex);
        known().lastFailure.clear();
        if (locked) {
            logLocked = !known().lockedLogged.contains(item);
            known().lockedLogged.insert(item);
        } else {
            known().lockedLogged.remove(item);
        }
    }
    if (logLocked)
        qCWarning(lcPlatform, "Secret store unavailable: the item for %s is locked",
                  qUtf8Printable(item.first));
}

void failed(GError *error)
{
    logUnavailable(QString::fromUtf8(error ? error->message : "no Secret Service"));
    g_clear_error(&error);
}

// Drops libsecret's shared connection to the service (and with it the session opened with the
// daemon of its time): the next write opens one with whichever daemon owns the name then.
void forgetService()
{
    secret_service_disconnect();
    QMutexLocker lock(&known().mutex);
    known().ownerSeen = false;
    known().paths.clear();
}

// True when `service` still speaks to the daemon it was made with (the first one seen counts).
bool stillCurrent(SecretService *service)
{
    gchar *owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    const QByteArray now(owner ? owner : "");
    g_free(owner);
    QMutexLocker lock(&known().mutex);
    if (!std::exchange(known().ownerSeen, true)) {
        known().owner = now;
        return true;
    }
    return known().owner == now;
}

// libsecret's shared service, made anew when the name has changed hands since it was made.
SecretService *currentService(GError **error)
{
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error);
    if (service && !stillCurrent(service)) {
        g_object_unref(service);
        forgetService();
        service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error);
        if (service)
            stillCurrent(service);
    }
    return service;
}

// After a store: every other item with the same service and account goes (one left by another tool,
// or in another encoding, would otherwise stay beside it and may be the one a lookup finds). The
// item holding the value just stored is kept, once, and its path remembered.
void dropOtherItems(const ItemKey &key, const QByteArray &service, const QByteArray &account,
                    const QByteArray &value)
{
    GError *error = nullptr;
    GList *items = secret_password_search_sync(
        schema(), SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error,
        "service", service.constData(), "account", account.constData(), nullptr);
    if (error) {
        rememberPath(key, {});
        failed(error);
        return;
    }
    QString kept;
    int dropped = 0;
    for (GList *l = items; l; l = l->next) {
        if (!SECRET_IS_ITEM(l->data))
            continue;
        auto *item = SECRET_ITEM(l->data);
        SecretValue *secret = secret_item_get_secret(item);
        gsize length = 0;
        const gchar *bytes = secret ? secret_value_get(secret, &length) : nullptr;
        const bool current = bytes && QByteArray::fromRawData(bytes, qsizetype(length)) == value;
        if (secret)
            secret_value_unref(secret);
        if (current && kept.isEmpty()) {
            kept = QString::fromUtf8(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
            continue;
        }
        if (secret_item_delete_sync(item, nullptr, &error))
            ++dropped;
        if (error) {
            logUnavailable(QString::fromUtf8(error->message));
            g_clear_error(&error);
        }
    }
    g_list_free_full(items, g_object_unref);
    rememberPath(key, kept);
    if (dropped > 0)
        qCInfo(lcPlatform, "Removed %d older secret item(s) for %s", dropped, service.constData());
}

// ---- Reads: straight to the name's owner over D-Bus --------------------------------------------

const QString kName = QStringLiteral("org.freedesktop.secrets");
const QString kPath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");

// A secret that is not UTF-8 text is no value of ours.
SecretStore::Lookup fromValue(const QByteArray &bytes, const QString &contentType)
{
    if (!contentType.isEmpty() && contentType != QLatin1String("text/plain"))
        return {SecretStore::Status::NotFound, {}};
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    if (utf8.hasError())
        return {SecretStore::Status::NotFound, {}};
    return {SecretStore::Status::Found, text};
}

// One read: the name's owner, a session with it (kept while it owns the name), a search that does
// not unlock, then the secret of the first unlocked item. Every call goes to the owner's unique name
// without auto-start, so a read never brings up a provider, nor reaches one that took the name
// meanwhile. Blocking (until `deadline`) or driven by the event loop, with the same steps.
class Read : public QObject
{
public:
    using Done = std::function<void(SecretStore::Lookup)>;

    // Blocking: the whole read within `timeout`; else each call within it.
    Read(LibsecretStore *store, QObject *parent, ItemKey key, bool blocking,
         std::chrono::milliseconds timeout, Done done)
        : QObject(parent), m_store(store), m_key(std::move(key)), m_timeout(int(timeout.count())),
          m_done(std::move(done))
    {
        if (blocking)
            m_deadline = QDeadlineTimer(timeout);
    }

    void start()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            unavailable(QStringLiteral("no D-Bus session bus"));
            return;
        }
        QDBusMessage owner = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
        owner << kName;
        send(owner, &Read::gotOwner);
    }

private:
    void send(QDBusMessage message, void (Read::*next)(const QDBusMessage &))
    {
        message.setAutoStartService(false);
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (m_deadline) {
            const int left = int(qMax<qint64>(1, m_deadline->remainingTime()));
            (this->*next)(bus.call(message, QDBus::Block, left));
            return;
        }
        auto *call = new QDBusPendingCallWatcher(bus.asyncCall(message, m_timeout), this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this, call, next] {
            call->deleteLater();
            (this->*next)(call->reply());
        });
    }

    QDBusMessage toOwner(const QString &path, const QString &interface, const QString &method) const
    {
        return QDBusMessage::createMethodCall(m_owner, path, interface, method);
    }

    bool answered(const QDBusMessage &reply)
    {
        if (reply.type() == QDBusMessage::ReplyMessage) {
            m_heard = true;
            return true;
        }
        const QDBusError::ErrorType type = QDBusError(reply).type();
        const bool silent = type == QDBusError::NoReply || type == QDBusError::Timeout;
        m_heard = !silent;
        {
            QMutexLocker lock(&known().mutex);
            if (silent)
                known().silentOwner = m_owner;
            if (known().sessionOwner == m_owner)
                known().sessionOwner.clear(); // a session that failed is not used again
        }
        // A late answer is an answer: whoever follows the store is told once the owner answers again.
        if (silent && m_store) {
            QMetaObject::invokeMethod(
                m_store,
                [store = m_store, owner = m_owner] {
                    if (store)
                        store->probe(owner);
                },
                Qt::QueuedConnection);
        }
        unavailable(silent ? QStringLiteral("no answer from the Secret Service") : reply.errorMessage());
        return false;
    }

    void gotOwner(const QDBusMessage &reply)
    {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            // No provider owns the name: nothing to read until one does (it is not started here).
            unavailable(QStringLiteral("no Secret Service provider is running"));
            return;
        }
        m_owner = reply.arguments().value(0).toString();
        QString session;
        {
            QMutexLocker lock(&known().mutex);
            // A provider that let a read wait out its time is not waited on again until it answers
            // (the probe, or a read in the background) or the name changes hands.
            if (m_deadline && known().silentOwner == m_owner) {
                finish({SecretStore::Status::Unavailable, {}});
                return;
            }
            if (known().sessionOwner == m_owner)
                session = known().sessionPath;
        }
        if (!session.isEmpty()) {
            m_session = session;
            search();
            return;
        }
        QDBusMessage open = toOwner(kPath, kServiceInterface, QStringLiteral("OpenSession"));
        // Plain: only the bus lies between us, and it shows its traffic to no one but this user.
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        send(open, &Read::opened);
    }

    void opened(const QDBusMessage &reply)
    {
        if (!answered(reply))
            return;
        m_session = reply.arguments().value(1).value<QDBusObjectPath>().path();
        {
            QMutexLocker lock(&known().mutex);
            known().sessionOwner = m_owner;
            known().sessionPath = m_session;
        }
        search();
    }

    void search()
    {
        static const QMetaType registered = qDBusRegisterMetaType<QMap<QString, QString>>();
        Q_UNUSED(registered);
        QDBusMessage search = toOwner(kPath, kServiceInterface, QStringLiteral("SearchItems"));
        search << QVariant::fromValue(QMap<QString, QString>{{QStringLiteral("service"), m_key.first},
                                                             {QStringLiteral("account"), m_key.second}});
        send(search, &Read::searched);
    }

    void searched(const QDBusMessage &reply)
    {
        if (!answered(reply))
            return;
        const auto paths = [&](int i) {
            QList<QDBusObjectPath> list;
            const QVariant value = reply.arguments().value(i);
            if (value.canConvert<QDBusArgument>())
                value.value<QDBusArgument>() >> list;
            else
                list = value.value<QList<QDBusObjectPath>>();
            return list;
        };
        const QList<QDBusObjectPath> unlocked = paths(0);
        const QList<QDBusObjectPath> locked = paths(1);
        if (!unlocked.isEmpty()) {
            rememberPath(m_key, unlocked.first().path());
            QDBusMessage get = toOwner(unlocked.first().path(), kItemInterface, QStringLiteral("GetSecret"));
            get << QVariant::fromValue(QDBusObjectPath(m_session));
            send(get, &Read::gotSecret);
            return;
        }
        // Nothing found, or only a locked item: no secret, and the person is not asked to unlock.
        const bool isLocked = !locked.isEmpty();
        rememberPath(m_key, isLocked ? locked.first().path() : QString());
        noteAnswered(m_key, isLocked);
        finish({isLocked ? SecretStore::Status::Unavailable : SecretStore::Status::NotFound, {}});
    }

    void gotSecret(const QDBusMessage &reply)
    {
        if (!answered(reply))
            return;
        QDBusObjectPath session;
        QByteArray parameters;
        QByteArray value;
        QString contentType;
        const QDBusArgument secret = reply.arguments().value(0).value<QDBusArgument>();
        secret.beginStructure();
        secret >> session >> parameters >> value >> contentType;
        secret.endStructure();
        noteAnswered(m_key, false);
        finish(fromValue(value, contentType));
    }

    void unavailable(const QString &reason)
    {
        logUnavailable(reason);
        finish({SecretStore::Status::Unavailable, {}});
    }

    void finish(const SecretStore::Lookup &lookup)
    {
        if (m_heard) {
            QMutexLocker lock(&known().mutex);
            if (known().silentOwner == m_owner)
                known().silentOwner.clear();
        }
        if (const Done done = std::exchange(m_done, {}))
            done(lookup);
        if (!m_deadline)
            deleteLater();
    }

    QPointer<LibsecretStore> m_store;
    ItemKey m_key;
    int m_timeout;
    std::optional<QDeadlineTimer> m_deadline;
    Done m_done;
    QString m_owner;
    QString m_session;
    bool m_heard = false; // the owner answered (a refusal too)
};

// ---- Writes: libsecret on one thread of their own, in the order asked ----------------------------

class WriteQueue
{
public:
    static WriteQueue &shared()
    {
        // Never destroyed: a write that hangs keeps its thread until the process ends.
        static auto *queue = new WriteQueue;
        return *queue;
    }

    void post(std::function<void()> job)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

private:
    WriteQueue()
    {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(m_mutex);
                    m_wake.wait(lock, [this] { return !m_jobs.empty(); });
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                }
                job();
            }
        }).detach();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
};

// Where a write's answer goes: the application object while it lives. Its destruction closes the
// gate first (a post routine), under the lock an answer is posted with, so that a write ending while
// the process exits posts to nothing that is gone.
class AnswerGate
{
public:
    static AnswerGate &shared()
    {
        static auto *gate = new AnswerGate;
        return *gate;
    }

    // On the main thread, before a write is queued.
    void open()
    {
        QCoreApplication *app = QCoreApplication::instance();
        const QMutexLocker lock(&m_mutex);
        if (!app || m_app == app)
            return;
        m_app = app;
        qAddPostRoutine([] {
            AnswerGate &gate = shared();
            const QMutexLocker lock(&gate.m_mutex);
            gate.m_app = nullptr;
        });
    }

    void post(std::function<void()> answer)
    {
        const QMutexLocker lock(&m_mutex);
        if (m_app)
            QMetaObject::invokeMethod(m_app, std::move(answer), Qt::QueuedConnection);
    }

private:
    QMutex m_mutex;
    QCoreApplication *m_app = nullptr;
};

// False when the default keyring is locked or missing: writing there would ask the person to unlock
// (or to make one), which only the person's own actions may.
bool defaultKeyringOpen(SecretService *secrets)
{
    GError *error = nullptr;
    SecretCollection *collection = secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) {
        failed(error);
        return false;
    }
    const bool open = collection && !secret_collection_get_locked(collection);
    if (collection)
        g_object_unref(collection);
    if (!open)
        logUnavailable(QStringLiteral("the default keyring is locked"));
    return open;
}

bool writeItem(const QString &service, const QString &account, const QString &label, const QString &value,
               bool mayAsk = true)
{
    GError *error = nullptr;
    // The calls below use libsecret's shared service: make sure it speaks to today's daemon.
    SecretService *secrets = currentService(&error);
    if (!secrets) {
        failed(error);
        return false;
    }
    const bool open = mayAsk || defaultKeyringOpen(secrets);
    g_object_unref(secrets);
    if (!open)
        return false;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    const QByteArray l = label.isEmpty() ? s : label.toUtf8();
    const QByteArray v = value.toUtf8();
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.constData(), v.constData(), nullptr,
                                   &error, "service", s.constData(), "account", a.constData(), nullptr);
    if (error) {
        failed(error);
        return false;
    }
    if (ok)
        dropOtherItems({service, account}, s, a, v);
    return ok;
}

bool removeItem(const QString &service, const QString &account)
{
    GError *error = nullptr;
    SecretService *secrets = currentService(&error);
    if (!secrets) {
        failed(error);
        return false;
    }
    g_object_unref(secrets);
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.constData(), "account", a.constData(),
                               nullptr);
    rememberPath({service, account}, {});
    if (error) {
        failed(error);
        return false;
    }
    return true;
}

} // namespace

std::optional<SecretStore::Lookup> LibsecretStore::pendingLookup(const Item &item) const
{
    const auto it = m_pending.constFind(item);
    if (it == m_pending.cend())
        return std::nullopt;
    return it->value ? Lookup{Status::Found, *it->value} : Lookup{Status::NotFound, {}};
}

SecretStore::Lookup LibsecretStore::lookup(const QString &service, const QString &account)
{
    if (const auto pending = pendingLookup({service, account}))
        return *pending;
    Lookup result{Status::Unavailable, {}};
    Read read(this, nullptr, {service, account}, true, readTimeout,
              [&result](const Lookup &answer) { result = answer; });
    read.start();
    return result;
}

void LibsecretStore::lookupLater(const QString &service, const QString &account, QObject *context,
                                 std::function<void(Lookup)> done)
{
    if (const auto pending = pendingLookup({service, account})) {
        QMetaObject::invokeMethod(
            this,
            [answer = *pending, context = QPointer<QObject>(context), done = std::move(done)] {
                if (context)
                    done(answer);
            },
            Qt::QueuedConnection);
        return;
    }
    // A child of the store: the store's end ends it too.
    auto *read =
        new Read(this, this, {service, account}, false, readTimeout,
                 [context = QPointer<QObject>(context), done = std::move(done)](const Lookup &answer) {
                     if (context)
                         done(answer);
                 });
    read->start();
}

void LibsecretStore::runWrite(const Item &item, std::optional<QString> value, std::function<bool()> write,
                              QObject *context, std::function<void(bool)> done)
{
    const quint64 number = ++m_writes;
    m_pending.insert(item, {number, std::move(value)});
    // The answer comes back through the application object, which outlives both; the store and the
    // context are looked at there, on their own thread.
    AnswerGate::shared().open();
    WriteQueue::shared().post([write = std::move(write), store = QPointer<LibsecretStore>(this),
                               context = QPointer<QObject>(context), done = std::move(done), item, number] {
        const bool ok = write();
        AnswerGate::shared().post([store, context, done, ok, item, number] {
            if (!store)
                return;
            if (const auto it = store->m_pending.find(item);
                it != store->m_pending.end() && it->number == number)
                store->m_pending.erase(it); // the keyring now says what the last write left
            if (context)
                done(ok);
        });
    });
}

bool LibsecretStore::waitForWrite(const Item &item, std::function<bool()> write)
{
    // A provider that let a read run out its time is not waited on for a write either.
    QDBusMessage owner = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    owner << kName;
    const QDBusMessage current =
        QDBusConnection::sessionBus().call(owner, QDBus::Block, int(readTimeout.count()));
    bool silent = false;
    {
        QMutexLocker lock(&known().mutex);
        silent = current.type() == QDBusMessage::ReplyMessage && !known().silentOwner.isEmpty() &&
                 known().silentOwner == current.arguments().value(0).toString();
    }
    if (silent) {
        logUnavailable(QStringLiteral("no answer from the Secret Service"));
        return false;
    }
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> result = answer->get_future();
    WriteQueue::shared().post([write = std::move(write), answer] { answer->set_value(write()); });
    if (result.wait_for(writeTimeout) != std::future_status::ready) {
        logUnavailable(QStringLiteral("no answer from the Secret Service"));
        return false;
    }
    const bool ok = result.get();
    if (ok)
        m_pending.remove(item); // written after every queued write before it
    return ok;
}

bool LibsecretStore::store(const QString &service, const QString &account, const QString &label,
                           const QString &value)
{
    return waitForWrite({service, account}, [=] { return writeItem(service, account, label, value); });
}

bool LibsecretStore::remove(const QString &service, const QString &account)
{
    return waitForWrite({service, account}, [=] { return removeItem(service, account); });
}

void LibsecretStore::storeLater(const QString &service, const QString &account, const QString &label,
                                const QString &value, QObject *context, std::function<void(bool)> done)
{
    runWrite(
        {service, account}, value, [=] { return writeItem(service, account, label, value); }, context,
        std::move(done));
}

void LibsecretStore::removeLater(const QString &service, const QString &account, QObject *context,
                                 std::function<void(bool)> done)
{
    runWrite(
        {service, account}, std::nullopt, [=] { return removeItem(service, account); }, context,
        std::move(done));
}

void LibsecretStore::storeIfUnlockedLater(const QString &service, const QString &account,
                                          const QString &label, const QString &value, QObject *context,
                                          std::function<void(bool)> done)
{
    runWrite(
        {service, account}, value, [=] { return writeItem(service, account, label, value, false); }, context,
        std::move(done));
}

void LibsecretStore::probe(const QString &owner)
{
    if (owner.isEmpty() || m_probing == owner)
        return;
    m_probing = owner;
    // A call its real handler answers (a hung provider answers none), that neither unlocks nor prompts.
    QDBusMessage get = QDBusMessage::createMethodCall(
        owner, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kServiceInterface << QStringLiteral("Collections");
    get.setAutoStartService(false);
    auto *call = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(get, int(probeTimeout.count())), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, call, owner] {
        call->deleteLater();
        m_probing.clear();
        const QDBusError::ErrorType type = call->isError() ? call->error().type() : QDBusError::NoError;
        bool stillSilent = false;
        {
            QMutexLocker lock(&known().mutex);
            stillSilent = known().silentOwner == owner;
            if (type != QDBusError::NoReply && type != QDBusError::Timeout && stillSilent)
                known().silentOwner.clear();
        }
        if (type == QDBusError::NoReply || type == QDBusError::Timeout) {
            if (stillSilent)
                probe(owner);
            return;
        }
        Q_EMIT answersAgain();
    });
}

bool LibsecretStore::watchItem(const QString &service, const QString &account, QObject *context,
                               std::function<void()> changed)
{
    const ItemKey key{service, account};
    SecretServiceWatch *watch = SecretServiceWatch::follow(
        context, {service, account, [key] { return knownPath(key); }},
        [] {
            // A new owner: libsecret's connection (writes) and what was known of the old one go.
            forgetService();
            QMutexLocker lock(&known().mutex);
            known().sessionOwner.clear();
            known().silentOwner.clear();
        },
        std::move(changed));
    if (!watch)
        return false;
    connect(this, &LibsecretStore::answersAgain, watch, &SecretServiceWatch::changedNow);
    return true;
}
