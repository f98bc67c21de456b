#include "platform/TrayWatch.h"

#include "platform/Logging.h"
#include "platform/X11Atoms.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
} // namespace

TrayWatch::TrayWatch(const QString &display, QObject *parent) : QObject(parent)
{
    watchSessionBus();
    watchDisplay(display.isEmpty() ? qEnvironmentVariable("DISPLAY") : display);
    if (!m_hostQueryPending)
        QMetaObject::invokeMethod(this, &TrayWatch::firstLookDone, Qt::QueuedConnection);
}

TrayWatch::~TrayWatch()
{
    delete m_xNotifier;
    if (m_x)
        xcb_disconnect(m_x);
}

TrayWatch::Kind TrayWatch::available() const
{
    if (m_hostRegistered)
        return Kind::StatusNotifier;
    // Until the bus has answered, an XEmbed icon might be the wrong choice (Qt keeps its first one).
    if (m_xembedOwned && !m_hostQueryPending)
        return Kind::XEmbed;
    return Kind::None;
}

void TrayWatch::watchSessionBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    auto *watcher = new QDBusServiceWatcher(
        watcherService, bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        m_watcherPresent = true;
        queryHost();
    });
    QObject::connect(
        watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString &, const QString &, const QString &owner) { m_watcherOwner = owner; });
    QObject::connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        m_watcherPresent = false;
        m_hostRegistered = false;
    });
    bus.connect(watcherService, watcherPath, kWatcherInterface,
                QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(hostRegistered()));
    m_hostQueryPending = true;
    queryHost();
}

// Asked without blocking; a watcher that is not there answers with an error, which counts as no host.
void TrayWatch::queryHost()
{
    QDBusMessage get = QDBusMessage::createMethodCall(watcherService, watcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    m_hostQueryPending = true;
    auto *call = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), this);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        m_hostQueryPending = false;
        m_watcherPresent = !reply.isError();
        const bool host = !reply.isError() && reply.value().variant().toBool();
        if (host && !m_hostRegistered) {
            hostRegistered();
            return;
        }
        if (!host)
            m_hostRegistered = false;
        if (Kind kind = available(); kind != Kind::None)
            announce(kind);
        firstLookDone();
    });
}

void TrayWatch::hostRegistered()
{
    m_firstLookDone = true;
    m_hostRegistered = true;
    m_hostQueryPending = false;
    qCInfo(lcTrayWatch, "A StatusNotifier tray host is registered");
    announce(Kind::StatusNotifier);
    ensureItemListed();
}

void TrayWatch::followItem(const QString &connection)
{
    const QDBusConnection item(connection);
    if (!m_itemConnection.isEmpty())
        return;
    if (connection.isEmpty() || !item.isConnected()) {
        qCWarning(lcTrayWatch,
                  "The tray icon's StatusNotifier item is not found: a watcher that restarts may miss it");
        return;
    }
    m_itemConnection = item.name();
    auto *watcher =
        new QDBusServiceWatcher(watcherService, item, QDBusServiceWatcher::WatchForOwnerChange, this);
    // Qt's item hears of the same watcher on the same connection, through an event of its own that
    // the bus thread may post after ours: the check waits a moment, so that it is sent on the
    // connection after Qt's registration.
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString &, const QString &, const QString &owner) {
                         if (owner.isEmpty()) {
                             m_itemSawOwner.clear();
                             return;
                         }
                         QTimer::singleShot(m_itemCheckDelay, this, [this, owner] {
                             m_itemSawOwner = owner;
                             ensureItemListed();
                         });
                     });
}

