// Gates for calls into file systems that may never answer: a dead server, a stuck FUSE daemon, a
// failing disk. The drive list's size queries, the process list's lookups and the file views share
// the gates.
//
// Words used here:
//  - A gate: what every call into one file system passes. There is one per file system.
//  - A turn: the right to have one call running in that file system. A thread keeps its turn across
//    its calls.
//  - Stalled: a file system that does not answer, as its gate judges it (see "Stalls" below).
//  - A stranded call: a thread held in a call into a file system that does not answer.
//
// Which gate a mount's calls pass:
//  - A file system is known by the device that /proc/self/mountinfo names for each mount. No file
//    system is asked for it, and a path never names it.
//  - So every bind mount of one share passes the same gate.
//  - A share mounted anew is a new file system: it has a gate of its own and is served at once.
//  - A mount whose device is not known (one of another mount namespace) has a gate of its own.
//
// Turns:
//  - A file system has kFileSystemAllowance.callsAtOnce turns: at most that many threads call into
//    it at once.
//  - A thread gives its turn back once it is done. It also gives it back when others wait and it
//    has held it for kTurnSlice.
//  - A free turn goes first to the thread whose calls began earliest, of all that hold or wait for
//    the file system's turns.
//  - Else it goes to the waiter that has spent the least time in calls so far. Among equals, the
//    one that came first gets it.
//  - So a small view is not held for the length of a big one. And however many small ones come, the
//    eldest gets every turn it asks for until it is done, then the next eldest: none starves.
//
// Stalls:
//  - Only a call counts, and only silence. A turn held long between calls, or a wait for a turn,
//    never stalls a file system.
//  - A file system stalls once none of its calls has returned for kMountStallLimit for each of its
//    calls running. The time counts from its last answer, or from the start of its oldest call
//    running.
//  - So a call running alone has the limit. A call beside others has theirs too: it may wait behind
//    their requests at a device that answers one at a time, which is no sign of death.
//  - A call whose thread runs, or waits only for a processor, is no silence: the file system has
//    answered it, or its thread is running the call's own work. So a machine too busy to run the
//    daemon's threads on time never makes a file system that answers look dead.
//  - That holds between looks too. One call may be several requests to the device, its thread
//    waiting for a processor between them, and waiting for the next answer when the gate looks.
//    So the gate looks at the thread of a call that has run kCallLookEvery, and again each
//    kCallLookEvery and at the stall: the time it ran or waited for a processor since the last
//    look (its schedstat) is taken off the silence. A thread stuck in a dead file system neither
//    runs nor waits for a processor, so its file system stalls as soon as ever.
//  - The looker may wait for a processor too, and look first past the stall. So on a file system
//    one of whose calls took kCallLookEvery or longer within the last 10 s, each call's thread
//    notes its schedstat as the call begins, and a first look, however late, counts from there.
//    Elsewhere a call notes nothing: the healthy path reads nothing more.
//  - Until one of its calls returns, every later call into a stalled file system is refused at
//    once, its waiters too. Nothing more waits on it or is started on it.
//  - So a dead file system strands at most kFileSystemAllowance.callsAtOnce threads, whatever is
//    asked of it and through whichever of its mounts. No call for another file system waits behind
//    it, and a call stuck on it never stalls another.
//  - Each call is to be small enough that a slow device answers it well within the stall limit.
//
// Closing descriptors:
//  - A descriptor is closed within a turn too (MountCalls::Close).
//  - A descriptor whose file system does not answer is kept open until it answers again. The thread
//    that gives back the turn of its last stalled call then closes it. The thread that gave the
//    descriptor up never does.
//  - A view's descriptor kept open so still counts against the views' part of the descriptor limit
//    (platform/descriptors.h). That part bounds how many are kept.
//
// Stranded calls:
//  - Each file system pays for its own stranded calls out of its turns. None is refused for
//    another's.
//  - Past kSharedAllowance.strandedCalls turns held in all, a file system not among the last
//  kSharedAllowance.fileSystemsKnownToAnswer
//    to answer gets one call at a time until it answers. Then it has all its turns again.
//  - So each more file system that has died strands one more thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "platform/file_system_allowance.h"
#include "platform/unique_fd.h"

