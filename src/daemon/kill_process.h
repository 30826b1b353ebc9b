// Ending processes that operators name (KILL_PROCESS, the log-offs, a monitored service's
// process): SIGTERM, a grace, SIGKILL, each through a process descriptor.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/stop_token.h"

// A process id that terminate_process signals: 2 or more and not the daemon's own (below 1,
// kill() reaches whole process groups or every process), nor the id of one of its threads.
bool may_terminate_process(int pid);
// SIGTERM to each process, a grace of 2 seconds (shorter once all have ended), SIGKILL to those
// still there, each through a process descriptor; ids it may not terminate are refused and
// logged. Where the kernel has no process descriptors a stop cuts the grace short. The number
// of ids accepted.
std::size_t terminate_processes(const std::vector<int>& pids, const Util::StopToken& stop);
// The same for one; false, with nothing signalled, for an id it may not terminate.
bool terminate_process(int pid, const Util::StopToken& stop);
