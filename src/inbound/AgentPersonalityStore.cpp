/*
 * Holds two maps from agent key to personality id. Overrides always win. Hints, capped in count
 * and id length, are used only while the setting allowPersonalityHints is on. shared() reconnects
 * the instance to Settings::shared() whenever that object changes, so setAllowHints() follows the
 * setting. Changes to hints are saved at once, and m_hintsSaved remembers whether the last write
 * succeeded, so an unchanged call can retry a failed write.
 */
#include "inbound/AgentPersonalityStore.h"

#include "platform/Settings.h"
#include "platform/StoredNames.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The stored map is a JSON object of strings; older stores kept it as JSON text.
std::optional<QMap<QString, QString>> readMap(const QJsonValue &stored)
{
    // Any value in the object that is not text rejects the whole map.
    QJsonObject object;
    if (stored.isObject()) {
        object = stored.toObject();
    } else if (stored.isString()) {
        const QJsonDocument document = QJsonDocument::fromJson(stored.toString().toUtf8());
        if (!document.isObject())
            return std::nullopt;
        object = document.object();
    } else {
        return std::nullopt;
    }
    QMap<QString, QString> map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

QJsonObject writeMap(const QMap<QString, QString> &map)
{
    // Always writes an object, so a store kept as JSON text becomes an object on its next save.
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

} // namespace

AgentPersonalityStore &AgentPersonalityStore::shared()
{
    static AgentPersonalityStore *instance = new AgentPersonalityStore;
    // Called on every access, so a different Settings::shared() object, such as a replaced one,
    // gets followed instead.
    instance->followSettings();
    return *instance;
}

AgentPersonalityStore::AgentPersonalityStore()
{
    load();
    m_allowHints = Settings::shared().allowPersonalityHints();
}

void AgentPersonalityStore::followSettings()
{
    Settings &settings = Settings::shared();
    if (m_followed == &settings)
        return;
    // The old connection is dropped first, so changes come from only one Settings object at a
    // time.
    disconnect(m_settingsConnection);
    m_followed = &settings;
    m_settingsConnection = connect(&settings, &Settings::valueChanged, this, [this](const QString &key) {
        if (key == SettingsKey::allowPersonalityHints && m_followed)
            setAllowHints(m_followed->allowPersonalityHints());
    });
}

void AgentPersonalityStore::setAllowHints(bool allow)
{
    if (allow == m_allowHints)
        return;
    m_allowHints = allow;
    Q_EMIT allowHintsChanged(allow);
}

QString AgentPersonalityStore::resolve(const QString &agentKey, const QString &defaultPersonality) const
{
    // The lookup order is override, then hint (only when hints are allowed), then the given
    // default.
    if (const auto it = m_overrides.constFind(agentKey); it != m_overrides.constEnd())
        return it.value();
    if (m_allowHints) {
        if (const auto it = m_hints.constFind(agentKey); it != m_hints.constEnd())
            return it.value();
    }
    return defaultPersonality;
}

bool AgentPersonalityStore::setHint(const QString &agentKey, const QString &personalityId)
{
    // An id longer than maxPersonalityIdLength is not stored, and the call still returns true.
    if (personalityId.size() > maxPersonalityIdLength)
        return true;
    const auto found = m_hints.constFind(agentKey);
    if (found != m_hints.constEnd() && found.value() == personalityId)
        return m_hintsSaved || saveHints(); // as it is in memory, but maybe not yet stored
    // Moved to the end, so m_hintOrder runs from the least recently set key to the most recent.
    // Adding a new key when already at maxHints evicts the first key in the order.
    m_hintOrder.removeOne(agentKey);
    m_hintOrder.append(agentKey);
    m_hints.insert(agentKey, personalityId);
    while (m_hintOrder.size() > maxHints)
        m_hints.remove(m_hintOrder.takeFirst());
    return saveHints();
}

bool AgentPersonalityStore::removeHint(const QString &agentKey)
{
    // No hint to remove, but a write that failed earlier is retried.
    if (!m_hints.remove(agentKey))
        return m_hintsSaved || saveHints();
    m_hintOrder.removeOne(agentKey);
    return saveHints();
}

void AgentPersonalityStore::load()
{
    const Settings &settings = Settings::shared();
    bool mended = false;
    // An unreadable value leaves the hints already in memory as they are; the same holds for the
    // overrides below.
    if (const auto hints = readMap(settings.value(SettingsKey::agentPersonalityHints))) {
        // A store written before the bounds may hold more, or longer, hints than are kept now.
        m_hints.clear();
        m_hintOrder.clear();
        // QMap iterates in key order, so trimming keeps the keys that sort first, and m_hintOrder
        // starts in key order rather than in the order they were set.
        for (auto it = hints->constBegin(); it != hints->constEnd(); ++it) {
            if (it.value().size() > maxPersonalityIdLength || m_hints.size() >= maxHints) {
                mended = true;
                continue;
            }
            m_hints.insert(it.key(), it.value());
            m_hintOrder.append(it.key());
        }
    }
    if (const auto overrides = readMap(settings.value(SettingsKey::agentPersonalityOverrides)))
        m_overrides = *overrides;
    // Only a trimmed store is written back; a store read in full is not rewritten.
    if (mended)
        saveHints();
}

void AgentPersonalityStore::save()
{
    saveHints();
    Settings::shared().setValue(SettingsKey::agentPersonalityOverrides, writeMap(m_overrides));
}

bool AgentPersonalityStore::saveHints()
{
    m_hintsSaved = Settings::shared().setValue(SettingsKey::agentPersonalityHints, writeMap(m_hints));
    return m_hintsSaved;
}

void AgentPersonalityStore::resetForTesting()
{
    // Set before load(), which may call saveHints() and so replace the value.
    m_hintsSaved = true;
    m_hints.clear();
    m_hintOrder.clear();
    m_overrides.clear();
    load();
    followSettings();
    // Emits allowHintsChanged only if the setting differs from the current value.
    setAllowHints(Settings::shared().allowPersonalityHints());
}
