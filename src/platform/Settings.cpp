#include "platform/Settings.h"

#include "platform/AtomicFileWriter.h"
#include "platform/Logging.h"
#include "platform/StoredNames.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QStandardPaths>

namespace {
Settings *g_override = nullptr;
// Where failed writes go while a FailedWritesTo is alive.
const std::function<void(const QString &)> *g_failedWrites = nullptr;
} // namespace

Settings::FailedWritesTo::FailedWritesTo(std::function<void(const QString &line)> report)
    : m_report(std::move(report)), m_previous(std::exchange(g_failedWrites, &m_report))
{
}

Settings::FailedWritesTo::~FailedWritesTo()
{
    g_failedWrites = m_previous;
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
    removeUnfinishedWrites();
    load();
}

void Settings::removeUnfinishedWrites()
{
    // A write cut short between naming its file and the rename leaves that file beside the settings,
    // private to us but there for good.
    for (const QString &name : AtomicFileWriter(m_path).removeUnfinished())
        qCInfo(lcPlatform, "Removed an unfinished settings write %s", qUtf8Printable(name));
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
    if (const auto failure =
            AtomicFileWriter(m_path).write(QJsonDocument(m_values).toJson(QJsonDocument::Indented))) {
        const QString line = QStringLiteral("Cannot write settings file %1: %2").arg(m_path, *failure);
        if (g_failedWrites)
            (*g_failedWrites)(line);
        else
            qCWarning(lcPlatform, "%s", qUtf8Printable(line));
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

std::optional<QString> Settings::optionalString(const QString &key) const
{
    const auto v = m_values.value(key);
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

std::optional<QString> Settings::relayHost() const
{
    return optionalString(SettingsKey::relayHost);
}

QString Settings::bridgeName() const
{
    return storedBridgeName().value_or(QString(SettingsKey::bridgeNameDefault));
}

std::optional<QString> Settings::storedBridgeName() const
{
    return optionalString(SettingsKey::bridgeName);
}

bool Settings::setBridgeName(const QString &name)
{
    return setValue(SettingsKey::bridgeName, name);
}

std::optional<QString> Settings::bridgeId() const
{
    return optionalString(SettingsKey::bridgeId);
}

bool Settings::setBridgeId(const QString &id)
{
    return setValue(SettingsKey::bridgeId, id);
}

bool Settings::bridgeEnabled() const
{
    return boolValue(SettingsKey::bridgeEnabled, SettingsKey::bridgeEnabledDefault);
}

bool Settings::setBridgeEnabled(bool enabled)
{
    return setValue(SettingsKey::bridgeEnabled, enabled);
}

QString Settings::accountEmail() const
{
    return stringValue(SettingsKey::accountEmail);
}

bool Settings::setAccountEmail(const QString &email)
{
    return setValue(SettingsKey::accountEmail, email);
}

std::optional<QString> Settings::openClawEndpoint() const
{
    return optionalString(SettingsKey::openClawEndpoint);
}

bool Settings::setOpenClawEndpoint(const QString &endpoint)
{
    return setValue(SettingsKey::openClawEndpoint, endpoint);
}

bool Settings::memorySyncEnabled() const
{
    return boolValue(SettingsKey::memorySyncEnabled);
}

bool Settings::setMemorySyncEnabled(bool enabled)
{
    return setValue(SettingsKey::memorySyncEnabled, enabled);
}

bool Settings::kioskModeEnabled() const
{
    return boolValue(SettingsKey::kioskModeEnabled);
}

bool Settings::setKioskModeEnabled(bool enabled)
{
    return setValue(SettingsKey::kioskModeEnabled, enabled);
}

bool Settings::hasSeenKioskModeNudge() const
{
    return boolValue(SettingsKey::hasSeenKioskModeNudge);
}

bool Settings::setHasSeenKioskModeNudge(bool seen)
{
    return setValue(SettingsKey::hasSeenKioskModeNudge, seen);
}

bool Settings::startAtLogin() const
{
    return boolValue(SettingsKey::startAtLogin);
}

bool Settings::setStartAtLogin(bool enabled)
{
    return setValue(SettingsKey::startAtLogin, enabled);
}

QString Settings::activePersonalityId() const
{
    return stringValue(SettingsKey::activePersonalityId, SettingsKey::activePersonalityIdDefault);
}

bool Settings::inboundMCPEnabled() const
{
    return boolValue(SettingsKey::inboundMCPEnabled);
}

bool Settings::setInboundMCPEnabled(bool enabled)
{
    return setValue(SettingsKey::inboundMCPEnabled, enabled);
}

bool Settings::inboundMCPSilenceAll() const
{
    return boolValue(SettingsKey::inboundMCPSilenceAll);
}

bool Settings::setInboundMCPSilenceAll(bool silenced)
{
    return setValue(SettingsKey::inboundMCPSilenceAll, silenced);
}

QString Settings::inboundMCPAllowedWebOrigin() const
{
    return stringValue(SettingsKey::inboundMCPAllowedWebOrigin,
                       SettingsKey::inboundMCPAllowedWebOriginDefault);
}

int Settings::inboundMCPMaxConnections() const
{
    const double configured =
        doubleValue(SettingsKey::inboundMCPMaxConnections, SettingsKey::inboundMCPMaxConnectionsDefault);
    return configured >= 1 && configured <= 1e6 ? int(configured)
                                                : SettingsKey::inboundMCPMaxConnectionsDefault;
}

bool Settings::allowPersonalityHints() const
{
    return boolValue(SettingsKey::allowPersonalityHints);
}

bool Settings::setAllowPersonalityHints(bool allow)
{
    return setValue(SettingsKey::allowPersonalityHints, allow);
}
