#pragma once
// What the bridge tells others about the machine it runs on: model, form factor, host name,
// operating-system version and the IPv4 address the gateway is reached on over the LAN.

#include <QString>

#include <optional>

// The DMI product name ("" when unreadable). dmiDir is for tests.
QString hardwareModel(const QString &dmiDir = QStringLiteral("/sys/class/dmi/id"));

// "laptop" for the portable DMI chassis types, else "desktop".
QString deviceFormFactor(const QString &dmiDir = QStringLiteral("/sys/class/dmi/id"));

// The pretty host name (PRETTY_HOSTNAME of machine-info), else the host name, else "Unknown".
QString prettyHostName(const QString &machineInfoPath = QStringLiteral("/etc/machine-info"));

// The operating system's readable version text, e.g. "Debian GNU/Linux 12 (bookworm)".
QString osVersionText();

// IPv4 address of the default-route interface, else of the first interface that is up and
// neither loopback nor virtual; none when there is none. routeTable is for tests.
std::optional<QString> localIPv4Address(const QString &routeTable = QStringLiteral("/proc/net/route"));
