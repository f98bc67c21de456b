/*
 * Counts each agent key's non-"low" notifications in an hour window and a day window. A refused
 * notification counts nothing and leaves the stored counter unchanged.
 */
#include "inbound/NotificationBudget.h"

NotificationBudget &NotificationBudget::shared()
{
    static NotificationBudget instance;
    return instance;
}

NotificationBudget::NotificationBudget() = default;

QDateTime NotificationBudget::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

bool NotificationBudget::consume(const QString &agentKey, const QString &urgency)
{
    if (urgency == QLatin1String("low"))
        return true;

    const QDateTime current = now();
    Counter counter = m_counters.value(agentKey, Counter{0, current, 0, current});
    // A window restarts only after strictly more than its length. One started at 10:00:00 still
    // holds at 11:00:00 and restarts at 11:00:00.001.
    if (counter.hourWindowStart.msecsTo(current) > hourWindowSeconds * 1000) {
        counter.hourCount = 0;
        counter.hourWindowStart = current;
    }
    if (counter.dayWindowStart.msecsTo(current) > dayWindowSeconds * 1000) {
        counter.dayCount = 0;
        counter.dayWindowStart = current;
    }
    // Either full window refuses: the sixth counted notification within an hour is refused even
    // with day budget left.
    if (counter.hourCount >= defaultHourBudget || counter.dayCount >= defaultDayBudget)
        return false;
    ++counter.hourCount;
    ++counter.dayCount;
    m_counters.insert(agentKey, counter);
    return true;
}

void NotificationBudget::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

void NotificationBudget::resetForTesting()
{
    m_counters.clear();
    m_clock = {};
}
