#pragma once
// Durations and limits of the gateway link (real values by default; tests shorten them).

#include <algorithm>
#include <chrono>
#include <optional>

struct OpenClawLinkSettings
{
    std::chrono::milliseconds challengeTimeout{10000};
    std::chrono::milliseconds pingInterval{30000};
    // How long a chat request may go without news of its answer (an event of its run). Longer than the
    // gateway's own 120 s watchdog on a silent model, so that the events of its retry come in time;
    // runningBoundFor() follows a longer wait set in the gateway's config.
    std::chrono::milliseconds chatRequestTimeout{180000};
    // The bound for a gateway that waits `modelTimeoutSeconds` on a silent model (none: not known).
    static std::chrono::milliseconds runningBoundFor(std::optional<qint64> modelTimeoutSeconds)
    {
        constexpr std::chrono::milliseconds standard{180000};
        constexpr std::chrono::seconds margin{60};
        if (!modelTimeoutSeconds)
            return standard;
        return std::max<std::chrono::milliseconds>(standard,
                                                   std::chrono::seconds(*modelTimeoutSeconds) + margin);
    }
    // The longest a message is held while its session stays busy.
    std::chrono::milliseconds queuedMessageCeiling{300000};
    // How long after a run's end on its session a message is held: the gateway counts the run as
    // under way until its reply is stored, and queues what comes meanwhile.
    std::chrono::milliseconds sessionSettleDelay{500};
    // How long after a run's end the gateway is asked to say that the run is wholly done (its reply
    // stored, its session free) before a held message goes.
    std::chrono::milliseconds runDoneWait{5000};
    // After the gateway queued a message of the link's, how long its session may stay without a run
    // before the run that takes that message counts as not coming (the gateway may announce a run
    // seconds after it began it, or may have begun it before the message's empty final).
    std::chrono::milliseconds queuedRunStartWait{10000};
    std::chrono::milliseconds initialReconnectDelay{1000};
    std::chrono::milliseconds maxReconnectDelay{30000};
    int maxReconnectAttempts = 20;
    std::chrono::milliseconds approvalReconnectDelay{1000};
    // Bounds of the wait that a gateway announces before its planned restart.
    std::chrono::milliseconds minRestartDelay{1000};
    std::chrono::milliseconds maxRestartDelay{60000};
    // How much longer than announced a chat waits for a restarting gateway.
    std::chrono::milliseconds restartGrace{5000};
    // How long a chat waits for the attempt that resumeAttempts() starts.
    std::chrono::milliseconds wakeWait{5000};
};
