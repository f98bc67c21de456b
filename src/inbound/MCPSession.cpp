#include "inbound/MCPSession.h"

#include <QUuid>

MCPSession MCPSession::create()
{
    // QUuid draws from the system's secure random source.
    MCPSession session;
    session.sessionId = QUuid::createUuid().toString(QUuid::Id128).toLower();
    session.createdAt = QDateTime::currentDateTimeUtc();
    session.lastSeenAt = session.createdAt;
    return session;
}
