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

namespace {

// The Exec value that starts `program` with no arguments.
QString execValue(const QString &program)
{
    // The program is one argument whatever it holds: quoted, with `"`, backquote, `$` and `\`
    // escaped inside the quotes; then the value's own escapes (a backslash doubled, control
    // characters written out), and "%" doubled, as it would start a field code.
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // The backslash first, so that the escapes written after it are not doubled.
    const QString value = quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
                              .replace(QLatin1Char('\n'), QStringLiteral("\\n"))
                              .replace(QLatin1Char('\t'), QStringLiteral("\\t"))
                              .replace(QLatin1Char('\r'), QStringLiteral("\\r"))
                              .replace(QLatin1Char('%'), QStringLiteral("%%"));
    // GLib's launcher (GNOME's session starts autostart entries with it) looks for the program before
    // it reads field codes, so a path with "%%" in it is never found; env is, and runs the program
    // once "%%" is read as "%".
    const QString prefix = program.contains(QLatin1Char('%')) ? QStringLiteral("/usr/bin/env ") : QString();
    return prefix + QLatin1Char('"') + value + QLatin1Char('"');
}

} // namespace

bool LoginItem::registerItem(const QString &executable)
{
    const QString exec =
        execValue(executable.isEmpty() ? QCoreApplication::applicationFilePath() : executable);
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
                       "Exec=%1\n"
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
