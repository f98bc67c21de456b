/*
 * Keeps the settings as one JSON object in memory, read from the file when constructed and written
 * back whole after each change. Construction first deletes leftovers of cut-short atomic writes,
 * then loads; a file that is not a JSON object is renamed aside and defaults are used. A table of
 * scalar settings gives each key its expected JSON type and default, used to warn of mistyped
 * values at load and to keep setValue from overwriting them with that default. Failed writes go to
 * the log, or to the most recent FailedWritesTo while one lives.
 */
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
// Set by setSharedForTesting; shared() returns it in place of the file-backed instance.
Settings *g_override = nullptr;
// Where failed writes go while a FailedWritesTo is alive.
const std::function<void(const QString &)> *g_failedWrites = nullptr;

// The scalar settings and the JSON type each must have; a value of another type gives the default.
struct ScalarSetting
{
    QLatin1String key;
    QJsonValue::Type type;
    QJsonValue fallback; // undefined where the setting has no default
};

// Built once on first use; a key not listed here is never type-checked.
const QList<ScalarSetting> &scalarSettings()
{
    using namespace SettingsKey;
    const QJsonValue none(QJsonValue::Undefined);
    // Each fallback is what the matching getter returns for a mistyped value; an undefined one
    // never equals a value setValue passes on, so writing such a key always replaces a mistyped
    // value.
    static const QList<ScalarSetting> table{
        {relayHost, QJsonValue::String, none},
        {bridgeName, QJsonValue::String, QString(bridgeNameDefault)},
        {bridgeId, QJsonValue::String, none},
        {bridgeEnabled, QJsonValue::Bool, bridgeEnabledDefault},
        {accountEmail, QJsonValue::String, QString()},
        {openClawEndpoint, QJsonValue::String, none},
        {memorySyncEnabled, QJsonValue::Bool, false},
        {kioskModeEnabled, QJsonValue::Bool, false},
        {hasSeenKioskModeNudge, QJsonValue::Bool, false},
        {startAtLogin, QJsonValue::Bool, false},
        {activePersonalityId, QJsonValue::String, QString(activePersonalityIdDefault)},
        {inboundMCPEnabled, QJsonValue::Bool, false},
        {inboundMCPSilenceAll, QJsonValue::Bool, false},
        {inboundMCPAllowedWebOrigin, QJsonValue::String, QString(inboundMCPAllowedWebOriginDefault)},
        {inboundMCPMaxConnections, QJsonValue::Double, inboundMCPMaxConnectionsDefault},
        {allowPersonalityHints, QJsonValue::Bool, false},
    };
    return table;
}

const ScalarSetting *scalarSetting(const QString &key)
{
    const auto &table = scalarSettings();
    // Returns null for any key not in the table.
    const auto found = std::find_if(table.cbegin(), table.cend(),
                                    [&key](const ScalarSetting &setting) { return setting.key == key; });
    return found == table.cend() ? nullptr : &*found;
}

// Words for the warning in warnOfMistypedValues; Undefined falls through to "nothing".
const char *typeName(QJsonValue::Type type)
{
    switch (type) {
    case QJsonValue::Bool:
        return "a boolean (true or false)";
    case QJsonValue::Double:
        return "a number";
    case QJsonValue::String:
        return "a string";
    case QJsonValue::Array:
        return "an array";
    case QJsonValue::Object:
        return "an object";
    case QJsonValue::Null:
        return "null";
    case QJsonValue::Undefined:
        break;
    }
    return "nothing";
}
} // namespace

