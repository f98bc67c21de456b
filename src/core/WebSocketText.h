#pragma once

// The text a WebSocket peer sends: text frames as they are, binary frames that hold valid UTF-8 as
// their text (others are dropped). Shared by the relay link and the gateway link.

#include <QString>

#include <functional>

class QObject;
class QWebSocket;

namespace WebSocketText {
// Calls `handle` for each message of `socket` while `context` lives.
void onText(QWebSocket *socket, QObject *context, const std::function<void(const QString &)> &handle);
} // namespace WebSocketText
