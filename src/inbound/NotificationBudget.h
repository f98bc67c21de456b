#pragma once

// Per-agent rate limit for notifications: 5 in an hour window and 20 in a day window, each window
// starting at the first counted notification after the previous one ran out. "low" is never counted.
// Memory only.

#include <QDateTime>
#include <QHash>
#include <QString>

#include <functional>

class NotificationBudget
{
public:
    struct Counter
    {
        int hourCount = 0;
        QDateTime hourWindowStart;
        int dayCount = 0;
        QDateTime dayWindowStart;
    };

    static NotificationBudget &shared();

    static constexpr int defaultHourBudget = 5;
    static constexpr int defaultDayBudget = 20;
    static constexpr qint64 hourWindowSeconds = 3600;
    static constexpr qint64 dayWindowSeconds = 86400;

    // True (and counted) when the notification may go ahead.
    bool consume(const QString &agentKey, const QString &urgency);

    QHash<QString, Counter> counters() const { return m_counters; }

    // Tests move time by hand; the default clock is the system's UTC time.
    void setClock(std::function<QDateTime()> clock);
    void resetForTesting();

private:
    NotificationBudget();

    QDateTime now() const;

    QHash<QString, Counter> m_counters;
    std::function<QDateTime()> m_clock;
};