namespace Util {

// The kernel's identity of a mount: the first field of /proc/self/mountinfo.
using MountId = std::uint64_t;
// The device of a file system as st_dev gives it: the third field of /proc/self/mountinfo, which
// every bind mount of the file system shares; 0: not known.
using DeviceId = std::uint64_t;
// What a gate stands for: a file system (see FileSystemOf).
using FileSystemKey = std::uint64_t;

// What the gates know a mount by: its identity, its mount point for the log lines, and the device
// of its file system.
struct Mount {
    MountId id = 0;
    std::string point;
    DeviceId device = 0;
};

// The gate the mount's calls pass: its file system's device, or the mount alone where that is not
// known.
FileSystemKey FileSystemOf(const Mount& mount);
// Whether calls into the two pass one gate.
inline bool SameFileSystem(const Mount& one, const Mount& other)
{
    return FileSystemOf(one) == FileSystemOf(other);
}

// A file system does not answer once none of its calls has returned for this long while one call
// runs. With more calls running, this long for each of them.
inline constexpr std::chrono::milliseconds kMountStallLimit{2000};
// How often the thread of a call that has run this long is looked at: whether it ran or waited for
// a processor meanwhile.
inline constexpr std::chrono::milliseconds kCallLookEvery{kMountStallLimit / 8};
// How long a thread keeps a file system's turn across its calls while others wait for it.
inline constexpr std::chrono::milliseconds kTurnSlice{2};

enum class MountAccess {
    Entered,
    // The file system does not answer: refused at once.
    Stalled,
    // Other threads held the file system's turns until the deadline.
    TimedOut,
};

struct MountState;

// The right to make calls into one mount's file system, from Take until destroyed.
class MountTurn {
public:
    // Waits until the deadline for one of the file system's turns. Who goes first:
    //  - this thread, when its calls began (`since`) before those of every other thread that holds
    //    or waits for the file system's turns;
    //  - else, it goes before the waiters that have spent more time in calls so far (`spent`), and
    //    before those with equal time that came later.
    // Comes back Stalled at once while the file system does not answer, and as soon as a call it
    // waits behind stalls it. Past kSharedAllowance.strandedCalls turns held in all, a file system
    // not known to answer has one turn.
    static MountTurn Take(const Mount& mount, std::chrono::steady_clock::time_point deadline,
                          std::chrono::steady_clock::duration spent = {},
                          std::chrono::steady_clock::time_point since = std::chrono::steady_clock::time_point::max());
    ~MountTurn();
    MountTurn(MountTurn&& other) noexcept;
    MountTurn(const MountTurn&) = delete;
    MountTurn& operator=(const MountTurn&) = delete;
    MountTurn& operator=(MountTurn&&) = delete;

    MountAccess Access() const { return access_; }
    explicit operator bool() const { return access_ == MountAccess::Entered; }
    MountId Id() const { return id_; }
    FileSystemKey FileSystem() const { return fileSystem_; }

    // Around each system call made within the turn: the call's time, and nothing else, is what
    // stalls the file system.
    void BeginCall() const;
    void EndCall() const;
    // Whether others wait for the file system and the turn has been held for kTurnSlice.
    bool ShouldYield() const;
    // Threads waiting for a turn of the file system.
    std::size_t Waiting() const;

private:
    MountTurn(MountId id, FileSystemKey fileSystem, MountState* state, std::size_t slot, MountAccess access);

