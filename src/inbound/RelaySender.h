#pragma once

// How the inbound tools reach the relay service: send one JSON message, and tell whether the link is
// up. Start-up binds it to the bridge manager's relay link (looked up at every call); tests bind it to
// a recorder.

#include "platform/Error.h"

#include <QJsonObject>

#include <functional>

class RelaySender
{
public:
    using SendFunction = std::function<Result<void>(const QJsonObject &)>;
    using ConnectedFunction = std::function<bool()>;

    RelaySender() = default; // drops every message and reports the link as down
    explicit RelaySender(SendFunction send, ConnectedFunction isConnected = {});

    // A failure means the message was not handed to the link.
    Result<void> send(const QJsonObject &message) const;
    // Without a connected function the link counts as up, so a plain recorder needs nothing more.
    bool isConnected() const;

private:
    SendFunction m_send;
    ConnectedFunction m_isConnected;
};
