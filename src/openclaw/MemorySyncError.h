#pragma once

// Failures of the relay memory calls.

#include "platform/Error.h"

class MemorySyncError
{
public:
    enum Kind { RelayError = 1, NoRelayAuth, NetworkError };

    // "Relay error (HTTP <status>)"; the status is -1 when the reply was not an HTTP reply.
    static Error relayError(int status);
    static Error noRelayAuth();
    static Error networkError();
};
