#include "daemon/daemon_context.h"

#include "service/connection.h"

DaemonContext daemon_context(Agent& agent)
{
    return DaemonContext{
        agent,
        [] { return std::make_unique<Connection>(); },
        [&agent] { return agent.registration.identifier.get(); },
    };
}
