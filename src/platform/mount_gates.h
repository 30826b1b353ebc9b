// Calls into file systems that may never answer (a dead server, a stuck FUSE daemon, a failing
// disk) pass one gate per mount. A mount is entered by one call at a time; a call that has held
// its turn for kMountStallLimit without returning marks the mount as one that does not answer, and
// until that call returns every later call for the mount is refused at once: nothing more waits
// on it or is started on it. So a dead mount strands one thread whatever is asked of it, and no
// call for another mount waits behind it. A child left stuck in a read of a mount (a killed type
// probe) marks it alike until the child has ended. The drive list's size queries and the file
// views share the gates.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Util {

class ProcessGroup;

// A call into a mount that has not returned by then: the mount does not answer.
inline constexpr std::chrono::milliseconds kMountStallLimit{2000};
// Mounts that do not answer, each holding the one thread it strands, that the agent copes with.
// Past it a call for a further mount is refused as for a dead one, so that the threads stranded
// stay within this bound and the threads that call (the views' and the drive list's).
inline constexpr std::size_t kMaxStalledMounts = 64;

enum class MountAccess {
    Entered,
    // The mount does not answer (or kMaxStalledMounts others do not): refused at once.
    Stalled,
    // Another call held the mount until the deadline.
    TimedOut,
};

// The right to make calls into one mount's file system, from Take until destroyed. A call holds
// it for as long as it may block: a system call, or the whole run of a child.
class MountTurn {
public:
    enum class Kind {
        // System calls of a thread: the turn's holder stalls the mount after kMountStallLimit.
        Call,
        // A child that reads the mount's files within a bound of its own (the type probe): one at
        // a time per mount, apart from the calls; a child left stuck marks it (MarkStalledWhile).
        Child,
    };

    // Waits for the mount's turn until the deadline; Stalled at once while the mount does not
    // answer.
    static MountTurn Take(const std::string& mount, std::chrono::steady_clock::time_point deadline,
                          Kind kind = Kind::Call);
    ~MountTurn();
    MountTurn(MountTurn&& other) noexcept;
    MountTurn(const MountTurn&) = delete;
    MountTurn& operator=(const MountTurn&) = delete;
    MountTurn& operator=(MountTurn&&) = delete;

    MountAccess Access() const { return access_; }
    explicit operator bool() const { return access_ == MountAccess::Entered; }

private:
    MountTurn(std::string mount, Kind kind, MountAccess access);

    std::string mount_;
    Kind kind_;
    MountAccess access_;
};

// The mount does not answer until the group has ended (a child stuck in a read of it, left by the
// process runner).
void MarkStalledWhile(const std::string& mount, std::shared_ptr<ProcessGroup> group);
// Whether the mount does not answer now.
bool MountStalled(const std::string& mount);
// Mounts that do not answer now.
std::size_t StalledMounts();

// Shows the caller of a thread since when that thread holds a call's turn, so that the caller can
// give up on it once the mount stalls (Util::RunWithin).
class TurnWatch {
public:
    // The turn the calling thread holds, if any, and how long it has held it.
    std::optional<std::chrono::steady_clock::duration> HeldFor() const;
    // Turns the calling thread takes from now on show here; null: none.
    static void WatchThisThread(std::shared_ptr<TurnWatch> watch);

private:
    friend class MountTurn;
    std::atomic<std::int64_t> since_{0};  // steady clock in nanoseconds; 0: none held
};

// The mount points of this process's mount table.
class MountTable {
public:
    // /proc/self/mountinfo; a table that cannot be read holds "/" alone.
    static MountTable Read();
    explicit MountTable(std::vector<std::string> points);

    // The mount that holds an absolute path without symbolic links, "." or "..": its longest mount
    // point.
    const std::string& MountOf(const std::string& path) const;
    bool IsMountPoint(const std::string& path) const;

private:
    std::vector<std::string> points_;
};

// An absolute path with its symbolic links, "." and ".." resolved, and what it names.
struct ResolvedPath {
    std::string path;
    std::string mount;
    struct stat status { };
};

// Resolves the path one name at a time, each lookup within its mount's turn, so that a link to a
// mount that does not answer is refused as that mount, not taken for the mount that holds the
// link. A relative path counts from `base`, itself a path without links. None when a name does not
// exist or cannot be looked up (`access` then says Entered), or when a mount was refused or busy
// until the deadline.
std::optional<ResolvedPath> ResolvePath(const MountTable& table, const std::string& path,
                                        std::chrono::steady_clock::time_point deadline, MountAccess& access,
                                        const std::string& base = "/");

}  // namespace Util
