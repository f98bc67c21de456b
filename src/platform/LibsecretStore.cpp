// libsecret's GLib headers come first: they use names that Qt's keywords would clash with.
#include <libsecret/secret.h>

#include "platform/LibsecretStore.h"

#include "platform/Logging.h"
#include "platform/SecretServiceWatch.h"

#include <QAbstractEventDispatcher>
#include <QPointer>

#include <memory>
#include <optional>

namespace {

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

// The reason comes from whichever process answers for the Secret Service on the session bus.
void logUnavailable(const QString &reason)
{
    qCWarning(lcPlatform, "Secret store unavailable: %s", qUtf8Printable(loggablePeerText(reason)));
}

// A locked default collection answers lookups with "nothing" and no error. Only the collection's
// own properties are read: loading every collection with its items (as SECRET_SERVICE_LOAD_COLLECTIONS
// does) fails whenever another process deletes one of its items meanwhile, which is no lock at all.
// Fails with the store's own message when it cannot tell.
std::optional<QString> defaultCollectionState(bool &locked)
{
    locked = false;
    GError *error = nullptr;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        const QString message = QString::fromUtf8(error ? error->message : "no Secret Service");
        g_clear_error(&error);
        return message;
    }
    SecretCollection *collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    std::optional<QString> failure;
    if (collection) {
        locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
    } else if (error) {
        failure = QString::fromUtf8(error->message);
    }
    g_clear_error(&error);
    g_object_unref(service);
    return failure;
}

// After a store: every other item with the same service and account goes (one left by another tool,
// or in another encoding, would otherwise stay beside it and may be the one a lookup finds). The
// item holding the value just stored is kept, once.
void dropOtherItems(const QByteArray &service, const QByteArray &account, const QByteArray &value)
{
    GError *error = nullptr;
    GList *items = secret_password_search_sync(
        schema(), SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error,
        "service", service.constData(), "account", account.constData(), nullptr);
    if (error) {
        logUnavailable(QString::fromUtf8(error->message));
        g_error_free(error);
        return;
    }
    bool kept = false;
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
        if (current && !kept) {
            kept = true;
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
    if (dropped > 0)
        qCInfo(lcPlatform, "Removed %d older secret item(s) for %s", dropped, service.constData());
}

} // namespace

SecretStore::Lookup LibsecretStore::lookup(const QString &service, const QString &account)
{
    GError *error = nullptr;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    gchar *password = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.constData(),
                                                  "account", a.constData(), nullptr);
    if (error) {
        logUnavailable(QString::fromUtf8(error->message));
        g_error_free(error);
        return {Status::Unavailable, {}};
    }
    if (!password) {
        bool locked = false;
        if (const std::optional<QString> failure = defaultCollectionState(locked)) {
            logUnavailable(*failure);
            return {Status::Unavailable, {}};
        }
        if (locked) {
            qCWarning(lcPlatform, "Secret store unavailable: the default collection is locked");
            return {Status::Unavailable, {}};
        }
        return {Status::NotFound, {}};
    }
    Lookup result{Status::Found, QString::fromUtf8(password)};
    secret_password_free(password);
    return result;
}

bool LibsecretStore::store(const QString &service, const QString &account, const QString &label,
                           const QString &value)
{
    GError *error = nullptr;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    const QByteArray l = label.isEmpty() ? s : label.toUtf8();
    const QByteArray v = value.toUtf8();
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.constData(), v.constData(), nullptr,
                                   &error, "service", s.constData(), "account", a.constData(), nullptr);
    if (error) {
        logUnavailable(QString::fromUtf8(error->message));
        g_error_free(error);
        return false;
    }
    if (ok)
        dropOtherItems(s, a, v);
    return ok;
}

bool LibsecretStore::remove(const QString &service, const QString &account)
{
    GError *error = nullptr;
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.constData(), "account", a.constData(),
                               nullptr);
    if (error) {
        logUnavailable(QString::fromUtf8(error->message));
        g_error_free(error);
        return false;
    }
    return true;
}

namespace {

struct PendingLookup
{
    QPointer<QObject> context;
    std::function<void(SecretStore::Lookup)> done;
};

void lookedUp(GObject *, GAsyncResult *result, gpointer data)
{
    const std::unique_ptr<PendingLookup> pending(static_cast<PendingLookup *>(data));
    GError *error = nullptr;
    gchar *password = secret_password_lookup_finish(result, &error);
    SecretStore::Lookup lookup;
    if (error) {
        qCWarning(lcPlatform, "Secret store unavailable: %s",
                  qUtf8Printable(loggablePeerText(QString::fromUtf8(error->message))));
        g_error_free(error);
        lookup.status = SecretStore::Status::Unavailable;
    } else if (password) {
        lookup = {SecretStore::Status::Found, QString::fromUtf8(password)};
        secret_password_free(password);
    }
    if (pending->context)
        pending->done(lookup);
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
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    secret_password_lookup(schema(), nullptr, lookedUp, new PendingLookup{context, std::move(done)},
                           "service", s.constData(), "account", a.constData(), nullptr);
}

bool LibsecretStore::watchChanges(QObject *context, std::function<void()> changed)
{
    return SecretServiceWatch::follow(context, std::move(changed));
}
