// Work that may block in the kernel past any bound (a read from a file system that never answers)
// runs where it cannot hold up its caller: on a thread of its own, which the caller waits for
// within a bound and no longer. A call given up on keeps its thread until the work returns; that
// thread holds no lock, no command slot, no shutdown and nothing of its caller's (the descriptor
// its caller waited on goes with the caller), and it is counted: while kMaxBoundedCallThreads of
// them are alive, no further call starts. Work that enters mounts through their gates
// (mount_gates.h) strands at most kFileSystemAllowance.callsAtOnce threads per file system that
// does not answer, and past Util::kSharedAllowance.strandedCalls turns held one per file system not
// known to answer. A thread's stack is kBoundedCallStackSize, so that one stranded costs little.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/background_threads.h"
#include "platform/file_system_allowance.h"
#include "platform/mount_gates.h"

namespace Util {

// Calls of one caller that run at once (RunEachWithin): a listing's lookups on other mounts.
inline constexpr std::size_t kMaxCallsAtOnce = 4;
// The process list's lookups that run at once, each for the programs of one file system.
inline constexpr std::size_t kMaxLookupsAtOnce = 8;
// Threads of bounded calls alive at once, those given up on included: for each view that runs its
// read and the calls it runs beside it, the lookups of the process list's programs (one list is
// made at a time), and those stranded in file systems that do not answer (one for each turn).
inline constexpr std::size_t kMaxBoundedCallThreads =
    Util::kSharedAllowance.viewsRunning * (1 + kMaxCallsAtOnce) + kMaxLookupsAtOnce + kSharedAllowance.strandedCalls;
// The stack of each thread of a bounded call and of DetachedThreads. The deepest work run on one,
// libmagic typing a file, takes under 32 KiB of it (tens of thousands of files of /usr, and
// nested JSON, XML and C sources, measured); of a thread stranded in a call only the pages it
// touched stay resident. Sanitized builds take several times the stack (kSanitizedBuild).
inline constexpr std::size_t kBoundedCallStackSize = kSanitizedBuild ? 2u << 20 : 256u << 10;

enum class BoundedCall {
    // The work returned in time: what it wrote is the caller's to read.
    Done,
    // The bound passed first.
    TimedOut,
    // The stop event came first.
    Stopped,
    // A call of the work stalled its file system: it does not answer.
    Stalled,
    // Every thread is taken, or none could be made.
    NotStarted,
};

// Runs the work on a counted thread of its own (named `name`) and waits up to the bound for it
// to return, until `stopEvent` is readable (-1: no stop), or until a call the work makes within a
// file system's turn stalls. The work owns what it uses: past any outcome but Done it may still run.
BoundedCall RunWithin(std::function<void()> work, std::chrono::milliseconds bound, int stopEvent, const char* name);

// Runs each work as RunWithin does, up to `atOnce` (at most kMaxLookupsAtOnce) at a time in their
// order, all until the deadline; the outcome of each. A work that stalls is given up on at its
// stall and the next one starts; those not started by the deadline or the stop are TimedOut or
// Stopped, and NotStarted while every thread is taken.
std::vector<BoundedCall> RunEachWithin(std::vector<std::function<void()>> works, std::size_t atOnce,
                                       std::chrono::steady_clock::time_point deadline, int stopEvent, const char* name);

// Threads of bounded calls alive now.
std::size_t BoundedCallThreads() noexcept;

// Long-lived threads whose work may block in the kernel past any bound (a worker whose calls may
// reach a file system that never answers). Like a bounded call's, each thread owns all it uses
// and no shutdown waits for it; it is counted from its start until its body returned, and while
// `limit` are alive no further one starts. Keep one as a static: it is trivially destroyed, so a
// thread still blocked when the process exits may count down after the static destructors ran.
class DetachedThreads {
public:
    explicit constexpr DetachedThreads(std::size_t limit) noexcept : limit_(limit) { }

    // Starts the body on a detached thread named `name`; false (body dropped) while `limit` are
    // alive, or when no thread could be made.
    bool Start(std::function<void()> body, const char* name) noexcept;
    std::size_t Alive() const noexcept { return alive_.load(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> alive_{0};
};

}  // namespace Util
