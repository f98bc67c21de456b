/*
 * Looks for a Secret Service on the session bus in three ways. missing() asks the bus
 * synchronously whether the name is owned or can be started, and reports only definite "no"
 * answers. startProvider asks the bus to start the name and calls back when that call ends,
 * however it ends. whenProviderAppears watches for a later registration and calls back once.
 * Watchers and callbacks hang on the caller's context object, so they end with it.
 */
#include "app/SecretServiceCheck.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>

#include <memory>
#include <utility>

namespace {
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");
const QString kProviders =
    QStringLiteral("a Secret Service provider such as gnome-keyring, KeePassXC (with its "
                   "Secret Service integration on) or KWallet");
} // namespace

QString SecretServiceCheck::Missing::line() const
{
    return QStringLiteral("Cannot start — %1: %2").arg(what, how);
}

std::optional<SecretServiceCheck::Missing> SecretServiceCheck::missing()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return Missing{QStringLiteral("no D-Bus session bus, and so no Secret Service to keep the bridge's "
                                      "tokens"),
                       QStringLiteral("start it in a desktop session, or under a session bus "
                                      "(dbus-run-session) with %1 running")
                           .arg(kProviders)};
    }
    // Only answers that say no count: a bus that does not answer is left to the store to report.
    const QDBusConnectionInterface *daemon = bus.interface();
    const QDBusReply<bool> running = daemon->isServiceRegistered(kSecretService);
    // A failed reply counts as present, just like a name that is already owned.
    if (!running.isValid() || running.value())
        return std::nullopt;
    const QDBusReply<QStringList> startable = daemon->activatableServiceNames();
    // A name the bus can start on demand counts as present too.
    if (!startable.isValid() || startable.value().contains(kSecretService))
        return std::nullopt;
    return Missing{
        QStringLiteral("no Secret Service on the session bus to keep the bridge's tokens"),
        QStringLiteral("install and start %1 (on Debian: apt install gnome-keyring)").arg(kProviders)};
}

void SecretServiceCheck::startProvider(QObject *context, std::chrono::milliseconds limit,
                                       std::function<void()> then)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusReply<bool> running = bus.interface()->isServiceRegistered(kSecretService);
    // If the name is already owned, or the bus did not answer, then runs at once, before this
    // function returns.
    if (!running.isValid() || running.value()) {
        then();
        return;
    }
    QDBusMessage start = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("StartServiceByName"));
    // StartServiceByName takes the name and a 32-bit flags word, here 0.
    start << kSecretService << 0u;
    // The call times out after limit milliseconds. The watcher is a child of context, so it is
    // destroyed along with it.
    auto *call = new QDBusPendingCallWatcher(bus.asyncCall(start, int(limit.count())), context);
    // finished fires on success, error and timeout alike, so then runs once the call ends. Because
    // context is the receiver, it does not run once context is gone.
    QObject::connect(call, &QDBusPendingCallWatcher::finished, context, [call, then = std::move(then)] {
        call->deleteLater();
        then();
    });
}

bool SecretServiceCheck::whenProviderAppears(QObject *context, std::function<void()> appeared)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Returns false so the caller knows nothing will ever call back.
    if (!bus.isConnected())
        return false;
    auto *watcher =
        new QDBusServiceWatcher(kSecretService, bus, QDBusServiceWatcher::WatchForRegistration, context);
    // Held in a shared pointer so that the copyable lambda and any repeated registration signal
    // share one function. std::exchange empties it, so only the first signal runs it.
    auto once = std::make_shared<std::function<void()>>(std::move(appeared));
    QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, watcher, [watcher, once] {
        watcher->deleteLater();
        if (const auto run = std::exchange(*once, {}))
            run();
    });
    return true;
}
