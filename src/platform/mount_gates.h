// Calls into file systems that may never answer (a dead server, a stuck FUSE daemon, a failing
// disk) pass one gate per mount, the mount known by the identity the kernel gives it (the mount ID
// of /proc/self/mountinfo and of a descriptor's fdinfo), never by its path: a mount that replaces a
// dead one at the same path has a gate of its own and is served at once.
//
// A mount is entered by one thread at a time. The thread holds its turn across its calls and gives
// it back once it is done, or when others wait and it has held it for kTurnSlice; a call that has
// not returned within kMountStallLimit marks the mount as one that does not answer, and until that
// call returns every later call for the mount is refused at once: nothing more waits on it or is
// started on it. So a dead mount strands one thread whatever is asked of it, no call for another
// mount waits behind it, and a call stuck on one mount never marks another. The drive list's size
// queries and the file views share the gates.
//
// Up to kMaxStalledMounts mounts may stall so; past that only the mounts that answered lately (the
// last kMaxAnsweringMounts to answer) are still asked, and past kMaxStrandedCalls none is.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace Util {

// The kernel's identity of a mount: the first field of /proc/self/mountinfo.
using MountId = std::uint64_t;

// What the gates know a mount by: its identity, and its mount point for the log lines.
struct Mount {
    MountId id = 0;
    std::string point;
};

// A call into a mount that has not returned by then: the mount does not answer.
inline constexpr std::chrono::milliseconds kMountStallLimit{2000};
// Mounts that do not answer, each holding the one thread it strands, up to which any mount is asked.
inline constexpr std::size_t kMaxStalledMounts = 128;
// The mounts that answered most recently, which are still asked past kMaxStalledMounts.
inline constexpr std::size_t kMaxAnsweringMounts = 128;
// Past so many mounts that do not answer no mount is asked: the threads stranded stay within it.
inline constexpr std::size_t kMaxStrandedCalls = kMaxStalledMounts + kMaxAnsweringMounts;
// How long a thread keeps a mount's turn across its calls while others wait for it.
inline constexpr std::chrono::milliseconds kTurnSlice{2};

enum class MountAccess {
    Entered,
    // The mount does not answer (or too many others do not): refused at once.
    Stalled,
    // Another thread held the mount until the deadline.
    TimedOut,
};

struct MountState;

// The right to make calls into one mount's file system, from Take until destroyed.
class MountTurn {
public:
    // Waits for the mount's turn until the deadline; Stalled at once while the mount does not
    // answer.
    static MountTurn Take(const Mount& mount, std::chrono::steady_clock::time_point deadline);
    ~MountTurn();
    MountTurn(MountTurn&& other) noexcept;
    MountTurn(const MountTurn&) = delete;
    MountTurn& operator=(const MountTurn&) = delete;
    MountTurn& operator=(MountTurn&&) = delete;

    MountAccess Access() const { return access_; }
    explicit operator bool() const { return access_ == MountAccess::Entered; }
    MountId Id() const { return id_; }

    // Around each system call made within the turn: the call's time is what stalls the mount.
    void BeginCall() const;
    void EndCall() const;
    // Whether others wait for the mount and the turn has been held for kTurnSlice.
    bool ShouldYield() const;

private:
    MountTurn(MountId id, MountState* state, MountAccess access);

    MountId id_;
    MountState* state_;  // the gate's, kept while the turn is held
    MountAccess access_;
    std::chrono::steady_clock::time_point since_;
};

// One thread's calls into mounts, each made within its mount's turn. The turn of the mount last
// called is kept for the next call, given back when another mount is called, at Yield when others
// wait for it, and at the end.
class MountCalls {
public:
    explicit MountCalls(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) { }
    MountCalls(const MountCalls&) = delete;
    MountCalls& operator=(const MountCalls&) = delete;