void TrayWatch::ensureItemListed()
{
    // Only once the item's connection has seen the watcher now on the bus: a check sent before Qt's
    // own registration would find the item missing.
    if (m_itemConnection.isEmpty() || m_itemSawOwner.isEmpty() || m_itemSawOwner != m_watcherOwner)
        return;
    if (m_itemCheckPending) {
        m_itemCheckAgain = true;
        return;
    }
    QDBusConnection item(m_itemConnection);
    // Sent to the watcher that the item's connection saw: when it is gone already, its successor
    // brings a check of its own.
    const QString watcher = m_itemSawOwner;
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcher, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kWatcherInterface << QStringLiteral("RegisteredStatusNotifierItems");
    m_itemCheckPending = true;
    auto *call = new QDBusPendingCallWatcher(item.asyncCall(get), this);
    QObject::connect(
        call, &QDBusPendingCallWatcher::finished, this, [this, item, watcher](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            m_itemCheckPending = false;
            const QDBusPendingReply<QDBusVariant> reply = *call;
            // An error: the watcher does not serve yet (its host registering brings another check) or
            // is gone again.
            const QStringList items =
                reply.isError() ? QStringList() : reply.value().variant().toStringList();
            const QString name = item.baseService();
            const bool listed = std::any_of(items.cbegin(), items.cend(), [&name](const QString &entry) {
                return entry == name || entry.startsWith(name + QLatin1Char('/'));
            });
            if (!reply.isError() && !listed) {
                qCInfo(lcTrayWatch, "The StatusNotifier watcher missed the tray icon: registering it again");
                QDBusMessage registerItem = QDBusMessage::createMethodCall(
                    watcher, watcherPath, kWatcherInterface, QStringLiteral("RegisterStatusNotifierItem"));
                registerItem << name;
                QDBusConnection(item).asyncCall(registerItem);
            }
            if (std::exchange(m_itemCheckAgain, false))
                ensureItemListed();
        });
}

void TrayWatch::watchDisplay(const QString &display)
{
    if (display.isEmpty())
        return;
    int screenNumber = 0;
    m_x = xcb_connect(display.toLocal8Bit().constData(), &screenNumber);
    if (xcb_connection_has_error(m_x)) {
        xcb_disconnect(m_x);
        m_x = nullptr;
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_x));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return;
    const xcb_window_t root = it.data->root;
    X11Atoms atoms(m_x);
    const QByteArray selection = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screenNumber);
    atoms.intern({selection, "MANAGER"});
    m_selectionAtom = atoms(selection);
    m_managerAtom = atoms("MANAGER");

    // A tray that starts later announces itself to the root window's structure listeners.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(m_x, xcb_get_selection_owner(m_x, m_selectionAtom), nullptr);
    m_xembedOwned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    if (m_xembedOwned)
        qCInfo(lcTrayWatch, "An XEmbed system tray is there");

    m_xNotifier = new QSocketNotifier(xcb_get_file_descriptor(m_x), QSocketNotifier::Read);
    QObject::connect(m_xNotifier, &QSocketNotifier::activated, this, &TrayWatch::readXEvents);
    readXEvents();
    if (Kind kind = available(); kind != Kind::None)
        QMetaObject::invokeMethod(
            this, [this, kind] { announce(kind); }, Qt::QueuedConnection);
}

void TrayWatch::firstLookDone()
{
    if (m_firstLookDone)
        return;
    m_firstLookDone = true;
    if (available() == Kind::None)
        Q_EMIT noTrayYet();
}

void TrayWatch::readXEvents()
{
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_x)) {
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
            if (message->type == m_managerAtom && message->format == 32 &&
                message->data.data32[1] == m_selectionAtom) {
                qCInfo(lcTrayWatch, "An XEmbed system tray appeared");
                m_firstLookDone = true;
                m_xembedOwned = true;
                // A panel that offers both may claim the X tray before its StatusNotifier host is
                // registered: ask the watcher first, the answer decides.
                if (m_watcherPresent && !m_hostRegistered)
                    queryHost();
                else if (Kind kind = available(); kind != Kind::None)
                    announce(kind);
            }
        }
        std::free(event);
    }
    if (xcb_connection_has_error(m_x)) {
        // The X server went away: nothing more to watch there.
        m_xNotifier->setEnabled(false);
        m_xembedOwned = false;
    }
}

void TrayWatch::announce(Kind kind)
{
    Q_EMIT trayAvailable(kind);
}
