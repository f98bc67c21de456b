/*
 * Holds one process-wide presence record, made on first use. Its activity time starts at the
 * distant past and its do-not-disturb flag starts off.
 */
#include "inbound/UserPresenceMonitor.h"

UserPresenceMonitor &UserPresenceMonitor::shared()
{
    static UserPresenceMonitor instance;
    return instance;
}

QDateTime UserPresenceMonitor::distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

UserPresenceMonitor::UserPresenceMonitor() : m_lastActivityDate(distantPast()) {}

void UserPresenceMonitor::markActivity()
{
    m_lastActivityDate = QDateTime::currentDateTimeUtc();
}

void UserPresenceMonitor::resetForTesting()
{
    m_lastActivityDate = distantPast();
    m_dndEnabled = false;
}
