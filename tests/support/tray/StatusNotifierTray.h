#pragma once

// The watcher of a StatusNotifier tray on a session bus, with the flag of its host: what a desktop
// panel offers to tray icons. Items register with it; the host can register later, as a panel that
// starts its tray after the watcher does.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QList>
#include <QStringList>

class StatusNotifierTray : public QDBusVirtualObject
{
public:
    static inline const QString service = QStringLiteral("org.kde.StatusNotifierWatcher");
    static inline const QString path = QStringLiteral("/StatusNotifierWatcher");

    explicit StatusNotifierTray(const QDBusConnection &bus) : m_bus(bus) {}
    ~StatusNotifierTray() override { stop(); }

    bool start(bool hostRegistered) { return serve(hostRegistered) && takeName(); }

    // The two steps of starting, for a watcher that takes its name before it serves its object (a
    // call in between finds no object).
    bool serve(bool hostRegistered)
    {
        m_hostRegistered = hostRegistered;
        return m_bus.registerVirtualObject(path, this);
    }
    bool takeName() { return m_bus.registerService(service); }

    // The panel quits: its watcher leaves the bus and forgets its items, as a real one does.
    void stop()
    {
        if (!m_bus.isConnected())
            return;
        m_bus.unregisterService(service);
        m_bus.unregisterObject(path);
        m_items.clear();
        m_hostRegistered = false;
    }

    void registerHost()
    {
        m_hostRegistered = true;
        m_bus.send(QDBusMessage::createSignal(path, service, QStringLiteral("StatusNotifierHostRegistered")));
    }

    // Service names of the registered items, in order.
    QStringList items() const { return m_items; }

    // One call of RegisterStatusNotifierItem: the item named, the bus connection that sent it and
    // the process behind that connection.
    struct Registration
    {
        QString item;
        QString sender;
        uint pid = 0;
    };
    QList<Registration> registrations() const { return m_registrations; }
    // How often a client read whether a host is registered.
    int hostFlagReads() const { return m_hostFlagReads; }

    QString introspect(const QString &) const override
    {
        return QStringLiteral("<interface name=\"org.kde.StatusNotifierWatcher\">"
                              "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" "
                              "direction=\"in\"/></method>"
                              "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" "
                              "direction=\"in\"/></method>"
                              "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
                              "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
                              "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
                              "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
                              "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
                              "<signal name=\"StatusNotifierHostRegistered\"/>"
                              "</interface>");
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        const QVariantList args = message.arguments();
        if (member == QLatin1String("RegisterStatusNotifierItem") && args.size() == 1) {
            QString item = args.at(0).toString();
            if (item.startsWith(QLatin1Char('/')))
                item = message.service() + item;
            m_items << item;
            m_registrations << Registration{item, message.service(),
                                            connection.interface()->servicePid(message.service()).value()};
            connection.send(message.createReply());
            QDBusMessage registered =
                QDBusMessage::createSignal(path, service, QStringLiteral("StatusNotifierItemRegistered"));
            registered << item;
            connection.send(registered);
            return true;
        }
        if (member == QLatin1String("RegisterStatusNotifierHost")) {
            connection.send(message.createReply());
            return true;
        }
        if (member == QLatin1String("Get") && args.size() == 2) {
            const QVariant value = propertyValue(args.at(1).toString());
            if (!value.isValid())
                return false;
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        if (member == QLatin1String("GetAll")) {
            QVariantMap all;
            for (const char *name :
                 {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"})
                all.insert(QString::fromLatin1(name), propertyValue(QString::fromLatin1(name)));
            connection.send(message.createReply(all));
            return true;
        }
        return false;
    }

private:
    QVariant propertyValue(const QString &name)
    {
        if (name == QLatin1String("IsStatusNotifierHostRegistered")) {
            ++m_hostFlagReads;
            return m_hostRegistered;
        }
        if (name == QLatin1String("RegisteredStatusNotifierItems"))
            return m_items;
        if (name == QLatin1String("ProtocolVersion"))
            return 0;
        return {};
    }

    QDBusConnection m_bus;
    bool m_hostRegistered = false;
    QStringList m_items;
    QList<Registration> m_registrations;
    int m_hostFlagReads = 0;
};
