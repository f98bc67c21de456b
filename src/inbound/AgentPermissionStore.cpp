/*
 * Holds one record per agent key, with its allowed tools, denied tools and notification tier, in a
 * hash mirrored to a single settings value. decision() and notificationTier() only read the hash.
 * requestPermission() asks the prompter and passes lasting answers to recordDecision(), which
 * edits the hash and saves it at once. load() replaces the hash from the settings. If that value
 * cannot be read, it is left untouched and save() stops writing until a later load() reads it.
 */
#include "inbound/AgentPermissionStore.h"

#include "inbound/PermissionPrompter.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

namespace {

// Stored dates count seconds from 2001-01-01T00:00:00Z.
const QDateTime kReferenceDate = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);

// Sorted so that the same set always gives the same array, whatever order QSet iterates in.
QJsonArray sortedArray(const QSet<QString> &set)
{
    QStringList list(set.begin(), set.end());
    list.sort();
    return QJsonArray::fromStringList(list);
}

// One element that is not text rejects the whole array, not just that element.
std::optional<QSet<QString>> stringSet(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QSet<QString> out;
    for (const QJsonValue &v : value.toArray()) {
        if (!v.isString())
            return std::nullopt;
        out.insert(v.toString());
    }
    return out;
}

} // namespace

QString AgentPermissionStore::tierRawValue(NotificationTier tier)
{
    switch (tier) {
    case NotificationTier::None:
        return QStringLiteral("none");
    case NotificationTier::AsyncOnly:
        return QStringLiteral("asyncOnly");
    case NotificationTier::UrgentOnly:
        return QStringLiteral("urgentOnly");
    case NotificationTier::All:
        return QStringLiteral("all");
    }
    // Only reached for a value outside the four enumerators.
    return QStringLiteral("urgentOnly");
}

std::optional<AgentPermissionStore::NotificationTier>
AgentPermissionStore::tierFromRawValue(const QString &raw)
{
    // An exact, case-sensitive match, so "UrgentOnly" gives none and makes the whole record
    // unreadable.
    for (NotificationTier t : {NotificationTier::None, NotificationTier::AsyncOnly,
                               NotificationTier::UrgentOnly, NotificationTier::All}) {
        if (tierRawValue(t) == raw)
            return t;
    }
    return std::nullopt;
}

QJsonObject AgentPermissionStore::AgentRecord::toJson() const
{
    // firstSeen becomes fractional seconds with millisecond precision. For example,
    // 2001-01-02T00:00:00.500Z is stored as 86400.5.
    return QJsonObject{
        {QStringLiteral("agentKey"), agentKey},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("firstSeen"), kReferenceDate.msecsTo(firstSeen) / 1000.0},
        {QStringLiteral("allowedTools"), sortedArray(allowedTools)},
        {QStringLiteral("deniedTools"), sortedArray(deniedTools)},
        {QStringLiteral("notificationTier"), tierRawValue(notificationTier)},
    };
}

std::optional<AgentPermissionStore::AgentRecord>
AgentPermissionStore::AgentRecord::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject o = json.toObject();
    const QJsonValue key = o.value(QLatin1String("agentKey"));
    const QJsonValue name = o.value(QLatin1String("displayName"));
    const QJsonValue firstSeen = o.value(QLatin1String("firstSeen"));
    const QJsonValue tierText = o.value(QLatin1String("notificationTier"));
    const auto allowed = stringSet(o.value(QLatin1String("allowedTools")));
    const auto denied = stringSet(o.value(QLatin1String("deniedTools")));
    if (!key.isString() || !name.isString() || !firstSeen.isDouble() || !tierText.isString() || !allowed ||
        !denied)
        return std::nullopt;
    const auto tier = tierFromRawValue(tierText.toString());
    const double seconds = firstSeen.toDouble();
    // Beyond about ±290 million years a millisecond count no longer fits 64 bits.
    if (!tier || !(qAbs(seconds) < 9e12))
        return std::nullopt;
    AgentRecord r;
    r.agentKey = key.toString();
    r.displayName = name.toString();
    // Truncates to whole milliseconds. For example, 86400.5 gives 86400500 ms after the reference
    // date.
    r.firstSeen = kReferenceDate.addMSecs(qint64(seconds * 1000.0));
    r.allowedTools = *allowed;
    r.deniedTools = *denied;
    r.notificationTier = *tier;
    return r;
}

AgentPermissionStore &AgentPermissionStore::shared()
{
    // Built on the heap and never destroyed. It reads Settings::shared() and loads once, on first
    // use.
    static AgentPermissionStore *store = new AgentPermissionStore();
    return *store;
}

AgentPermissionStore::AgentPermissionStore(Settings *settings, QObject *parent)
    : QObject(parent), m_settings(settings)
{
    load();
}

AgentPermissionStore::~AgentPermissionStore() = default;

Settings &AgentPermissionStore::settings() const
{
    return m_settings ? *m_settings : Settings::shared();
}

