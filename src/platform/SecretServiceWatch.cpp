#include "platform/SecretServiceWatch.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

namespace {
const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kCollection = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItem = QStringLiteral("org.freedesktop.Secret.Item");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
} // namespace

SecretServiceWatch::SecretServiceWatch(QObject *context, Item item, std::function<void()> ownerChanged,
                                       std::function<void()> changed)
    : QObject(context), m_item(std::move(item)), m_ownerChanged(std::move(ownerChanged)),
      m_changed(std::move(changed))
{
    m_coalesce = new QTimer(this);
    m_coalesce->setSingleShot(true);
    connect(m_coalesce, &QTimer::timeout, this, [this] {
        m_lastRun.start();
        m_changed();
    });
}

void SecretServiceWatch::changedNow()
{
    if (m_coalesce->isActive())
        return;
    const qint64 since = m_lastRun.isValid() ? m_lastRun.elapsed() : coalesceMs;
    m_coalesce->start(int(qMax<qint64>(0, coalesceMs - since)));
}

SecretServiceWatch *SecretServiceWatch::follow(QObject *context, Item item,
                                               std::function<void()> ownerChanged,
                                               std::function<void()> changed)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return nullptr;
    auto *watch =
        new SecretServiceWatch(context, std::move(item), std::move(ownerChanged), std::move(changed));
    // By the service's name, so that the bus passes on only what its owner sends; any object path:
    // the items live under each collection's own path.
    const QList<std::pair<const char *, const char *>> signalsFollowed{
        {"ItemCreated", SLOT(itemCreated(QDBusMessage))},
        {"ItemChanged", SLOT(itemChanged(QDBusMessage))},
        {"ItemDeleted", SLOT(itemDeleted(QDBusMessage))},
    };
    for (const auto &[name, slot] : signalsFollowed) {
        if (!bus.connect(kService, QString(), kCollection, QString::fromLatin1(name), watch, slot)) {
            delete watch;
            return nullptr;
        }
    }
    // A collection locked or unlocked (the screen locked, the person's password typed).
    if (!bus.connect(kService, QString(), kProperties, QStringLiteral("PropertiesChanged"), watch,
                     SLOT(propertiesChanged(QDBusMessage)))) {
        delete watch;
        return nullptr;
    }
    auto *owner = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, watch);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, watch,
            [watch](const QString &, const QString &, const QString &now) { watch->newOwner(now); });
    // Asked after the watcher is in place, so that no change of hands falls between the two.
    if (const QDBusConnectionInterface *names = bus.interface()) {
        const QDBusReply<QString> current = names->serviceOwner(kService);
        if (current.isValid())
            watch->m_owner = current.value();
    }
    return watch;
}

void SecretServiceWatch::newOwner(const QString &owner)
{
    if (owner == m_owner)
        return;
    m_owner = owner;
    m_ownerChanged();
    changedNow();
}

bool SecretServiceWatch::fromOwner(const QDBusMessage &message) const
{
    // Anyone on the bus may send a signal in the service's name; only its owner's count.
    return !m_owner.isEmpty() && message.service() == m_owner;
}

QString SecretServiceWatch::itemPath(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    return arguments.isEmpty() ? QString() : arguments.first().value<QDBusObjectPath>().path();
}

void SecretServiceWatch::itemCreated(const QDBusMessage &message)
{
    // A new item may be ours wherever it is made (another tool stored the key): its attributes tell.
    if (fromOwner(message))
        checkAttributes(itemPath(message));
}

void SecretServiceWatch::itemChanged(const QDBusMessage &message)
{
    if (!fromOwner(message))
        return;
    const QString known = m_item.knownPath();
    const QString path = itemPath(message);
    if (known.isEmpty())
        checkAttributes(path);
    else if (path == known)
        changedNow();
}

void SecretServiceWatch::itemDeleted(const QDBusMessage &message)
{
    if (!fromOwner(message))
        return;
    // A deleted item's attributes can no longer be asked for: while ours has no known place, any
    // deletion may have been ours.
    const QString known = m_item.knownPath();
    if (known.isEmpty() || itemPath(message) == known)
        changedNow();
}

void SecretServiceWatch::propertiesChanged(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    if (!fromOwner(message) || arguments.size() < 3 || arguments.at(0).toString() != kCollection)
        return;
    QVariantMap changed;
    arguments.at(1).value<QDBusArgument>() >> changed;
    if (changed.contains(QStringLiteral("Locked")) ||
        arguments.at(2).toStringList().contains(QStringLiteral("Locked")))
        changedNow();
}

void SecretServiceWatch::checkAttributes(const QString &path)
{
    if (path.isEmpty())
        return;
    QDBusMessage get = QDBusMessage::createMethodCall(m_owner, path, kProperties, QStringLiteral("Get"));
    get << kItem << QStringLiteral("Attributes");
    // Not the bus's 25 s: a daemon that stalls now would hold the change back that long.
    auto *call =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get, attributesTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, call] {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        // An item whose attributes cannot be read (locked, gone meanwhile) may be ours.
        if (reply.isError()) {
            changedNow();
            return;
        }
        QMap<QString, QString> attributes;
        reply.value().variant().value<QDBusArgument>() >> attributes;
        if (attributes.value(QStringLiteral("service")) == m_item.service &&
            attributes.value(QStringLiteral("account")) == m_item.account)
            changedNow();
    });
}
