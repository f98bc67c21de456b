#include "platform/Settings.h"

#include "platform/Logging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

namespace {
Settings *g_override = nullptr;
}

Settings &Settings::shared()
{
    if (g_override)
        return *g_override;
    static Settings *instance = new Settings(defaultPath());
    return *instance;
}

QString Settings::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/olvara-bridge/settings.json");
}

void Settings::setSharedForTesting(Settings *settings)
{
    g_override = settings;
}

Settings::Settings(const QString &path, QObject *parent) : QObject(parent), m_path(path)
{
    load();
}

void Settings::load()
{
    m_values = {};
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcPlatform, "Cannot read settings file %s: %s", qUtf8Printable(m_path),
                  qUtf8Printable(file.errorString()));
        return;
    }
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        // Keep the person's file for them to mend; start from defaults.
        const QString aside = m_path + QStringLiteral(".broken-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss"));
        QFile::rename(m_path, aside);
        qCWarning(lcPlatform, "Settings file %s is not a JSON object; kept as %s", qUtf8Printable(m_path),
                  qUtf8Printable(aside));
        return;
    }
    m_values = doc.object();
}

bool Settings::save()
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcPlatform, "Cannot write settings file %s: %s", qUtf8Printable(m_path),
                  qUtf8Printable(file.errorString()));
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(m_values).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        qCWarning(lcPlatform, "Cannot write settings file %s: %s", qUtf8Printable(m_path),
                  qUtf8Printable(file.errorString()));
        return false;
    }
    return true;
}

QJsonValue Settings::value(const QString &key) const
{
    return m_values.value(key);
}

bool Settings::contains(const QString &key) const
{
    return m_values.contains(key);
}

bool Settings::boolValue(const QString &key, bool defaultValue) const
{
    const auto v = m_values.value(key);
    return v.isBool() ? v.toBool() : defaultValue;
}

QString Settings::stringValue(const QString &key, const QString &defaultValue) const
{
    const auto v = m_values.value(key);
    return v.isString() ? v.toString() : defaultValue;
}

double Settings::doubleValue(const QString &key, double defaultValue) const
{
    const auto v = m_values.value(key);
    return v.isDouble() ? v.toDouble() : defaultValue;
}

bool Settings::setValue(const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        return remove(key);
    const bool changed = m_values.value(key) != value || !m_values.contains(key);
    m_values.insert(key, value);
    const bool saved = save();
    if (changed)
        Q_EMIT valueChanged(key);
    return saved;
}

bool Settings::remove(const QString &key)
{
    if (!m_values.contains(key))
        return true;
    m_values.remove(key);
    const bool saved = save();
    Q_EMIT valueChanged(key);
    return saved;
}
