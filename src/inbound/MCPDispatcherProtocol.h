#pragma once

// What the inbound endpoint hands every POSTed JSON-RPC message to.

#include "inbound/CallCancellation.h"
#include "inbound/MCPSession.h"
#include "platform/Error.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>

class MCPDispatcherProtocol
{
public:
    // The reply bytes, none when no reply is due (HTTP 202), or a failure when a reply could not be
    // serialised (the endpoint then closes the connection without a reply). Runs exactly once, on
    // the main thread, possibly before handle() returns.
    using Completion = std::function<void(Result<std::optional<QByteArray>>)>;

    virtual ~MCPDispatcherProtocol() = default;

    // `session` is the request's own copy; the dispatcher may change it (the agent set by
    // "initialize"), and the endpoint stores it back afterwards. `cancellation` (may be null) is
    // cancelled when nobody waits for the reply any more; `done` still runs exactly once.
    virtual void handle(const QByteArray &body, std::shared_ptr<MCPSession> session, Completion done,
                        std::shared_ptr<CallCancellation> cancellation = nullptr) = 0;
};
