// Power management: the power actions (whether they are available: platform/power_probes.h).
#pragma once

#include <functional>

// Runs the command of a power keyword ("SHUTDOWN", "RESTART", "HIBERNATE", "SUSPEND"; exact case)
// through the shell, waits for it and returns system()'s status. Any other keyword, or none,
// runs nothing and returns -1.
int execute_power_action(const char* keyword);
// The same with the runner of the command line in place of system().
int execute_power_action(const char* keyword, const std::function<int(const char*)>& run);
