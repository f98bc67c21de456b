/*
 * With no send function, every message succeeds unsent and the link reads as down, even when a
 * connected function was given.
 */
#include "inbound/RelaySender.h"

RelaySender::RelaySender(SendFunction send, ConnectedFunction isConnected)
    : m_send(std::move(send)), m_isConnected(std::move(isConnected))
{
}

Result<void> RelaySender::send(const QJsonObject &message) const
{
    if (!m_send)
        return Result<void>::ok();
    return m_send(message);
}

bool RelaySender::isConnected() const
{
    if (!m_send)
        return false;
    return m_isConnected ? m_isConnected() : true;
}
