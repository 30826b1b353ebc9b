// The process groups the daemon has started and that are alive now (script runs, terminal
// shells, the time-bounded tools of actions and checks): one fixed table that their owners keep
// current, and one routine that ends them all. The routine makes async-signal-safe calls only,
// so a signal path may call it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace Util {

// Between SIGTERM and SIGKILL when a run is stopped, and when the daemon ends its groups.
inline constexpr std::chrono::milliseconds kStopGrace{2000};
// Groups alive at once; a run that would need one more does not start.
inline constexpr std::size_t kMaxLiveGroups = 128;

namespace LiveGroups {

// An entry for a group about to start; -1 when every entry is in use or the table is closed.
int Reserve() noexcept;
// The group's id once its leader runs; with `session`, the leader leads its session too, and
// the session's other groups (session_signals.h) are signalled with it wherever it is below. A
// group that EndAll reached while it was being started gets SIGKILL at once.
void Publish(int entry, pid_t group, bool session = false) noexcept;
// Frees the entry; called before the leader is reaped, so that its id is never signalled once it
// may be reused. A group that EndAll signalled gets SIGKILL first: no member outlives it.
void Release(int entry) noexcept;

// Refuses every later Reserve, sends SIGTERM to every live group, waits up to the grace for
// their owners to release them, and sends SIGKILL to those still listed. The number of groups
// that were signalled. Async-signal-safe.
std::size_t EndAll(std::chrono::milliseconds grace) noexcept;

// Entries in use (reserved or published).
std::size_t Count() noexcept;
// Accepts reservations again after EndAll (tests).
void Reopen() noexcept;

}  // namespace LiveGroups
}  // namespace Util
