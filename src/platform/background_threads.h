// Counted detached threads: every body started here is counted until it returns, so that a
// shutdown can wait for all of them within a bound before it releases what they use. Command
// bodies (one per command of a service reply) share a small number of running slots and a
// bounded queue, so that no reply decides how many threads the process makes; runs (bodies that
// last as long as the child they run) have slots and a queue of their own, so that a long run
// never holds a slot that a stop or a request needs; so do the file and folder views, which may
// wait for a file system as long as their bounds allow. The views are placed by the file system
// they view: each has at most a few of the views' slots, so that views of one file system, however
// slow their work and however many wait, never hold those of another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Util {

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
    // Views at once, of them at most kMaxRunningViewsPerFileSystem of one file system, and waiting
    // behind them; past both a view is dropped. A view waits only behind views of its own file system
    // while it has fewer slots than that.
    static constexpr std::size_t kMaxRunningViews = 32;
    static constexpr std::size_t kMaxRunningViewsPerFileSystem = 8;
    static constexpr std::size_t kMaxQueuedViews = 256;
    // Bodies kept by StartWhenPossible until a thread can be made for them.
    static constexpr std::size_t kMaxDeferredStarts = 16;

    enum class Lane { Commands, Runs, Views };
    // What Submit did with a body; all but Taken dropped it.
    enum class Admission { Taken, QueueFull, NoThread, Closed };

    explicit BackgroundThreads(std::size_t maxRunningCommands = kMaxRunningCommands,
                               std::size_t maxQueuedCommands = kMaxQueuedCommands,
                               std::size_t maxRunningRuns = kMaxRunningRuns, std::size_t maxQueuedRuns = kMaxQueuedRuns,
                               std::size_t maxRunningViews = kMaxRunningViews,
                               std::size_t maxQueuedViews = kMaxQueuedViews,
                               std::size_t maxRunningViewsPerFileSystem = kMaxRunningViewsPerFileSystem);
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
    // the file system it views (`place`, a Util::FileSystemKey): it runs while that file system has
    // fewer than its share of the slots, before views queued earlier that wait for their own file
    // system's. Other lanes ignore `place`. `label` names the body to the one that closes the lane
    // while it waits (what a stop then names as dropped).
    Admission Submit(std::function<void()> body, Lane lane = Lane::Commands, std::uint64_t place = 0,
                     std::string label = {});

    // Refuses every later body of the lane and forgets its queued ones; their labels, in order.
    std::vector<std::string> CloseLane(Lane lane);
    // Refuses every later body and forgets the queued and kept ones; the labels of the queued ones,
    // lane by lane in order.
    std::vector<std::string> Close();
    // Waits until no counted thread runs; false when some still run after the bound.
    bool WaitIdle(std::chrono::steady_clock::duration bound);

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
        std::function<void()> body;
        std::string label;
    };
    struct LaneState {
        const std::size_t maxRunning;
        const std::size_t maxQueued;
        const char* threadName;
        // Slots of one place at once; 0: no bound but maxRunning.
        const std::size_t maxPerPlace;
        std::deque<QueuedBody> queue;
        std::size_t slots = 0;
        std::map<std::uint64_t, std::size_t> placed{};  // the running bodies of each place (with a bound)
        bool closed = false;
    };
    struct Kept {
        std::function<void()> body;
        std::string name;
    };

    // Mutex held; the body is left as it was when no thread could be made, which is logged
    // unless `quiet`.
    bool Launch(std::function<void()>& body, const char* name, bool quiet = false);
    LaneState& StateOf(Lane lane);
    const LaneState& StateOf(Lane lane) const;
    void RunLane(LaneState& lane, std::uint64_t place, std::function<void()> first);
    // Mutex held: whether a body of the place may run now beside the lane's others.
    bool PlaceFree(const LaneState& lane, std::uint64_t place) const;
    // Mutex held: closes the lane and moves its queued bodies to the end of `forgotten`, which the
    // caller lets go of outside the lock (what they hold may take locks of its own).
    static void Forget(LaneState& lane, std::deque<QueuedBody>& forgotten);
    // The labels of forgotten bodies, in order.
    static std::vector<std::string> LabelsOf(const std::deque<QueuedBody>& forgotten);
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
