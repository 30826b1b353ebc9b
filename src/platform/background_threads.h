// Counted detached threads. Every body started here is counted until it returns. So a shutdown can
// wait for all of them, within a bound, before it releases what they use.
//
// Lanes (Lane), each with slots (room for one body running each) and a bounded queue:
//  - Command bodies (one per command of a service reply). So no reply decides how many threads the
//    process makes.
//  - Runs (bodies that last as long as the child they run). So a long run never holds room that a
//    stop or a request needs.
//  - The file and folder views, which may wait for a file system as long as their bounds allow.
//
// Views:
//  - A view runs on the file system its calls go to (its Place), and moves on with them (MoveOn).
//  - Each file system pays for its own views (platform/file_system_allowance.h): up to
//    viewsOfItsOwn of them start at once, whatever other file systems run, while fewer than
//    fileSystemsViewed file systems have views running. Past those, it may run more on the views
//    beyond their own, up to viewsAtMost; the next one of those goes to the file system with the
//    fewest views running.
//  - A view that may not start yet waits in its own file system's queue, in order of arrival.
//  - So no other file system's views hold up a file system's views, however slow or many they are.
//    Its small views run beside its slow ones, and then wait only for its calls, which go to the
//    small ones first (Util::MountTurn).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system_allowance.h"

namespace Util {

// Whether this is a build with a sanitizer, whose threads need several times the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
inline constexpr bool kSanitizedBuild = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Starts the body on a detached thread with a stack of `stackSize` bytes (0: the default); 0, or
// the error number when none could be made (the body is then left as it was).
int StartDetachedThread(std::function<void()>& body, std::size_t stackSize) noexcept;

// How many views may run at once for their stacks and memory to take at most half of the address
// space. The address space is bounded by an address space limit in force, or by the pointer size of
// a 32-bit process (taken as 2 GiB, the smaller of the usual splits). `bound` where neither bounds it.
std::size_t ViewsForAddressSpace(std::size_t bound);

// Names the calling thread as ps and /proc show it (the first 15 characters).
void SetThreadName(const char* name) noexcept;

class BackgroundThreads {
public:
    // Command bodies running at once, and waiting behind them; past both a body is dropped.
    static constexpr std::size_t kMaxRunningCommands = 16;
    static constexpr std::size_t kMaxQueuedCommands = 256;
    // Runs at once, and waiting behind them; past both a run is refused.
    static constexpr std::size_t kMaxRunningRuns = 16;
    static constexpr std::size_t kMaxQueuedRuns = 256;
    // The stack of a view's thread. The thread waits for its bounded calls (bounded_call.h), which
    // make the calls into the file system and type the files. Then it sends its answer (TLS, the SOAP
    // body); names are looked up on threads of their own.
    // In the end-to-end tests, listings of /etc and of folders typed, file contents and their TLS
    // sends fit in 64 KiB; this is four times that. Sanitized builds take several times the stack.
    static constexpr std::size_t kViewStackSize = kSanitizedBuild ? 4u << 20 : 256u << 10;
    // The most address space one view may take: its stack, its bounded calls' stacks and read pieces,
    // the entries of its listing.
    // Where the address space is bounded (a 32-bit process, an address space limit), the views running
    // at once take at most half of it (ViewsForAddressSpace). So the daemon's own threads, connections
    // and allocations always find room. Past that, views wait in their lines as above.
    static constexpr std::size_t kViewAddressSpace = 8u << 20;
    // The times one view moves on to another file system (MoveOn).
    static constexpr std::size_t kMaxViewMoves = 8;
    // Bodies kept by StartWhenPossible until a thread can be made for them.
    static constexpr std::size_t kMaxDeferredStarts = 16;

    // What the views may hold (platform/file_system_allowance.h; a test may give less).
    struct ViewAllowance {
        std::size_t viewsOfItsOwn = kFileSystemAllowance.viewsOfItsOwn;
        std::size_t fileSystemsViewed = kSharedAllowance.fileSystemsViewed;
        std::size_t viewsBeyondTheirOwn = kSharedAllowance.viewsBeyondTheirOwn;
        std::size_t viewsAtMost = kFileSystemAllowance.viewsAtMost;
        std::size_t viewsWaiting = kSharedAllowance.viewsWaiting;
        // The views running at once in all, whatever the counts above would allow.
        std::size_t viewsRunning = kSharedAllowance.viewsRunning;
    };

    enum class Lane { Commands, Runs, Views };
    // What Submit did with a body; all but Taken dropped it.
    enum class Admission { Taken, QueueFull, NoThread, Closed };

    // Where a view runs: the file system its calls go to (a Util::FileSystemKey), and the mount point
    // that names it in the log.
    struct Place {
        std::uint64_t fileSystem;
        std::string point;
    };