    // Makes the call within the mount's turn; false, with Refusal() saying why, when the mount does
    // not answer or another thread held it until the deadline.
    template <typename Call> bool Make(const Mount& mount, Call&& call)
    {
        if (!Enter(mount))
            return false;
        held_->BeginCall();
        call();
        held_->EndCall();
        return true;
    }
    // Gives the turn back when others wait for it (before work that makes no call).
    void Yield();
    void Release() { held_.reset(); }
    // Why the last refused call was refused; Entered while none was.
    MountAccess Refusal() const { return refusal_; }
    std::chrono::steady_clock::time_point Deadline() const { return deadline_; }

private:
    bool Enter(const Mount& mount);

    std::chrono::steady_clock::time_point deadline_;
    std::optional<MountTurn> held_;
    MountAccess refusal_ = MountAccess::Entered;
};

// Whether the mount does not answer now.
bool MountStalled(MountId mount);
// Mounts that do not answer now.
std::size_t StalledMounts();

// Shows the caller of a thread since when that thread's call in a turn runs, so that the caller
// can give up on it once the mount stalls (Util::RunWithin).
class TurnWatch {
public:
    // The call the thread runs within a turn, if any, and how long it has run.
    std::optional<std::chrono::steady_clock::duration> HeldFor() const;
    // The mount of the call the thread runs, or ran last.
    MountId Mount() const { return mount_.load(); }
    // Turns the calling thread takes from now on show here; null: none.
    static void WatchThisThread(std::shared_ptr<TurnWatch> watch);

private:
    friend class MountTurn;
    std::atomic<std::int64_t> since_{0};  // steady clock in nanoseconds; 0: none running
    std::atomic<MountId> mount_{0};
};

// The mounts of this process's mount table, in its order.
class MountTable {
public:
    struct Entry {
        MountId id = 0;
        std::string point;
        std::string type;
    };

    // /proc/self/mountinfo; a table that cannot be read holds nothing.
    static MountTable Read();
    explicit MountTable(std::vector<Entry> entries);

    // The mount on top at the mount point (the last one listed there); none where nothing is mounted.
    std::optional<Mount> MountAt(const std::string& point) const;
    // The mount that holds an absolute path without symbolic links, "." or "..": the one on top at
    // its longest mount point; id 0 when the table holds no mount there.
    Mount MountOf(const std::string& path) const;
    bool IsMountPoint(const std::string& path) const;
    // The names in the folder (such a path) where a mount is mounted.
    std::set<std::string> MountPointsIn(const std::string& folder) const;
    // The mount known by its identity, its point empty when the table does not hold it.
    Mount Find(MountId id) const;
    // Whether the mount is a proc file system, whose links the kernel follows by itself.
    bool IsProc(MountId id) const;
    const std::vector<Entry>& Entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// The mount that holds what the descriptor names, read from /proc/self/fdinfo (no file system is
// asked); none when it cannot be read.
std::optional<MountId> MountIdOf(int fd);

// What a path names, found one name at a time as the kernel finds it.
struct ResolvedPath {
    // An O_PATH descriptor of it.
    UniqueFd handle;
    Mount mount;
    struct stat status { };
    // The path without links, ".", ".." as this process's mount table names it; none when a link
    // of /proc led where the table cannot name (another mount namespace, a removed file).
    std::optional<std::string> path;
};

// Resolves the path one name at a time, each call made within the turn of the mount it asks, so
// that a link or a mount point leading into a mount that does not answer is refused as that mount,
// not taken for the mount that holds the link. The links of /proc (a process's root, cwd, exe and
// descriptors) are followed by the kernel, which leads them where their text cannot; any other
// link by its text. A relative path counts from `base`, else from the working folder. None when a
// name does not exist or cannot be looked up (calls.Refusal() then says Entered), or when a mount
// was refused or busy until the deadline. With `stayOn`, no call is made into another mount: where
// one would be, none comes back and `leftFor` names that mount.
std::optional<ResolvedPath> ResolvePath(MountCalls& calls, const MountTable& table, const std::string& path,
                                        const ResolvedPath* base = nullptr, const Mount* stayOn = nullptr,
                                        std::optional<Mount>* leftFor = nullptr);

}  // namespace Util
