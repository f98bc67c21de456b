#pragma once

// Watches for a desktop tray that can show an icon: a StatusNotifier watcher with a registered host
// on the session bus, or an XEmbed tray (the owner of the X11 selection _NET_SYSTEM_TRAY_S<screen>).
// Nothing polls: the bus announces the watcher and its host, the X server the tray's MANAGER message.
// Once the icon is there, it sees to it that each watcher that appears lists the icon's item once.

#include <QObject>
#include <QString>

#include <chrono>

struct xcb_connection_t;
class QSocketNotifier;

class TrayWatch : public QObject
{
    Q_OBJECT
public:
    enum class Kind { None, StatusNotifier, XEmbed };
    Q_ENUM(Kind)

    // `display` is the X display to watch (empty: $DISPLAY; none: no XEmbed watch).
    explicit TrayWatch(const QString &display = QString(), QObject *parent = nullptr);
    ~TrayWatch() override;

    // The tray an icon made now would show on; StatusNotifier is preferred when both are there.
    // None also while the session bus has not yet answered whether its watcher has a host.
    Kind available() const;

    // Called once the process's StatusNotifier item exists, with its bus connection's name. Qt registers
    // the item again the moment a watcher's name appears, which a watcher not yet serving its object
    // loses. From then on each watcher that appears is asked, on the item's own bus connection and so
    // after Qt's registration, whether it lists the item; only when it does not is the item
    // registered, once, from that connection.
    void followItem(const QString &connection);

    static inline const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
    static inline const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

Q_SIGNALS:
    // A tray that can show an icon is there now: at start (once settled) and each time one
    // (re)appears, for instance after the panel restarted.
    void trayAvailable(TrayWatch::Kind kind);
    // Once, when the first look found no tray that can show an icon.
    void noTrayYet();

private Q_SLOTS:
    void hostRegistered();

private:
    void watchSessionBus();
    void queryHost();
    void watchDisplay(const QString &display);
    void readXEvents();
    void announce(Kind kind);
    void firstLookDone();
    void ensureItemListed();

    bool m_hostRegistered = false;
    bool m_hostQueryPending = false;
    bool m_xembedOwned = false;
    bool m_watcherPresent = false;
    bool m_firstLookDone = false;
    // The watcher's bus name owner as last heard on the session bus connection and on the item's
    // (followItem(): empty until it changes), and one check at a time.
    QString m_watcherOwner;
    QString m_itemConnection;
    QString m_itemSawOwner;
    std::chrono::milliseconds m_itemCheckDelay{250};
    bool m_itemCheckPending = false;
    bool m_itemCheckAgain = false;
    xcb_connection_t *m_x = nullptr;
    QSocketNotifier *m_xNotifier = nullptr;
    unsigned m_selectionAtom = 0;
    unsigned m_managerAtom = 0;
};