    explicit BackgroundThreads(std::size_t maxRunningCommands = kMaxRunningCommands,
                               std::size_t maxQueuedCommands = kMaxQueuedCommands,
                               std::size_t maxRunningRuns = kMaxRunningRuns,
                               std::size_t maxQueuedRuns = kMaxQueuedRuns);
    BackgroundThreads(std::size_t maxRunningCommands, std::size_t maxQueuedCommands, std::size_t maxRunningRuns,
                      std::size_t maxQueuedRuns, ViewAllowance views);
    // Waits, unbounded, for the counted threads: the process-wide instance is never destroyed.
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Starts the body on a counted detached thread, named `name` when one is given; false (body
    // dropped) when no thread could be started or the instance is closed.
    bool Start(std::function<void()> body, const char* name = nullptr);
    // The same, but a body for which no thread can be made now is kept and started once a
    // counted thread ends; false (body dropped) when closed or too many are kept already.
    bool StartWhenPossible(std::function<void()> body, const char* name = nullptr);
    // Runs a body on one of the lane's slots, at once or after those queued before it. A view names
    // its place; other lanes ignore it. `label` names the body to the one that closes the lane while
    // it waits (what a stop then names as dropped).
    Admission Submit(std::function<void()> body, Lane lane = Lane::Commands, Place place = {}, std::string label = {});
    // Called within a body of the views lane, on its thread. Once the body returns, its slot is given
    // back and `rest` waits for a slot of `place`. It waits as a view of that file system that came
    // when the body's view came: it keeps its order of arrival.
    // False (`rest` dropped) outside such a body, when the body moved on already, or once its view has
    // moved kMaxViewMoves times.
    static bool MoveOn(Place place, std::function<void()> rest);

    // Refuses every later body of the lane and forgets its queued ones; their labels, in order of
    // arrival.
    std::vector<std::string> CloseLane(Lane lane);
    // Refuses every later body and forgets the queued and kept ones; the labels of the queued ones,
    // lane by lane, each in order of arrival.
    std::vector<std::string> Close();
    // Waits until no counted thread runs; false when some still run after the bound.
    bool WaitIdle(std::chrono::steady_clock::duration bound);

    // The labels of the lanes' bodies running now, lane by lane, each in order of arrival.
    std::vector<std::string> UnderWay() const;
    std::size_t Running() const;
    // Bodies waiting in the lane's queue.
    std::size_t Queued(Lane lane = Lane::Commands) const;
    // Bodies kept until a thread can be made for them.
    std::size_t Deferred() const;

    // The process-wide instance the daemon's threads are started on.
    static BackgroundThreads& Instance();

private:
    struct QueuedBody {
        std::uint64_t place;
        // The view's order of arrival: the lane's count of bodies when it came.
        std::uint64_t arrival;
        std::size_t moves;
        std::function<void()> body;
        std::string label;
    };
    // A place's bodies running, and those waiting, in order of arrival.
    struct PlaceState {
        std::string point;
        std::size_t running = 0;
        // Of those running, the ones on shared slots; the rest are on its own.
        std::size_t shared = 0;
        std::deque<QueuedBody> waiting;
    };
    struct LaneState {
        // Slots any place may take (beyond a place's own).
        const std::size_t maxShared;
        const std::size_t maxQueued;
        const char* threadName;
        // The stack of the lane's threads; 0: the default.
        const std::size_t stackSize;
        // A place's own slots, and the places that may hold them at once (0: none of their own).
        const std::size_t ownPerPlace = 0;
        const std::size_t maxPlaces = 0;
        // Slots of one place at once; 0: no bound but the others, and one place.
        const std::size_t maxPerPlace = 0;
        // Slots taken at once in all, and of them what the address space allows now (read as a
        // body comes, so that it follows a limit set while the daemon runs).
        const std::size_t atOnce = SIZE_MAX;
        std::size_t atOnceNow = SIZE_MAX;
        // Those with bodies running or waiting.
        std::map<std::uint64_t, PlaceState> places{};
        std::size_t slots = 0;
        // Of them, those beyond their places' own.
        std::size_t shared = 0;
        std::size_t queued = 0;
        // Places holding slots of their own.
        std::size_t placesOwning = 0;
        std::uint64_t arrivals = 0;
        // The labels of the bodies running, by order of arrival.
        std::map<std::uint64_t, std::string> underWay{};
        bool closed = false;
    };
    struct Kept {
        std::function<void()> body;
        std::string name;
    };

    // Mutex held; the body is left as it was when no thread could be made, which is logged
    // unless `quiet`.
    bool Launch(std::function<void()>& body, const char* name, bool quiet = false, std::size_t stackSize = 0);
    LaneState& StateOf(Lane lane);
    const LaneState& StateOf(Lane lane) const;
    void RunLane(LaneState& lane, QueuedBody first);
    // Mutex held: whether a body of the place may start now beside the lane's others: on a slot of
    // its own, else on a shared one.
    bool MayStart(const LaneState& lane, const PlaceState& place) const;
    // Mutex held: whether it would be on a slot of its own.
    static bool MayTakeOwn(const LaneState& lane, const PlaceState& place);
    // Mutex held: the place's count of a body that starts, or ends.
    void Occupy(LaneState& lane, std::uint64_t place);
    void Vacate(LaneState& lane, std::uint64_t place);
    // Mutex held: the waiting body that starts next, taken from its line; none while none may.
    std::optional<QueuedBody> TakeNext(LaneState& lane);
    // Mutex held: starts every waiting body that may start, each on a thread of its own.
    void StartWaiting(LaneState& lane);
    // Mutex held: puts the body in its place's line in order of arrival; past the lane's bound, the
    // body dropped (it, or the newest of the place with the most waiting) is put in `dropped`.
    void Enqueue(LaneState& lane, const Place& place, QueuedBody body, std::vector<QueuedBody>& dropped);
    // Mutex held: every waiting body, in order of arrival; the lines emptied.
    std::vector<QueuedBody> TakeWaiting(LaneState& lane);
    // The labels of forgotten bodies, in order.
    static std::vector<std::string> LabelsOf(const std::vector<QueuedBody>& forgotten);
    void Finished();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    LaneState commands_;
    LaneState runs_;
    LaneState views_;
    std::vector<Kept> deferred_;
    std::size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace Util