    MountId id_;
    FileSystemKey fileSystem_;
    MountState* state_;  // the gate's, kept while the turn is held
    std::size_t slot_;  // which of the file system's turns
    MountAccess access_;
    std::chrono::steady_clock::time_point since_;
};

// One thread's calls into mounts, each made within a turn of its file system.
// The turn of the file system last called is kept for the next call. It is given back:
//  - when a call goes to another file system;
//  - at Yield, when others wait for it;
//  - at the end.
// When the calls began, and the time spent in them so far, set the thread's place among the waiters
// for a turn (MountTurn::Take).
class MountCalls {
public:
    explicit MountCalls(std::chrono::steady_clock::time_point deadline)
        : deadline_(deadline), since_(std::chrono::steady_clock::now())
    {
    }
    MountCalls(const MountCalls&) = delete;
    MountCalls& operator=(const MountCalls&) = delete;

    // Makes the call within the turn of the mount's file system; false, with Refusal() saying why,
    // when it does not answer or another thread held it until the deadline.
    template <typename Call> bool Make(const Mount& mount, Call&& call)
    {
        if (!Enter(mount))
            return false;
        const auto began = std::chrono::steady_clock::now();
        held_->BeginCall();
        call();
        held_->EndCall();
        spent_ += std::chrono::steady_clock::now() - began;
        return true;
    }
    // Closes the descriptor within a turn of the mount's file system (for a directory stream, with
    // the count of its descriptor). It waits for a turn up to the stall limit past the deadline.
    // Where no turn comes, the descriptor stays open (and counted) until the file system answers
    // again. It is then closed within a turn: never outside the gates.
    // Empty afterwards either way. Refusal() is left as it was.
    void Close(const Mount& mount, UniqueFd& fd);
    void Close(const Mount& mount, CountedFd& fd);
    void Close(const Mount& mount, DIR*& directory, CountedFd& counted);
    // Gives the turn back when others wait for it (before work that makes no call).
    void Yield();
    void Release() { held_.reset(); }
    // Why the last refused call was refused; Entered while none was.
    MountAccess Refusal() const { return refusal_; }
    std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
    // When the thread's calls began.
    std::chrono::steady_clock::time_point Since() const { return since_; }

private:
    bool Enter(const Mount& mount);
    void CloseWithin(const Mount& mount, std::function<void()> close);

    std::chrono::steady_clock::time_point deadline_;
    std::optional<MountTurn> held_;
    MountAccess refusal_ = MountAccess::Entered;
    std::chrono::steady_clock::time_point since_;
    std::chrono::steady_clock::duration spent_{};
};

// Whether the mount's file system does not answer now (its stall is logged once).
bool MountStalled(const Mount& mount);
// The same for a mount known by its identity, its device read from the process's mount table.
bool MountStalled(MountId mount);
// Whether the mount's file system is among the last kSharedAllowance.fileSystemsKnownToAnswer to
// answer.
bool AnsweredLately(const Mount& mount);
// File systems that do not answer now.
std::size_t StalledMounts();

// Shows the caller of a thread since when that thread's call in a turn runs, so that the caller
// can give up on it once its file system stalls (Util::RunWithin).
class TurnWatch {
public:
    // The call the thread runs within a turn, if any, and how long it has run.
    std::optional<std::chrono::steady_clock::duration> HeldFor() const;
    // Whether the file system of the call the thread runs, or ran last, does not answer now (its
    // stall is logged once).
    bool Stalled() const;
    // When that file system is to be looked at next (Stalled): at its stall unless one of its calls
    // returns first, or earlier, as a call's thread is due to be looked at; max() while none runs.
    std::chrono::steady_clock::time_point NextLook() const;
    // Turns the calling thread takes from now on show here; null: none.
    static void WatchThisThread(std::shared_ptr<TurnWatch> watch);

private:
    friend class MountTurn;
    std::atomic<std::int64_t> since_{0};  // steady clock in nanoseconds; 0: none running
    std::atomic<FileSystemKey> fileSystem_{0};
};

// The mounts of this process's mount table, in its order.
class MountTable {
public:
    struct Entry {
        MountId id = 0;
        std::string point;
        std::string type;
        DeviceId device = 0;
        // The mount it is mounted on (the second field); 0: not known.
        MountId parent = 0;
    };

