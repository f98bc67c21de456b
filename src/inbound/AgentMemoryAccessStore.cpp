/*
 * Reads the agent keys allowed to use memory from the settings, into the single shared instance
 * when it is built; calling load() again rereads them.
 */
#include "inbound/AgentMemoryAccessStore.h"

#include "platform/Settings.h"
#include "platform/StoredNames.h"

#include <QJsonArray>

AgentMemoryAccessStore &AgentMemoryAccessStore::shared()
{
    static AgentMemoryAccessStore instance;
    return instance;
}

AgentMemoryAccessStore::AgentMemoryAccessStore()
{
    load();
}

void AgentMemoryAccessStore::load()
{
    // Cleared first, so a missing value or a single non-text entry leaves nothing granted.
    m_allowed.clear();
    const QJsonValue stored = Settings::shared().value(SettingsKey::agentMemoryAccess);
    if (!stored.isArray())
        return;
    QSet<QString> allowed;
    const QJsonArray entries = stored.toArray();
    for (const QJsonValue &entry : entries) {
        // A list with anything but texts is not a list of texts: grant nothing.
        if (!entry.isString())
            return;
        allowed.insert(entry.toString());
    }
    m_allowed = allowed;
}