// Installs its own report and remembers the one it replaced, restoring it on destruction, so
// nested ones unwind in reverse order of creation.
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
    // Allocated on first use and never deleted, so it stays usable while the program exits.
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
    // Cleared first, so a missing, unreadable or broken file leaves every getter on its default.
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
    // A JSON array parses but is not an object, so it is moved aside as well.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        // Keep the person's file for them to mend; start from defaults.
        const QString aside = m_path + QStringLiteral(".broken-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss"));
        QFile::rename(m_path, aside);
        qCWarning(lcPlatform, "Settings file %s is not a JSON object; kept as %s", qUtf8Printable(m_path),
                  qUtf8Printable(aside));
        // m_values stays empty, so the next save writes only the keys set since.
        return;
    }
    m_values = doc.object();
    // Only warns; m_values keeps the mistyped value, and the typed getters give their defaults for
    // it.
    warnOfMistypedValues();
}

void Settings::warnOfMistypedValues() const
{
    // The file stays as the person wrote it (a later write keeps such a value, see setValue());
    // only this run uses the default.
    for (const ScalarSetting &setting : scalarSettings()) {
        const QJsonValue stored = m_values.value(setting.key);
        // A key absent from the file is not mistyped.
        if (stored.isUndefined() || stored.type() == setting.type)
            continue;
        qCWarning(lcPlatform,
                  "Setting \"%s\" in %s should be %s, not %s: its default is used, and the file is "
                  "left as it is",
                  setting.key.data(), qUtf8Printable(m_path), typeName(setting.type),
                  typeName(stored.type()));
    }
}

bool Settings::holdsMistypedValue(const QString &key, const QJsonValue &value) const
{
    const ScalarSetting *setting = scalarSetting(key);
    // False unless the key is in the table and the file holds it with another type.
    if (!setting || !m_values.contains(key) || m_values.value(key).type() == setting->type)
        return false;
    // Only a value equal to the fallback counts: with bridgeEnabled stored as "yes", setting
    // bridgeEnabledDefault is skipped, while setting the other boolean replaces "yes".
    return value == setting->fallback;
}

bool Settings::save()
{
    // Makes the directory on each save, in case it is missing.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    if (const auto failure =
            AtomicFileWriter(m_path).write(QJsonDocument(m_values).toJson(QJsonDocument::Indented))) {
        const QString line = QStringLiteral("Cannot write settings file %1: %2").arg(m_path, *failure);
        // A FailedWritesTo in scope takes the line instead of the log.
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
    // Undefined for a missing key.
    return m_values.value(key);
}

bool Settings::contains(const QString &key) const
{
    return m_values.contains(key);
}

bool Settings::boolValue(const QString &key, bool defaultValue) const
{
    const auto v = m_values.value(key);
    // A value of another JSON type counts as absent, as in stringValue and doubleValue.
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
    // Storing the default that stands in for a value of the wrong type changes nothing in effect, and
    // would replace what the person wrote without a word (as the enable switch does at every start).
    if (holdsMistypedValue(key, value))
        return true;
    // The file is saved even when nothing changed; only the signal depends on a change.
    const bool changed = m_values.value(key) != value || !m_values.contains(key);
    m_values.insert(key, value);
    const bool saved = save();
    // Emitted after the save and even when it failed, as m_values already holds the new value.
    if (changed)
        Q_EMIT valueChanged(key);
    return saved;
}

bool Settings::remove(const QString &key)
{
    // Removing a missing key writes nothing and emits nothing.
    if (!m_values.contains(key))
        return true;
    m_values.remove(key);
    const bool saved = save();
    // Emitted even when the save failed, as the key is already gone from m_values.
    Q_EMIT valueChanged(key);
    return saved;
}

std::optional<QString> Settings::optionalString(const QString &key) const
{
    const auto v = m_values.value(key);
    // A stored string, even an empty one, counts as set; any other type as unset.
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

std::optional<QString> Settings::relayHost() const
{
    return optionalString(SettingsKey::relayHost);
}

QString Settings::bridgeName() const
{
    // An empty stored name is kept; only a missing or non-string value gives the default.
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
    // Uses bridgeEnabledDefault, as its table entry does, so writing that default onto a mistyped
    // value is skipped.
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
    // Rejects values below 1 or above a million, NaN included, and truncates fractions: 2.9 gives
    // 2, while 0.5 or 1e7 give the default.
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
