// The other process groups of a session. A shell with job control (`set -m`) starts each job in
// a group of its own inside its session, where a signal to the shell's group does not reach it.
// Such processes are found by a scan of /proc (the session is field 6 of /proc/<pid>/stat)
// within a time bound, and each is signalled through a process descriptor opened and then
// checked to be in the session still, so that an id another process took over is never
// signalled. Async-signal-safe: the signal paths of the live groups use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace Util {

// One call's scans of the process table; what they have not reached by then is left.
inline constexpr std::chrono::milliseconds kSessionScanTimeLimit{1000};

// Sends the signal to every process of the leader's session outside the leader's own group
// (which kill(-leader) reaches), never to the caller. The leader must not be reaped yet: until
// then its id names this session alone. SIGKILL scans again, within the time limit, until no
// such process is alive, so that one forked during a scan is not left. The number of processes
// the first scan signalled.
std::size_t SignalSessionGroups(pid_t leader, int signal) noexcept;

}  // namespace Util
