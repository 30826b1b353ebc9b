// The process's descriptor limit, and the part of it the file and folder views hold.
//
// The daemon raises its soft limit to the hard one at start; children get the soft limit it
// found. The views hold at most their part of the limit in force (read at each look, so it follows
// a limit changed while the daemon runs): each call of a view takes kDescriptorsPerCall of it
// before it starts, waiting its turn while the part is used up (never failing for want of a
// descriptor as if its file were something else), and each descriptor it opens (the names on its
// path, the folder it lists, the file it reads) counts against that share until it is closed,
// also one whose close waits for its file system to answer again; so do the copy of the view's stop
// and the event its call ends on (Util::RunWithin). A share goes back as soon as the call that held
// it ends, and a call given up on keeps only what it still holds (Trim): a call stuck on a file
// system that does not answer keeps the one descriptor its call uses, and a close that waits keeps
// its own. Calls waiting for a share hold an event each only up to ViewWaitEvents(); the others
// look again now and then. The rest of the limit stays for the daemon's connections, database,
// children and terminals.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/unique_fd.h"

namespace Util {

// The views hold at most this many quarters of the descriptor limit in force.
inline constexpr std::size_t kViewDescriptorQuarters = 3;
// What one call of a view takes of the views' part before it starts: the most it holds at once (the
// folder it lists, the file it reads, the handles of two names of a path it walks, the copy of its
// stop and the event its call ends on). A listing's calls beside it (entries on other mounts) each
// take a share of their own; their events, past its share, count against it as they are made.
inline constexpr std::size_t kDescriptorsPerCall = 6;
// Calls waiting for a share that are woken by an event of their own, at most: a sixteenth of the
// limit in force, and no more than this; the others look again every 50 ms. Those events count
// against the rest of the limit.
inline constexpr std::size_t kMaxViewWaitEvents = 16;

// Raises the soft descriptor limit to the hard one; false when it could not be read or set.
bool RaiseDescriptorLimit();
// In a forked child just before it execs (async-signal-safe): the soft limit the process had
// before it raised it, so that a program run from the daemon starts with the usual one.
void RestoreDescriptorLimitOnExec() noexcept;

// The most the views hold at once now: their part of the soft limit in force.
std::size_t ViewDescriptorLimit();
// The calls waiting for a share woken by an event of their own now, at most.
std::size_t ViewWaitEvents();
// What they hold now, and the calls waiting for a share.
std::size_t ViewDescriptorsHeld();
std::size_t ViewDescriptorWaiters();

// One call's share of the views' descriptors.
class DescriptorShare {
public:
    using Clock = std::chrono::steady_clock;

    // A view's own call, or a call that runs beside one and is waited for by it (a listing's entries
    // on other mounts). The views' own calls hold at most half of the views' part, so that the calls
    // they wait for always find the other half: none waits for a share that only its waiter could
    // give back.
    enum class Kind { View, Beside };

    // Waits its turn for kDescriptorsPerCall of the views' part until the deadline, or until
    // `stopEvent` (-1: none) is readable; none then. A view's own call names the file system it is
    // placed on (0: none): among the views' own calls, one of a file system that holds no share
    // goes before those of file systems that hold some, so that a healthy file system's view waits
    // for no share that slow ones hold.
    static std::shared_ptr<DescriptorShare> Take(Clock::time_point deadline, int stopEvent, Kind kind = Kind::View,
                                                 std::uint64_t fileSystem = 0);
    ~DescriptorShare();
    DescriptorShare(const DescriptorShare&) = delete;
    DescriptorShare& operator=(const DescriptorShare&) = delete;

    // One more held: past what the share took, taken at once.
    void Opened();
    // One less held: given back at once once the share was trimmed.
    void Closed();
    // Keeps only what is held now: its call was given up on, and each descriptor it still holds
    // counts until it is closed.
    void Trim();
    std::size_t Held() const;

    // The share that descriptors opened on the calling thread count against (CountedFd), for as
    // long as it lives; null: none.
    class Use {
    public:
        explicit Use(std::shared_ptr<DescriptorShare> share);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        std::shared_ptr<DescriptorShare> previous_;
    };
    static std::shared_ptr<DescriptorShare> OfThisThread();

private:
    DescriptorShare() = default;

    mutable std::mutex mutex_;
    std::size_t taken_ = 0;  // of the views' part
    std::size_t ownTaken_ = 0;  // of the half the views' own calls may hold
    std::uint64_t fileSystem_ = 0;
    std::size_t held_ = 0;
    bool trimmed_ = false;
};

// A descriptor counted against the share of the thread that took it (none: not counted) until it
// is closed.
class CountedFd {
public:
    CountedFd() = default;
    explicit CountedFd(int fd) { Reset(fd); }
    ~CountedFd() { Reset(); }
    CountedFd(CountedFd&& other) noexcept = default;
    CountedFd& operator=(CountedFd&& other) noexcept;
    CountedFd(const CountedFd&) = delete;
    CountedFd& operator=(const CountedFd&) = delete;

    int Get() const noexcept { return fd_.Get(); }
    // Closes what is held and takes the descriptor, counted against this thread's share.
    void Reset(int fd = -1);
    // Hands the descriptor to what closes it (a folder stream); it counts until this is reset.
    int HandOver() noexcept { return fd_.Release(); }

private:
    UniqueFd fd_;
    std::shared_ptr<DescriptorShare> share_;  // set while one is counted
};

}  // namespace Util
