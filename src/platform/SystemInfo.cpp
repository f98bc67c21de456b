/*
 * Reads what the bridge reports about this machine from Linux system files, each path passed in by
 * the caller: model and chassis from a DMI folder, a display name from a machine-info file or else
 * the host name, the OS name, and a local IPv4 address. The address search first tries interfaces
 * that hold a default route in the given route table. It then falls back to any interface that is
 * up, not loopback and not virtual.
 */
#include "platform/SystemInfo.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QSysInfo>

namespace {

QString readFirstLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Only the first line counts, trimmed; a file that cannot be opened gives an empty string.
    return QString::fromUtf8(file.readLine()).trimmed();
}

// Names of interfaces that carry a default route, in table order.
QStringList defaultRouteInterfaces(const QString &routeTable)
{
    QStringList names;
    QFile file(routeTable);
    if (!file.open(QIODevice::ReadOnly))
        return names;
    file.readLine(); // header
    while (!file.atEnd()) {
        const QStringList fields =
            QString::fromUtf8(file.readLine()).split(QLatin1Char('\t'), Qt::SkipEmptyParts);
        // A row counts when its destination (field 1) and mask (field 7) are both zero. An
        // interface with two such rows is listed once.
        if (fields.size() >= 8 && fields.at(1) == QLatin1String("00000000") &&
            fields.at(7).trimmed() == QLatin1String("00000000") && !names.contains(fields.at(0)))
            names.append(fields.at(0));
    }
    return names;
}

bool isVirtual(const QNetworkInterface &iface)
{
    if (iface.type() == QNetworkInterface::Virtual || iface.type() == QNetworkInterface::Loopback)
        return true;
    // The kernel lists software devices (bridges, veth, tun, docker) under /sys/devices/virtual.
    const QFileInfo link(QStringLiteral("/sys/class/net/") + iface.name());
    // A name with no entry under /sys/class/net is taken as not virtual.
    return link.exists() && link.symLinkTarget().contains(QLatin1String("/virtual/"));
}

std::optional<QString> firstIPv4(const QNetworkInterface &iface)
{
    const auto entries = iface.addressEntries();
    for (const QNetworkAddressEntry &entry : entries) {
        const QHostAddress ip = entry.ip();
        if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback())
            return ip.toString();
    }
    return std::nullopt;
}

} // namespace

QString hardwareModel(const QString &dmiDir)
{
    return readFirstLine(dmiDir + QStringLiteral("/product_name"));
}

QString deviceFormFactor(const QString &dmiDir)
{
    // SMBIOS chassis types of machines that are carried around: portable, laptop, notebook,
    // hand held, sub notebook, tablet, convertible, detachable.
    static const QList<int> portable{8, 9, 10, 11, 14, 30, 31, 32};
    bool ok = false;
    const int type = readFirstLine(dmiDir + QStringLiteral("/chassis_type")).toInt(&ok);
    // A missing or non-numeric chassis type gives "desktop"; a type of 10 gives "laptop".
    return ok && portable.contains(type) ? QStringLiteral("laptop") : QStringLiteral("desktop");
}

QString prettyHostName(const QString &machineInfoPath)
{
    QFile file(machineInfoPath);
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME=")))
                continue;
            // 16 is the length of "PRETTY_HOSTNAME=". Quotes go only when the same quote closes
            // the value: 'Den PC' becomes Den PC, while a lone opening quote stays.
            QString value = line.mid(16);
            if (value.size() >= 2 &&
                (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\''))) &&
                value.endsWith(value.front()))
                value = value.mid(1, value.size() - 2);
            // An empty value lets later lines and then the host name fallback decide.
            if (!value.isEmpty())
                return value;
        }
    }
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("Unknown") : host;
}

QString osVersionText()
{
    return QSysInfo::prettyProductName();
}

std::optional<QString> localIPv4Address(const QString &routeTable)
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    // Default-route interfaces are tried in table order, with no virtual check. The first one that
    // is up and has a non-loopback IPv4 address wins.
    for (const QString &name : defaultRouteInterfaces(routeTable)) {
        for (const QNetworkInterface &iface : interfaces) {
            if (iface.name() == name && iface.flags().testFlag(QNetworkInterface::IsUp)) {
                if (auto address = firstIPv4(iface))
                    return address;
            }
        }
    }
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack) ||
            isVirtual(iface))
            continue;
        if (auto address = firstIPv4(iface))
            return address;
    }
    // No interface qualified, even by the fallback.
    return std::nullopt;
}