std::optional<bool> AgentPermissionStore::decision(const QString &agentKey, const QString &tool) const
{
    const auto it = m_records.constFind(agentKey);
    if (it == m_records.constEnd())
        return std::nullopt;
    // Allowed is tested before denied. recordDecision() keeps the two sets disjoint, so both only
    // hold the same tool if the stored value held it in both.
    if (it->allowedTools.contains(tool))
        return true;
    if (it->deniedTools.contains(tool))
        return false;
    return std::nullopt;
}

std::optional<AgentPermissionStore::NotificationTier>
AgentPermissionStore::notificationTier(const QString &agentKey) const
{
    const auto it = m_records.constFind(agentKey);
    if (it == m_records.constEnd())
        return std::nullopt;
    return it->notificationTier;
}

void AgentPermissionStore::requestPermission(const AgentIdentity &agent, const QString &tool,
                                             std::function<void(bool)> done,
                                             std::shared_ptr<CallCancellation> cancellation)
{
    // Queued, so that the caller is waiting before the question appears.
    QPointer<AgentPermissionStore> self(this);
    QTimer::singleShot(0, this, [self, agent, tool, done = std::move(done), cancellation]() mutable {
        if (cancellation && cancellation->isCancelled()) {
            done(false); // nobody waits for it: no question at all
            return;
        }
        // The prompter is the one set when the queued job runs, not when the request was made.
        PermissionPrompter *prompter = self ? self->m_prompter : nullptr;
        if (!prompter) {
            qCWarning(lcAgentPermissions, "No permission prompt available; refusing %s for %s",
                      qUtf8Printable(loggablePeerText(tool)), qUtf8Printable(loggablePeerText(agent.name)));
            done(false);
            return;
        }
        // Shared by all copies of the answer handler, so an answer delivered twice calls `done`
        // only once.
        auto answered = std::make_shared<bool>(false);
        prompter->ask(
            agent, tool,
            [self, agent, tool, done, answered](PermissionPrompter::Answer answer) {
                if (*answered)
                    return;
                *answered = true;
                bool allow = false;
                switch (answer) {
                case PermissionPrompter::Answer::Allow:
                    if (self)
                        self->recordDecision(agent, tool, true);
                    allow = true;
                    break;
                case PermissionPrompter::Answer::AllowOnce:
                    allow = true;
                    break;
                case PermissionPrompter::Answer::Deny:
                    if (self)
                        self->recordDecision(agent, tool, false);
                    break;
                case PermissionPrompter::Answer::Dismissed:
                    break;
                }
                done(allow);
            },
            cancellation);
    });
}

void AgentPermissionStore::recordDecision(const AgentIdentity &agent, const QString &tool, bool allow)
{
    // Keyed by the session id, so a new session of the same client starts a fresh record, with
    // tier UrgentOnly and the current UTC time as firstSeen.
    auto it = m_records.find(agent.apiKey);
    if (it == m_records.end()) {
        AgentRecord r;
        r.agentKey = agent.apiKey;
        r.displayName = agent.name;
        r.firstSeen = QDateTime::currentDateTimeUtc();
        r.notificationTier = NotificationTier::UrgentOnly;
        it = m_records.insert(agent.apiKey, r);
    }
    if (allow) {
        it->allowedTools.insert(tool);
        it->deniedTools.remove(tool);
    } else {
        it->deniedTools.insert(tool);
        it->allowedTools.remove(tool);
    }
    // Saved after every single decision. When the stored value is unreadable, save() refuses, and
    // the change lives in memory only.
    save();
}

void AgentPermissionStore::load()
{
    m_storedValueUnreadable = false;
    const QJsonValue stored = settings().value(SettingsKey::agentPermissions);
    // Nothing stored is not an error. The flag stays clear, so the next save() writes a fresh map.
    if (stored.isUndefined() || stored.isNull()) {
        m_records.clear();
        return;
    }
    QHash<QString, AgentRecord> loaded;
    bool readable = stored.isObject();
    if (readable) {
        const QJsonObject map = stored.toObject();
        // Stops at the first bad record, and one bad record discards every record. Each record is
        // filed under its map key; the record's own agentKey is not compared with that key.
        for (auto it = map.constBegin(); it != map.constEnd() && readable; ++it) {
            const auto record = AgentRecord::fromJson(it.value());
            if (record)
                loaded.insert(it.key(), *record);
            else
                readable = false;
        }
    }
    if (!readable) {
        // Kept as it is so that a person can mend it; every agent is asked again meanwhile.
        qCWarning(lcAgentPermissions, "Stored agent permissions cannot be read; they are kept unchanged "
                                      "and not used");
        m_storedValueUnreadable = true;
        m_records.clear();
        return;
    }
    m_records = loaded;
}

void AgentPermissionStore::save()
{
    // Overwriting would lose the unreadable value, which is still the only copy of the earlier
    // decisions.
    if (m_storedValueUnreadable) {
        qCWarning(lcAgentPermissions, "Not saving agent permissions over an unreadable stored value");
        return;
    }
    QJsonObject map;
    for (auto it = m_records.constBegin(); it != m_records.constEnd(); ++it)
        map.insert(it.key(), it->toJson());
    if (!settings().setValue(SettingsKey::agentPermissions, map))
        qCWarning(lcAgentPermissions, "Agent permissions could not be written");
}
