#pragma once

// The calls this process makes to the session bus (libsecret's connection and Qt's), counted by a
// CallCounter on the same bus.

#include <gio/gio.h> // before Qt: GLib's headers use names that Qt's keywords would clash with

#include "support/SessionBus.h"

namespace BusCalls {

inline QList<QByteArray> thisProcess()
{
    QList<QByteArray> names{QDBusConnection::sessionBus().baseService().toUtf8()};
    if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        names << QByteArray(g_dbus_connection_get_unique_name(bus));
        g_object_unref(bus);
    }
    return names;
}

// Calls of `member` from this process seen so far, after calls.sync().
inline int fromThisProcess(CallCounter &calls, const QByteArray &member)
{
    int n = 0;
    for (const QByteArray &sender : thisProcess())
        n += calls.count(sender, member);
    return n;
}

} // namespace BusCalls
