#pragma once

// Personality hints that agents suggest and the person's explicit per-agent overrides, keyed by agent
// key (the MCP session id). A hint applies only while the person allows hints; an override always wins.
// Hints are bounded in number and length: the oldest makes room, and a session's hint goes with it.

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class Settings;

class AgentPersonalityStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool allowHints READ allowHints WRITE setAllowHints NOTIFY allowHintsChanged)
public:
    static AgentPersonalityStore &shared();

    static constexpr qsizetype maxHints = 256;
    static constexpr qsizetype maxPersonalityIdLength = 128; // UTF-16 units

    QMap<QString, QString> hints() const { return m_hints; }
    QMap<QString, QString> overrides() const { return m_overrides; }

    // Follows the stored "allow personality hints" setting; setting it here changes only the
    // published value.
    bool allowHints() const { return m_allowHints; }
    void setAllowHints(bool allow);

    // Override, else the hint when hints are allowed, else `defaultPersonality`.
    QString resolve(const QString &agentKey, const QString &defaultPersonality) const;

    // Each writes the stored hints once when they change, and only then; false when that write
    // failed (the change holds in memory until the process ends). setHint() drops the oldest hint
    // beyond maxHints; an identifier over maxPersonalityIdLength is not stored.
    bool setHint(const QString &agentKey, const QString &personalityId);
    bool removeHint(const QString &agentKey);

    void load();
    void save();
    bool saveHints();

    // Drops what is in memory and reads the settings again, as a fresh start would.
    void resetForTesting();

Q_SIGNALS:
    void allowHintsChanged(bool allow);

private:
    AgentPersonalityStore();
    // Listens to the shared settings in use now (tests swap them).
    void followSettings();

    QMap<QString, QString> m_hints;
    QStringList m_hintOrder;  // agent keys, oldest hint first
    bool m_hintsSaved = true; // false while the last write of the hints failed
    QMap<QString, QString> m_overrides;
    bool m_allowHints = false;
    QPointer<Settings> m_followed;
    QMetaObject::Connection m_settingsConnection;
};
