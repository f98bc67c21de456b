#pragma once

// Tells a running call that nobody waits for its answer any more (its client closed the
// connection, or the app is closing), so that what it holds open for that answer, such as a
// question to the person, can close. Main thread only.

#include <functional>
#include <vector>

class CallCancellation
{
public:
    bool isCancelled() const { return m_cancelled; }
    // `handler` runs once, at the cancel; at once when the call is already cancelled.
    void onCancel(std::function<void()> handler);
    void cancel();

private:
    bool m_cancelled = false;
    std::vector<std::function<void()>> m_handlers;
};
