#pragma once

// Per-agent tool permissions (allowed or denied for good) and notification tiers, kept in the
// settings; asks the person through a PermissionPrompter when nothing is stored. Main thread only.

#include "inbound/AgentIdentity.h"
#include "inbound/CallCancellation.h"
#include "platform/StoredNames.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class PermissionPrompter;
class Settings;

class AgentPermissionStore : public QObject
{
    Q_OBJECT
public:
    // Stored as the raw texts "none", "asyncOnly", "urgentOnly", "all".
    enum class NotificationTier { None, AsyncOnly, UrgentOnly, All };
    static QString tierRawValue(NotificationTier tier);
    static std::optional<NotificationTier> tierFromRawValue(const QString &raw);

    struct AgentRecord
    {
        QString agentKey;
        QString displayName;
        QDateTime firstSeen;
        QSet<QString> allowedTools;
        QSet<QString> deniedTools;
        NotificationTier notificationTier = NotificationTier::UrgentOnly;

        bool operator==(const AgentRecord &other) const = default;

        QJsonObject toJson() const; // "firstSeen" as seconds since 2001-01-01T00:00:00Z
        static std::optional<AgentRecord> fromJson(const QJsonValue &json);
    };

    static AgentPermissionStore &shared();
    // `settings` nullptr: Settings::shared(). Loads at once.
    explicit AgentPermissionStore(Settings *settings = nullptr, QObject *parent = nullptr);
    ~AgentPermissionStore() override;

    // The window that asks the person; without one, a question is answered "refused" (nothing stored).
    void setPrompter(PermissionPrompter *prompter) { m_prompter = prompter; }
    PermissionPrompter *prompter() const { return m_prompter; }

    // true: allowed for good (tested first); false: denied for good; none: ask the person.
    std::optional<bool> decision(const QString &agentKey, const QString &tool) const;

    // Asks the person; `done` runs exactly once, on the main thread, after the answer (never before
    // this returns). "Allow" and "Deny" are stored, "Allow Once" is not. A cancelled `cancellation`
    // closes the question: refused, nothing stored.
    void requestPermission(const AgentIdentity &agent, const QString &tool, std::function<void(bool)> done,
                           std::shared_ptr<CallCancellation> cancellation = nullptr);

    void recordDecision(const AgentIdentity &agent, const QString &tool, bool allow);

    const QHash<QString, AgentRecord> &records() const { return m_records; }
    // The tier of the agent's record, none when the agent has no record.
    std::optional<NotificationTier> notificationTier(const QString &agentKey) const;

    void load();
    void save();

private:
    Settings &settings() const;

    Settings *m_settings = nullptr;
    PermissionPrompter *m_prompter = nullptr;
    QHash<QString, AgentRecord> m_records;
    bool m_storedValueUnreadable = false; // then the stored value is left as it is
};