    // /proc/self/mountinfo; a table that cannot be read holds nothing.
    static MountTable Read();
    // The lines of a mountinfo file.
    static MountTable Parse(std::istream& lines);
    explicit MountTable(std::vector<Entry> entries);

    // The mount on top at the mount point (the last one listed there); none where nothing is mounted.
    std::optional<Mount> MountAt(const std::string& point) const;
    // Of the mounts at the mount point, the one listed `index`-th (from 0) in the table's order, as
    // they were mounted one over another: none where fewer are listed there.
    std::optional<Entry> ListedAt(const std::string& point, std::size_t index) const;
    // The same, with the process's table read again where this one names no mount there (one
    // mounted since it was read): the mount a walk crosses into at the point. None where neither
    // names one.
    std::optional<Mount> MountNowAt(const std::string& point) const;
    // The mount that holds an absolute path without symbolic links, "." or "..": the one on top at
    // its longest mount point; id 0 when the table holds no mount there.
    Mount MountOf(const std::string& path) const;
    bool IsMountPoint(const std::string& path) const;
    // The names in the folder (such a path) where a mount is mounted.
    std::set<std::string> MountPointsIn(const std::string& folder) const;
    // The mount known by its identity. Where this table does not hold it (mounted since it was
    // read), the process's table is read again; where neither does (a mount of another mount
    // namespace), its point is empty and its device not known.
    Mount Find(MountId id) const;
    // Whether the mount is a proc file system, whose links the kernel follows by itself.
    bool IsProc(MountId id) const;
    // Whether the mount's point is hidden under a mount listed after it, at that point or at a
    // folder above it, which it is not itself mounted on (a private /run over /run/netns): nothing
    // reached by a path leads into it. False for a mount the table does not hold or whose parent
    // it does not know.
    bool Covered(MountId id) const;
    const std::vector<Entry>& Entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// The mount that holds what the descriptor names, read from /proc/self/fdinfo (no file system is
// asked); none when it cannot be read.
std::optional<MountId> MountIdOf(int fd);

// Looks up a name in a folder on the folder's own mount only, as one call within that mount's turn.
//  - It gives an O_PATH descriptor of what the name holds. A link is not followed.
//  - Where another mount is mounted at the name, nothing of that mount is asked (openat2's
//    RESOLVE_NO_XDEV). This holds also for a mount mounted after a mount table was read. No
//    descriptor comes back and `crosses` is set. The name is then to be opened again within the turn
//    of the mount crossed into (MountTable::MountNowAt names it).
//  - Where openat2 is not to be had (an older kernel, a system call filter), the name is opened as
//    openat(2) opens it. The descriptor comes back, and `crosses` says whether the name led onto
//    another mount than `folderMount`.
//  - `error` holds errno where no descriptor came back.
struct NameOnMount {
    CountedFd handle;
    bool crosses = false;
    int error = 0;
};
NameOnMount OpenOnMount(int folder, const std::string& name, MountId folderMount);

// What a path names, found one name at a time as the kernel finds it.
struct ResolvedPath {
    // An O_PATH descriptor of it.
    CountedFd handle;
    Mount mount;
    struct stat status { };
    // The path without links, ".", ".." as this process's mount table names it; none when a link
    // of /proc led where the table cannot name (another mount namespace, a removed file).
    std::optional<std::string> path;
};

// Resolves the path one name at a time. Each call is made within the turn of the file system it asks.
//  - So a link or a mount point that leads into a file system that does not answer is refused as that
//    file system. It is not taken for the one that holds the link.
//  - A name where another mount is mounted is looked up in the turn of the mount it leads to, never in
//    the folder's (OpenOnMount). This holds also for a mount that came after the table was read.
//  - The kernel follows the links of /proc (a process's root, cwd, exe and descriptors): it leads them
//    where their text cannot. Any other link is followed by its text.
//  - A relative path counts from `base`, else from the working folder.
//  - With `stayOn`, no call is made into another file system. Where one would be, none comes back and
//    `leftFor` names the mount that leads there.
// None comes back when a name does not exist or cannot be looked up (calls.Refusal() then says
// Entered), or when a mount was refused or busy until the deadline.
std::optional<ResolvedPath> ResolvePath(MountCalls& calls, const MountTable& table, const std::string& path,
                                        const ResolvedPath* base = nullptr, const Mount* stayOn = nullptr,
                                        std::optional<Mount>* leftFor = nullptr);

// Which file systems a walk may call into (a mount of each at hand); empty: any.
using MayCall = std::function<bool(const Mount&)>;

// The file systems a walk to a path on the mount may call into: the mount's own, and those of the
// mounts it is mounted under, which hold the names that lead to it ("/" and the folders above a
// share's mount point), as this table names them.
MayCall OnTheWayTo(const MountTable& table, const Mount& mount);

// A path resolved as ResolvePath resolves it, but in stages. Each stage keeps to the file systems it
// may call into.
//  - Where the next call would go into another file system, the stage ends before that call. It names
//    the mount there (LeftFor).
//  - The next stage goes on from there, also on another thread. The folder reached is held open.
//  - No call is made twice: a crossing that the mount table names is left before its lookup.
//  - Past a link of /proc, the mount crossed into is known only once the kernel has crossed. The stage
//    then ends holding what it crossed into; asking its status is the next stage's first call.
class PathWalk {
public:
    enum class Stage {
        // The path names what Found() holds.
        Resolved,
        // The next call goes into the mount that LeftFor() names.
        Left,
        // A name does not exist or cannot be looked up, or a mount was refused or busy until the
        // deadline (calls.Refusal() then says why).
        Failed,
    };

