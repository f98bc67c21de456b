#pragma once

// The person's last activity (marked by the bridge core on every chat message) and a do-not-disturb
// flag, read by the presence tool. Memory only: presence starts as "offline" after every launch.

#include <QDateTime>

class UserPresenceMonitor
{
public:
    static UserPresenceMonitor &shared();

    // The first of January of year 1, UTC, until the first chat message.
    static QDateTime distantPast();

    QDateTime lastActivityDate() const { return m_lastActivityDate; }
    void setLastActivityDate(const QDateTime &date) { m_lastActivityDate = date; }
    // Marks the person active now (one chat message arrived).
    void markActivity();

    bool dndEnabled() const { return m_dndEnabled; }
    void setDndEnabled(bool enabled) { m_dndEnabled = enabled; }

    void resetForTesting();

private:
    UserPresenceMonitor();

    QDateTime m_lastActivityDate;
    bool m_dndEnabled = false;
};
