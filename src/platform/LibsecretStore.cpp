// libsecret's GLib headers come first: they use names that Qt's keywords would clash with. The calls
// by D-Bus path are the only ones that search without unlocking; they have kept their form for years.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "platform/LibsecretStore.h"

#include "platform/Logging.h"
#include "platform/SecretServiceWatch.h"

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSet>
#include <QStringDecoder>

#include <memory>
#include <optional>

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
    QByteArray owner;
    QHash<ItemKey, QString> paths;
    QString lastFailure;
    QSet<ItemKey> lockedLogged;
};

Known &known()
{
    static Known k;
    return k;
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

SecretStore::Lookup failed(GError *error)
{
    // A call that fails may have failed on a connection to a daemon that has gone: start afresh.
    LibsecretStore::forgetService();
    logUnavailable(QString::fromUtf8(error ? error->message : "no Secret Service"));
    g_clear_error(&error);
    return {SecretStore::Status::Unavailable, {}};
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
        LibsecretStore::forgetService();
        service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error);
        if (service)
            stillCurrent(service);
    }
    return service;
}

GHashTable *attributesFor(const QByteArray &service, const QByteArray &account)
{
    return secret_attributes_build(schema(), "service", service.constData(), "account", account.constData(),
                                   nullptr);
}

// A secret that is not UTF-8 text is no value of ours.
SecretStore::Lookup fromValue(SecretValue *value)
{
    if (!value)
        return {SecretStore::Status::NotFound, {}};
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    const gchar *type = secret_value_get_content_type(value);
    SecretStore::Lookup result{SecretStore::Status::NotFound, {}};
    if (!type || qstrcmp(type, "text/plain") == 0) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(QByteArrayView(bytes, qsizetype(length)));
        if (!utf8.hasError())
            result = {SecretStore::Status::Found, text};
    }
    secret_value_unref(value);
    return result;
}

// What a search that does not unlock tells on its own: nothing found, or only a locked item (an
// answer); none when the secret of the first unlocked item is still to be read.
std::optional<SecretStore::Lookup> searchAnswer(const ItemKey &key, gchar **unlocked, gchar **locked)
{
    if (unlocked && unlocked[0]) {
        rememberPath(key, QString::fromUtf8(unlocked[0]));
        return std::nullopt;
    }
    const bool isLocked = locked && locked[0];
    rememberPath(key, isLocked ? QString::fromUtf8(locked[0]) : QString());
    noteAnswered(key, isLocked);
    return SecretStore::Lookup{isLocked ? SecretStore::Status::Unavailable : SecretStore::Status::NotFound,
                               {}};
}

// The answer of the read of that item's secret.
SecretStore::Lookup secretAnswer(const ItemKey &key, SecretValue *value, GError *error)
{
    if (error) {
        if (value)
            secret_value_unref(value);
        return failed(error);
    }
    noteAnswered(key, false);
    return fromValue(value);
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

} // namespace

void LibsecretStore::forgetService()
{
    secret_service_disconnect();
    QMutexLocker lock(&known().mutex);
    known().ownerSeen = false;
    known().paths.clear();
}

