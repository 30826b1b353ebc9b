// A daemon of the test's own for the daemon's code (its command bodies above all): an Agent
// whose stop runs and whose identifier is set, and the context the code is handed. Its
// connections go where the test points `context.connect` (by default a Connection with the
// settings in force, as the daemon makes them). Each test makes its own, so nothing that one
// test leaves in the Agent reaches the next.
#pragma once

#include "daemon/agent.h"
#include "daemon/daemon_context.h"

namespace Support {

inline constexpr char kTestComputerIdentifier[] = "11111111-2222-3333-4444-555555555555";

class TestDaemon {
public:
    TestDaemon();
    // Requests the stop, so that whatever still waits on it ends.
    ~TestDaemon();
    TestDaemon(const TestDaemon&) = delete;
    TestDaemon& operator=(const TestDaemon&) = delete;

    Agent agent;
    DaemonContext context;
};

}  // namespace Support
