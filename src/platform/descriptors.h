// The process's descriptor limit, and the descriptors the file and folder views hold of it.
//
//  - The daemon raises its soft limit to the hard one at start. Children get the soft limit it
//    found.
//  - All views hold at most kSharedAllowance.descriptorQuarters quarters of the limit in force,
//    read at each look, so that it follows a limit changed while the daemon runs.
//  - Each call of a view takes kFileSystemAllowance.descriptorsPerCall of them before it starts (a
//    DescriptorShare). While none are left, it waits its turn. It never fails for want of a
//    descriptor, as if its file were something else.
//  - Each descriptor the call opens counts against what it took until it is closed: the names on
//    its path, the folder it lists, the file it reads. So does one whose close waits for its file
//    system to answer again, and the copy of the view's stop and the event its call ends on
//    (Util::RunWithin).
//  - What a call took goes back as soon as the call ends. A call given up on keeps only what it
//    still holds (Trim): stuck on a file system that does not answer, the one descriptor its call
//    uses; a close that waits, its own.
//  - Only up to ViewWaitEvents() calls waiting hold an event each. The others look again now and
//    then.
//  - The rest of the limit stays for the daemon's connections, database, children and terminals.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/file_system_allowance.h"
#include "platform/unique_fd.h"

namespace Util {

// Raises the soft descriptor limit to the hard one; false when it could not be read or set.
bool RaiseDescriptorLimit();
// In a forked child just before it execs (async-signal-safe): the soft limit the process had
// before it raised it, so that a program run from the daemon starts with the usual one.
void RestoreDescriptorLimitOnExec() noexcept;

// The most the views hold at once now: their quarters of the soft limit in force.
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

    // A view's own call, or a call that runs beside one and is waited for by it (a listing's
    // entries on other mounts). The views' own calls hold at most half of the views' descriptors.
    // So the calls they wait for always find the other half: none waits for a share that only its
    // waiter could give back.
    enum class Kind { View, Beside };

    // Waits its turn for kFileSystemAllowance.descriptorsPerCall of the views' descriptors, until the
    // deadline or until `stopEvent` (-1: none) is readable; none then. A view's own call names the
    // file system it is placed on (0: none). Among the views' own calls, one of a file system that
    // holds no share goes before those of file systems that hold some. So a healthy file system's
    // view waits for no share that slow ones hold.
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
    std::size_t taken_ = 0;  // of the views' descriptors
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
