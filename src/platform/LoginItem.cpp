#include "platform/LoginItem.h"

#include "platform/Logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

QString LoginItem::entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/chat.olvara.bridge.desktop");
}

bool LoginItem::isRegistered()
{
    return QFileInfo::exists(entryPath());
}

bool LoginItem::registerItem(const QString &executable)
{
    QString exec = executable.isEmpty() ? QCoreApplication::applicationFilePath() : executable;
    // Desktop-entry quoting: the path is one argument whatever characters it holds.
    exec.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    exec.replace(QLatin1Char('`'), QStringLiteral("\\`")).replace(QLatin1Char('$'), QStringLiteral("\\$"));
    const QString path = entryPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcPlatform, "Cannot write autostart entry %s: %s", qUtf8Printable(path),
                  qUtf8Printable(file.errorString()));
        return false;
    }
    const QString entry =
        QStringLiteral("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Olvara Bridge\n"
                       "Comment=Links your companion apps with the AI agents on this computer\n"
                       "Exec=\"%1\"\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n")
            .arg(exec);
    file.write(entry.toUtf8());
    if (!file.commit()) {
        qCWarning(lcPlatform, "Cannot write autostart entry %s: %s", qUtf8Printable(path),
                  qUtf8Printable(file.errorString()));
        return false;
    }
    return true;
}

bool LoginItem::unregisterItem()
{
    const QString path = entryPath();
    if (!QFileInfo::exists(path))
        return true;
    if (!QFile::remove(path)) {
        qCWarning(lcPlatform, "Cannot remove autostart entry %s", qUtf8Printable(path));
        return false;
    }
    return true;
}