SecretStore::Lookup LibsecretStore::lookup(const QString &service, const QString &account)
{
    const ItemKey key{service, account};
    GError *error = nullptr;
    SecretService *secrets = currentService(&error);
    if (!secrets)
        return failed(error);
    GHashTable *attributes = attributesFor(service.toUtf8(), account.toUtf8());
    gchar **unlocked = nullptr;
    gchar **locked = nullptr;
    const gboolean searched = secret_service_search_for_dbus_paths_sync(secrets, schema(), attributes,
                                                                        nullptr, &unlocked, &locked, &error);
    g_hash_table_unref(attributes);
    Lookup result;
    if (!searched) {
        result = failed(error);
    } else if (const std::optional<Lookup> answer = searchAnswer(key, unlocked, locked)) {
        result = *answer;
    } else {
        SecretValue *value =
            secret_service_get_secret_for_dbus_path_sync(secrets, unlocked[0], nullptr, &error);
        result = secretAnswer(key, value, error);
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_object_unref(secrets);
    return result;
}

bool LibsecretStore::store(const QString &service, const QString &account, const QString &label,
                           const QString &value)
{
    GError *error = nullptr;
    // The calls below use libsecret's shared service: make sure it speaks to today's daemon.
    SecretService *secrets = currentService(&error);
    if (!secrets) {
        failed(error);
        return false;
    }
    g_object_unref(secrets);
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

bool LibsecretStore::remove(const QString &service, const QString &account)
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

namespace {

// One background lookup: the service, a search that does not unlock, then the secret of the first
// unlocked item.
struct PendingLookup
{
    QPointer<QObject> context;
    std::function<void(SecretStore::Lookup)> done;
    ItemKey key;
    SecretService *service = nullptr;
    bool serviceRenewed = false;
    gchar **unlocked = nullptr;
    gchar **locked = nullptr;

    ~PendingLookup()
    {
        g_strfreev(unlocked);
        g_strfreev(locked);
        if (service)
            g_object_unref(service);
    }
};

void finish(PendingLookup *pending, const SecretStore::Lookup &lookup)
{
    const std::unique_ptr<PendingLookup> owned(pending);
    if (owned->context)
        owned->done(lookup);
}

void gotSecret(GObject *, GAsyncResult *result, gpointer data)
{
    auto *pending = static_cast<PendingLookup *>(data);
    GError *error = nullptr;
    SecretValue *value = secret_service_get_secret_for_dbus_path_finish(pending->service, result, &error);
    finish(pending, secretAnswer(pending->key, value, error));
}

void searched(GObject *, GAsyncResult *result, gpointer data)
{
    auto *pending = static_cast<PendingLookup *>(data);
    GError *error = nullptr;
    if (!secret_service_search_for_dbus_paths_finish(pending->service, result, &pending->unlocked,
                                                     &pending->locked, &error)) {
        finish(pending, failed(error));
        return;
    }
    if (const auto answer = searchAnswer(pending->key, pending->unlocked, pending->locked)) {
        finish(pending, *answer);
        return;
    }
    secret_service_get_secret_for_dbus_path(pending->service, pending->unlocked[0], nullptr, gotSecret,
                                            pending);
}

void gotService(GObject *, GAsyncResult *result, gpointer data)
{
    auto *pending = static_cast<PendingLookup *>(data);
    GError *error = nullptr;
    pending->service = secret_service_get_finish(result, &error);
    if (!pending->service) {
        finish(pending, failed(error));
        return;
    }
    if (!stillCurrent(pending->service) && !std::exchange(pending->serviceRenewed, true)) {
        g_object_unref(std::exchange(pending->service, nullptr));
        LibsecretStore::forgetService();
        secret_service_get(SECRET_SERVICE_NONE, nullptr, gotService, pending);
        return;
    }
    GHashTable *attributes = attributesFor(pending->key.first.toUtf8(), pending->key.second.toUtf8());
    secret_service_search_for_dbus_paths(pending->service, schema(), attributes, nullptr, searched, pending);
    g_hash_table_unref(attributes);
}

} // namespace

void LibsecretStore::lookupLater(const QString &service, const QString &account, QObject *context,
                                 std::function<void(Lookup)> done)
{
    // GLib's callbacks run only where its main context is iterated.
    const QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib")) {
        SecretStore::lookupLater(service, account, context, std::move(done));
        return;
    }
    auto *pending = new PendingLookup{context, std::move(done), {service, account}};
    secret_service_get(SECRET_SERVICE_NONE, nullptr, gotService, pending);
}

bool LibsecretStore::watchItem(const QString &service, const QString &account, QObject *context,
                               std::function<void()> changed)
{
    const ItemKey key{service, account};
    return SecretServiceWatch::follow(
        context, {service, account, [key] { return knownPath(key); }}, [] { forgetService(); },
        std::move(changed));
}
