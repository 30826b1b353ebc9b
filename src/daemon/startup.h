// The whole run of the daemon: the start-up's stages in their fixed order, the main loop, and
// the orderly shutdown.
#pragma once

#include <vector>

#include "daemon/agent.h"

// The whole run of the daemon; the exit status: 0 after an orderly end, 1 when the start-up
// failed or the configuration could no longer be read.
int vexholm_main(int argc, char* argv[]);

// The daemon's stages in start order.
std::vector<Agent::Stage> daemon_stages(Agent& agent);

// Reads the configuration file and fills in a missing computer name (the host's, else the
// distribution's) or group name ("Default").
bool read_configuration();
