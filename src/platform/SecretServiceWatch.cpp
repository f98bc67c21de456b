#include "platform/SecretServiceWatch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>

namespace {
const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kCollection = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
} // namespace

SecretServiceWatch::SecretServiceWatch(QObject *context, std::function<void()> changed)
    : QObject(context), m_changed(std::move(changed))
{
}

bool SecretServiceWatch::follow(QObject *context, std::function<void()> changed)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    auto *watch = new SecretServiceWatch(context, std::move(changed));
    // Any sender and any object path: the items live under each collection's own path, and the
    // service may be restarted under another unique name.
    const QList<std::pair<QString, const char *>> signalsFollowed{
        {kCollection, "ItemCreated"},
        {kCollection, "ItemDeleted"},
        {kCollection, "ItemChanged"},
        {kServiceInterface, "CollectionCreated"},
        {kServiceInterface, "CollectionDeleted"},
        {kServiceInterface, "CollectionChanged"},
    };
    for (const auto &[interface, name] : signalsFollowed) {
        if (!bus.connect(QString(), QString(), interface, QString::fromLatin1(name), watch,
                         SLOT(signalled(QDBusMessage)))) {
            delete watch;
            return false;
        }
    }
    auto *owner = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, watch);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, watch, [watch] { watch->m_changed(); });
    return true;
}

void SecretServiceWatch::signalled(const QDBusMessage &)
{
    m_changed();
}
