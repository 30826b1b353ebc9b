// Power management: the power actions (whether they are available: platform/power_probes.h).
#pragma once

#include <chrono>
#include <functional>

// How long a power command may run before its process group is killed (on the monotonic clock,
// so a suspend's sleep does not count).
inline constexpr std::chrono::minutes kPowerCommandTimeLimit{2};

// Runs the command of a power keyword ("SHUTDOWN", "RESTART", "HIBERNATE", "SUSPEND"; exact case)
// through the shell in a process group of its own, within kPowerCommandTimeLimit, and returns its
// exit status (-1 when it could not run). Any other keyword, or none, runs nothing and returns -1.
int execute_power_action(const char* keyword);
// The same with the runner of the command line in place of the process runner.
int execute_power_action(const char* keyword, const std::function<int(const char*)>& run);
