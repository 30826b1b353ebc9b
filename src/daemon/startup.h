// The whole run of the daemon: the start-up's stages in their fixed order, the main loop, and
// the orderly shutdown.
#pragma once

#include "daemon/agent.h"

// The whole run of the daemon with its one owner; the exit status: 0 after an orderly end, 1
// when the start-up failed or the configuration could no longer be read.
int vexholm_main(Agent& agent, int argc, char* argv[]);

// Reads the configuration file and fills in a missing computer name (the host's, else the
// distribution's) or group name ("Default").
bool read_configuration(Agent& agent);
