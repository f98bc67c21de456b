#pragma once

// Asks the person whether an agent may use a sensitive tool. The real one is a window of the tray
// (PermissionPromptDialog); tests answer it themselves. Several questions may be open at once.

#include "inbound/AgentIdentity.h"
#include "inbound/CallCancellation.h"

#include <QString>

#include <functional>
#include <memory>

class PermissionPrompter
{
public:
    enum class Answer { Allow, AllowOnce, Deny, Dismissed };

    virtual ~PermissionPrompter() = default;

    // `answer` runs exactly once, on the main thread, never before ask() returns. When `withdrawn`
    // (may be null) is cancelled first, the question closes and is answered Dismissed.
    virtual void ask(const AgentIdentity &agent, const QString &tool, std::function<void(Answer)> answer,
                     std::shared_ptr<CallCancellation> withdrawn) = 0;
};
