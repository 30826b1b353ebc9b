// What the daemon's code is handed: the Agent, which owns every long-lived object of the run,
// how to reach the service and the identifier in force. The run makes one that connects for
// real (daemon_context); a test hands in its own. The context outlives everything built from it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/agent.h"

class Connection;

struct DaemonContext {
    Agent& agent;
    // A new connection with the settings in force; never null.
    std::function<std::unique_ptr<Connection>()> connect;
    // The device identifier in force when a request is built.
    std::function<std::string()> identifier;
};

// The run's context: a new Connection per exchange, and the identifier the registration keeps.
DaemonContext daemon_context(Agent& agent);
