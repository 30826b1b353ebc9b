// Calls into file systems that may never answer (a dead server, a stuck FUSE daemon, a failing
// disk) pass one gate per file system, known by the device that /proc/self/mountinfo names for each
// mount (no file system is asked for it), never by a path: every bind mount of one share passes the
// same gate, and a share mounted anew is a new file system with a gate of its own, served at once.
// A mount whose device is not known (one of another mount namespace) has a gate of its own.
//
// A file system is entered by up to kMaxCallsPerFileSystem threads at once, each holding one of its
// turns across its calls. A thread gives its turn back once it is done, or when others wait and it
// has held it for kTurnSlice. A free turn goes first to the thread whose calls began earliest of all
// that hold or wait for the file system's turns, and otherwise to the waiter that has spent the least
// time in calls so far (in order of arrival among equals): a small view is not held for the length of
// a big one, and however many small ones come, the eldest takes every turn it asks for until it is
// done, and the next eldest after it, so that none starves.
// Only a call counts, and only silence: the file system is marked as one that does not answer once
// none of its calls has returned for kMountStallLimit for each of its calls running (a call running
// alone has the limit; one beside others may wait behind their requests at a device that answers one
// at a time, which is no sign of death), counted from the last answer or from the start of the oldest
// call running. A turn held long between calls, or a wait for a turn, never marks it. Until that
// call returns every later call for it is refused at once, its waiters too: nothing more waits on it
// or is started on it. So a dead file system strands at most kMaxCallsPerFileSystem threads whatever
// is asked of it and through whichever of its mounts, no call for another file system waits behind
// it, and a call stuck on one never marks another. Each call is to be small enough that a slow
// device answers it well within the stall limit. A descriptor is closed within a turn too
// (MountCalls::Close); one whose file system does not answer is kept open until it answers again
// and then closed by the thread that gives its last stalled call's turn back, never on the thread
// that gave it up: a view's descriptor kept so still counts against the views' part of the
// descriptor limit (platform/descriptors.h), which bounds them. The drive list's size queries, the
// process list's lookups and the file views share the gates.
//
// Each file system pays for its own stranded calls out of its turns, and none is refused for
// another's: past kMaxStrandedCalls turns held in all, a file system not among the last
// kMaxKnownFileSystems to answer is asked one call at a time until it answers (then it has all its
// turns), so that each more file system that has died strands one thread.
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

// A call running alone into a file system that has not returned by then, while none of its calls
// returned for as long: the file system does not answer. With more calls running, this for each.
inline constexpr std::chrono::milliseconds kMountStallLimit{2000};
// Calls into one file system at once: the threads a dead one strands at most.
inline constexpr std::size_t kMaxCallsPerFileSystem = 4;
// Turns held at once (those of file systems that do not answer each holding the thread it strands),
// up to which every file system is asked kMaxCallsPerFileSystem calls at once; past it, those not
// known to answer one at a time.
inline constexpr std::size_t kMaxStrandedCalls = 256;
// The file systems that answered most recently (kept by device), which keep all their turns past
// kMaxStrandedCalls.
inline constexpr std::size_t kMaxKnownFileSystems = 1024;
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
    // Waits for one of the file system's turns until the deadline. It goes first when its calls began
    // (`since`) before those of every other thread holding or waiting for them; else before the
    // waiters that have spent more time in calls so far (`spent`), and those of equal time that came
    // later. Stalled at once while it does not answer, and as soon as a
    // call it waits behind stalls it. Past kMaxStrandedCalls turns held, a file system not known to
    // answer has one turn.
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

// One thread's calls into mounts, each made within a turn of its file system. The turn of the file
// system last called is kept for the next call, given back when another one is called, at Yield
// when others wait for it, and at the end. When the calls began, and the time spent in them so far,
// place the thread's waits for turns (MountTurn::Take).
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
    // Closes the descriptor (the directory stream, with the count of its descriptor) within a turn
    // of the mount's file system, waiting for one up to the stall limit past the deadline. Where
    // none is given, it is kept open (and counted) until the file system answers again, and closed
    // then within a turn: never outside the gates. Empty afterwards either way; Refusal() is left
    // as it was.
    void Close(const Mount& mount, UniqueFd& fd);
    void Close(const Mount& mount, CountedFd& fd);
    void Close(const Mount& mount, DIR*& directory, CountedFd& counted);
    // Gives the turn back when others wait for it (before work that makes no call).
    void Yield();
    void Release() { held_.reset(); }
    // Why the last refused call was refused; Entered while none was.
    MountAccess Refusal() const { return refusal_; }
    std::chrono::steady_clock::time_point Deadline() const { return deadline_; }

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
// Whether the mount's file system is among the last kMaxKnownFileSystems to answer.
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
    // When that file system stalls unless one of its calls returns first; max() while none runs.
    std::chrono::steady_clock::time_point StallsAt() const;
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

// A name of a folder looked up on the folder's own mount only, as one call within that mount's
// turn: an O_PATH descriptor of what the name holds (a link not followed). Where another mount is
// mounted at the name (also one mounted after a mount table was read), nothing of that mount is
// asked (openat2's RESOLVE_NO_XDEV): no descriptor comes back and `crosses` is set, and the name is
// to be opened again within the turn of the mount crossed into (MountTable::MountNowAt names it).
// Where openat2 is not to be had (an older kernel, a system call filter) the name is opened as
// openat(2) opens it, and `crosses` says whether it led onto another mount than `folderMount` (the
// descriptor then comes back too).
// `error` holds errno where no descriptor came back.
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

// Resolves the path one name at a time, each call made within the turn of the file system it asks,
// so that a link or a mount point leading into a file system that does not answer is refused as
// that one, not taken for the one that holds the link. A name where another mount is mounted is
// looked up in the turn of the mount it leads to, never in the folder's (OpenOnMount), also when
// that mount came after the table was read. The links of /proc (a process's root, cwd, exe and
// descriptors) are followed by the kernel, which leads them where their text cannot; any other
// link by its text. A relative path counts from `base`, else from the working folder. None when a
// name does not exist or cannot be looked up (calls.Refusal() then says Entered), or when a mount
// was refused or busy until the deadline. With `stayOn`, no call is made into another file system:
// where one would be, none comes back and `leftFor` names the mount that leads there.
std::optional<ResolvedPath> ResolvePath(MountCalls& calls, const MountTable& table, const std::string& path,
                                        const ResolvedPath* base = nullptr, const Mount* stayOn = nullptr,
                                        std::optional<Mount>* leftFor = nullptr);

// Which file systems a walk may call into (a mount of each at hand); empty: any.
using MayCall = std::function<bool(const Mount&)>;

// The file systems a walk to a path on the mount may call into: the mount's own, and those of the
// mounts it is mounted under, which hold the names that lead to it ("/" and the folders above a
// share's mount point), as this table names them.
MayCall OnTheWayTo(const MountTable& table, const Mount& mount);

// A path resolved as ResolvePath resolves it, in stages, each keeping to the file systems it may call
// into: where the next call would go into another one, the stage ends before that call and names the
// mount there (LeftFor). The next stage (on another thread, too) goes on from there: the folder
// reached is held open, and no call is made twice, a crossing the mount table names being left
// before its lookup. Past a link of /proc, where the mount crossed into is known only once the
// kernel has crossed, the stage ends with what it crossed into held, its status the next stage's
// first call.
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
