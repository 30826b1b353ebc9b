// The other process groups of a session. A shell with job control (`set -m`) starts each job in
// a group of its own inside its session, where a signal to the shell's group does not reach it.
// Such processes are found by a scan of /proc (the session is field 6 of /proc/<pid>/stat), one
// pass for all the sessions of a call, within a time bound, and each is signalled through a
// process descriptor opened and then checked to be in the session still, so that an id another
// process took over is never signalled. Async-signal-safe: the signal paths of the live groups
// use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace Util {

// One call's scans of the process table; what they have not reached by then is left.
inline constexpr std::chrono::milliseconds kSessionScanTimeLimit{1000};
// Processes one call remembers having killed, so that a killed one that does not end (stuck in
// the kernel) is no reason to scan again; past them each kill counts as a new one.
inline constexpr std::size_t kRememberedKills = 1024;

// A session to signal: every process of the leader's session outside the leader's own group.
struct SessionSignal {
    pid_t leader = 0;
    int signal = 0;
};

// What one call did.
struct SessionScan {
    // Processes the first pass signalled.
    std::size_t signalled = 0;
    // Passes over the process table.
    std::size_t passes = 0;
};

// Signals the sessions given, however many, in one pass over the process table, never the
// caller. Each leader must not be reaped yet: until then its id names its session alone. Where a
// pass killed (SIGKILL) a process that no pass of the call had killed before, another pass
// follows, within the time limit, so that one forked during a pass is not left; a killed process
// that has not ended (stuck in the kernel) does not make another pass.
SessionScan SignalSessions(const SessionSignal* sessions, std::size_t count) noexcept;

// The same for one session (the leader's group is signalled by kill(-leader)); the number of
// processes the first pass signalled.
std::size_t SignalSessionGroups(pid_t leader, int signal) noexcept;

}  // namespace Util
