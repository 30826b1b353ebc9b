// Power management: whether this computer can suspend or hibernate, and the power actions.
#pragma once

#include <functional>

// True when the shell finds /usr/sbin/pm-suspend (`which` exits with 0).
bool is_suspend_available();
// True when the shell finds /usr/sbin/pm-hibernate.
bool is_hibernate_available();

// Runs the command of a power keyword ("SHUTDOWN", "RESTART", "HIBERNATE", "SUSPEND"; exact case)
// through the shell, waits for it and returns system()'s status. Any other keyword, or none,
// runs nothing and returns -1.
int execute_power_action(const char* keyword);
// The same with the runner of the command line in place of system().
int execute_power_action(const char* keyword, const std::function<int(const char*)>& run);