    // A relative path counts from `base` (held until the first stage), else from the working folder.
    explicit PathWalk(std::string path, const ResolvedPath* base = nullptr);
    PathWalk(const PathWalk&) = delete;
    PathWalk& operator=(const PathWalk&) = delete;

    // Goes on with the calls `may` allows, each within its file system's turn. A resolved walk stays
    // Resolved; a failed one is not to be gone on with.
    Stage Go(MountCalls& calls, const MountTable& table, const MayCall& may = {});
    // After Left.
    const Mount& LeftFor() const { return *leftFor_; }
    // After Resolved: what the path names, until taken.
    const ResolvedPath& Found() const { return place_; }
    ResolvedPath Take() { return std::move(place_); }

private:
    // How one step of the walk went: made; failed; left before its first call into another file
    // system (it is made again from its start); left with what it reached held, its status the next
    // stage's first call.
    enum class Step { Made, Failed, LeftBefore, LeftAfter };

    bool May(const Mount& mount);
    template <typename Call> Step Ask(const Mount& mount, Call&& call);
    Mount MountNamed(MountId id, const std::optional<std::string>& path) const;
    bool Start(const char* where, std::optional<std::string> path);
    template <typename Crossed>
    Step Open(const std::string& name, const std::optional<std::string>& path, Crossed&& crossed, CountedFd& handle,
              Mount& mount);
    Step Up();
    Step Down(const std::string& name);
    Step Follow(const std::string& name, const Mount& linkMount);
    Step StatPlace();

    std::string path_;
    const ResolvedPath* base_;
    bool started_ = false;
    bool resolved_ = false;
    // The names left, the last one next.
    std::vector<std::string> pending_;
    int links_ = 0;
    ResolvedPath place_;
    bool statted_ = false;  // place_.status holds what place_ names
    bool statusNext_ = false;  // the next stage asks place_'s status first
    std::optional<Mount> leftFor_;
    // The stage's.
    MountCalls* calls_ = nullptr;
    const MountTable* table_ = nullptr;
    const MayCall* may_ = nullptr;
};

}  // namespace Util
