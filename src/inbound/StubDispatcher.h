#pragma once

// The endpoint's dispatcher until the real one is installed: every message gets -32601
// "Method not found: <method>" ("<unknown>" when the body names none), notifications included.

#include "inbound/MCPDispatcherProtocol.h"

class StubDispatcher : public MCPDispatcherProtocol
{
public:
    void handle(const QByteArray &body, std::shared_ptr<MCPSession> session, Completion done,
                std::shared_ptr<CallCancellation> cancellation = nullptr) override;
};
