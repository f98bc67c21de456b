/*
 * Keeps cancel handlers until cancel() runs them, and runs a handler added after the cancel
 * straight away.
 */
#include "inbound/CallCancellation.h"

#include <utility>

void CallCancellation::onCancel(std::function<void()> handler)
{
    if (m_cancelled) {
        handler();
        return;
    }
    m_handlers.push_back(std::move(handler));
}

void CallCancellation::cancel()
{
    if (m_cancelled)
        return;
    // The flag is set before the handlers run, so a handler that calls onCancel() has its new
    // handler run at once rather than queued.
    m_cancelled = true;
    // A handler may add another; each runs once.
    const auto handlers = std::exchange(m_handlers, {});
    for (const auto &handler : handlers)
        handler();
}
