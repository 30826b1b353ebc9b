// Power management: the power actions (whether they are available: platform/power_probes.h).
#pragma once

#include <chrono>
#include <functional>

#include "platform/stop_token.h"

// How long a power command may run before its process group is killed (on the monotonic clock,
// so a suspend's sleep does not count).
inline constexpr std::chrono::minutes kPowerCommandTimeLimit{2};

// Runs the command line through the shell in a process group of its own, within
// kPowerCommandTimeLimit; once the stop is requested (also before the start) the group is ended as
// a stopped script's is: SIGTERM, SIGKILL after the grace. Its exit status; -1 when it could not run.
int run_power_command(const char* commandLine, const Util::StopToken& stop);

// Runs the command of a power keyword ("SHUTDOWN", "RESTART", "HIBERNATE", "SUSPEND"; exact case)
// with run_power_command and returns its exit status. Any other keyword, or none, runs nothing
// and returns -1.
int execute_power_action(const char* keyword, const Util::StopToken& stop);
// The same with the runner of the command line in place of run_power_command.
int execute_power_action(const char* keyword, const std::function<int(const char*)>& run);
