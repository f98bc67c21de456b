/*
 * Answers with the person's last activity time and a presence word. Both are read from the shared
 * presence monitor at call time and measured against `clock`, or the current UTC time when no
 * clock is set.
 */
#include "inbound/GetUserPresenceTool.h"

#include "inbound/UserPresenceMonitor.h"

GetUserPresenceTool::GetUserPresenceTool()
    : AgentToolBase(
          QStringLiteral("olvara.get_user_presence"),
          QStringLiteral("Returns a coarse presence signal for the user: active, idle, dnd, or offline."),
          objectSchema(QJsonObject(), {}), false)
{
}

QString GetUserPresenceTool::presence(const QDateTime &lastActivity, bool dnd, const QDateTime &now)
{
    if (dnd)
        return QStringLiteral("dnd");
    // A last activity in the future gives a negative span, which counts as active. For example, 45
    // s ago is idle and 400 s ago is offline.
    const qint64 elapsedMs = lastActivity.msecsTo(now);
    if (elapsedMs < 30 * 1000)
        return QStringLiteral("active");
    if (elapsedMs < 300 * 1000)
        return QStringLiteral("idle");
    return QStringLiteral("offline");
}

void GetUserPresenceTool::call(const JSONValue &, const AgentIdentity &, Completion done)
{
    const UserPresenceMonitor &monitor = UserPresenceMonitor::shared();
    // Tests set `clock` to move time by hand; otherwise the current UTC time is used.
    const QDateTime now = clock ? clock() : QDateTime::currentDateTimeUtc();
    // The compact JSON of {"last_active", "presence"}, written directly: both values are plain ASCII
    // words and digits that need no escape.
    done(answer(QStringLiteral("{\"last_active\":\"") + timestamp(monitor.lastActivityDate()) +
                QStringLiteral("\",\"presence\":\"") +
                presence(monitor.lastActivityDate(), monitor.dndEnabled(), now) + QStringLiteral("\"}")));
}
