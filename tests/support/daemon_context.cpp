#include "support/daemon_context.h"

namespace Support {

TestDaemon::TestDaemon() : context(daemon_context(agent))
{
    agent.stop.Start();
    agent.registration.identifier.set(kTestComputerIdentifier);
}

TestDaemon::~TestDaemon()
{
    agent.stop.Request();
}

}  // namespace Support
