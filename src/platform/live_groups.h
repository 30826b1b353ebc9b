// The process groups the daemon has started and that are alive now (script runs, terminal
// shells, the time-bounded tools of actions and checks), and those of the children it had to
// leave (killed, but stuck in the kernel past their SIGKILL): one fixed table that their owners
// keep current, in two parts of their own, and one routine that ends them all. The routine
// makes async-signal-safe calls only, so a signal path may call it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace Util {

// Between SIGTERM and SIGKILL when a run is stopped, and when the daemon ends its groups.
inline constexpr std::chrono::milliseconds kStopGrace{2000};
// Groups alive at once; a run that would need one more does not start.
inline constexpr std::size_t kMaxLiveGroups = 128;
// Left children listed at once, apart from the live groups, so that children stuck in the kernel
// never keep a run from starting. A child left while all of these are taken keeps its live entry
// until it has ended: stuck children never number more than both bounds together.
inline constexpr std::size_t kMaxLeftChildren = 256;

namespace LiveGroups {

// An entry for a group about to start; -1 when every live entry is in use or the table is closed.
// A group `spared` carries a result: an EndAll that spares such groups leaves it to its owner,
// who ends it once the stop's grace is over, and such a group may still start after it (a
// collection asked for before the stop), until an EndAll that spares nothing.
int Reserve(bool spared = false) noexcept;
// The group's id once its leader runs; with `session`, the leader leads its session too, and
// the session's other groups (session_signals.h) are signalled with it wherever it is below. A
// group that EndAll reached while it was being started gets SIGKILL at once.
void Publish(int entry, pid_t group, bool session = false) noexcept;
// Moves a published group whose leader was killed and has not ended to an entry among the left
// children, freeing its live entry; the entry that lists it now (the same one when every left
// entry is in use).
int Leave(int entry) noexcept;
// Frees the entry, live or left; called before the leader is reaped, so that its id is never
// signalled once it may be reused. A group that EndAll signalled gets SIGKILL first: no member
// outlives it.
void Release(int entry) noexcept;

// Refuses every later Reserve (but a spared one, with `spareResults`), sends SIGKILL to the
// groups of the left children and SIGTERM to every live group, waits up to the grace for their
// owners to release the live ones, and sends SIGKILL to every group still listed. Each of the two
// rounds finds the other groups of all the sessions it signals in one scan of the process table
// (kSessionScanTimeLimit at most), however many are listed. With `spareResults`, the groups
// reserved as spared are neither signalled nor waited for. The number of live groups that got
// SIGTERM. Async-signal-safe.
std::size_t EndAll(std::chrono::milliseconds grace, bool spareResults = false) noexcept;

// Live entries in use (reserved or published), a left child that kept its own among them included.
std::size_t Count() noexcept;
// Entries among the left children in use.
std::size_t LeftCount() noexcept;
// Why Reserve gives no entry now, for the log line and the result of what it refused.
std::string RefusalReason();
// Accepts reservations again after EndAll (tests).
void Reopen() noexcept;

}  // namespace LiveGroups
}  // namespace Util
