// Work that may block in the kernel past any bound (a read from a file system that never
// answers) runs where it cannot hold up its caller: on a thread of its own, which the caller
// waits for within a bound and no longer. A call given up on keeps its thread until the work
// returns; that thread holds no lock, no command slot and no shutdown, and it is counted: while
// kMaxBoundedCallThreads of them are alive, no further call starts. Work that enters mounts
// through their gates (mount_gates.h) strands at most one thread per mount that does not answer,
// and at most Util::kMaxStrandedCalls in all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/background_threads.h"
#include "platform/mount_gates.h"

namespace Util {

// Calls of one caller that run at once (RunEachWithin): a listing's lookups on other mounts.
inline constexpr std::size_t kMaxCallsAtOnce = 4;
// Threads of bounded calls alive at once, those given up on included: for each view that runs its
// read and the calls it runs beside it, one for the lookups of the process list's programs (one
// list is made at a time), and one for each mount that does not answer.
inline constexpr std::size_t kMaxBoundedCallThreads =
    BackgroundThreads::kMaxRunningViews * (1 + kMaxCallsAtOnce) + 1 + kMaxStrandedCalls;

enum class BoundedCall {
    // The work returned in time: what it wrote is the caller's to read.
    Done,
    // The bound passed first.
    TimedOut,
    // The stop event came first.
    Stopped,
    // The work has held a mount's turn for kMountStallLimit: that mount does not answer.
    Stalled,
    // Every thread is taken, or none could be made.
    NotStarted,
};

// Runs the work on a counted thread of its own (named `name`) and waits up to the bound for it
// to return, until `stopEvent` is readable (-1: no stop), or until the mount whose turn the work
// holds stalls. The work owns what it uses: past any outcome but Done it may still run.
BoundedCall RunWithin(std::function<void()> work, std::chrono::milliseconds bound, int stopEvent, const char* name);

// Runs each work as RunWithin does, up to `atOnce` (at most kMaxCallsAtOnce) at a time in their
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
