#include "platform/background_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

using Support::Gate;
using Admission = Util::BackgroundThreads::Admission;

TEST(BackgroundThreads, CommandsBeyondTheSlotsQueueAndBeyondTheQueueAreDropped)
{
    Gate gate;
    std::atomic<int> done{0};
    Util::BackgroundThreads threads(2, 3);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Admission::Taken, threads.Submit([&] {
            gate.Pass();
            ++done;
        }));
    EXPECT_EQ(Admission::QueueFull, threads.Submit([&] { ++done; }));
    ASSERT_TRUE(gate.WaitForWaiting(2));
    EXPECT_EQ(threads.Running(), 2u);
    EXPECT_EQ(threads.Queued(), 3u);

    gate.Open();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(done, 5);
    EXPECT_EQ(threads.Queued(), 0u);
    // Slots come back once the queue is drained.
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { ++done; }));
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(done, 6);
}

// Runs have slots and a queue of their own: past both a run is refused, and while runs hold
// every run slot, commands still start at once.
TEST(BackgroundThreads, RunsHoldNoCommandSlot)
{
    using Lane = Util::BackgroundThreads::Lane;
    Gate gate;
    std::atomic<int> runs{0}, commands{0};
    Util::BackgroundThreads threads(1, 0, 2, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Admission::Taken,
                  threads.Submit(
                      [&] {
                          gate.Pass();
                          ++runs;
                      },
                      Lane::Runs));
    EXPECT_EQ(Admission::QueueFull, threads.Submit([&] { ++runs; }, Lane::Runs));
    ASSERT_TRUE(gate.WaitForWaiting(2));
    EXPECT_EQ(threads.Queued(Lane::Runs), 1u);

    std::mutex mutex;
    std::condition_variable changed;
    EXPECT_EQ(Admission::Taken, threads.Submit([&] {
        std::lock_guard lock(mutex);
        ++commands;
        changed.notify_all();
    }));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return commands == 1; }));
    }
    EXPECT_EQ(runs, 0);

    gate.Open();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(threads.Queued(Lane::Runs), 0u);
}

// At a stop the runs close: those waiting for a slot are dropped unrun (what they hold let go at
// once) and handed back by their labels, later ones are refused, a running one ends as it would and
// takes no other, and commands still start.
TEST(BackgroundThreads, ClosingTheRunsDropsTheWaitingOnesUnrun)
{
    using Lane = Util::BackgroundThreads::Lane;
    Gate gate;
    std::atomic<int> runs{0}, commands{0};
    const auto held = std::make_shared<int>(0);
    Util::BackgroundThreads threads(2, 2, 1, 3);
    EXPECT_EQ(Admission::Taken,
              threads.Submit(
                  [&] {
                      gate.Pass();
                      ++runs;
                  },
                  Lane::Runs));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Admission::Taken,
                  threads.Submit([&runs, held] { ++runs; }, Lane::Runs, {}, "run " + std::to_string(i)));
    ASSERT_TRUE(gate.WaitForWaiting(1));
    EXPECT_EQ(held.use_count(), 4);

    EXPECT_EQ(threads.CloseLane(Lane::Runs), (std::vector<std::string>{"run 0", "run 1", "run 2"}));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(threads.Queued(Lane::Runs), 0u);
    EXPECT_EQ(Admission::Closed, threads.Submit([&] { ++runs; }, Lane::Runs));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { ++commands; }));
    gate.Open();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(commands, 1);
}

// Views are placed by their file system: those of one whose slots are full wait in order of arrival
// while the views of another start at once, also past them in the queue; a queued view of the full
// one starts as soon as one of its own ends.
TEST(BackgroundThreads, ViewsOfAFullFileSystemHoldNoneOfAnother)
{
    using Lane = Util::BackgroundThreads::Lane;
    const Util::BackgroundThreads::Place kSlow{1, "/slow"}, kOther{2, "/other"};
    Gate slow;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
        changed.notify_all();
    };
    const auto noted = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return order.size() >= count; });
    };
    // Three view slots, two for one file system.
    Util::BackgroundThreads threads(1, 0, 1, 0, 3, 8, 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Admission::Taken, threads.Submit([&] { slow.Pass(); }, Lane::Views, kSlow));
    ASSERT_TRUE(slow.WaitForWaiting(2));
    Gate third;
    EXPECT_EQ(Admission::Taken,
              threads.Submit(
                  [&] {
                      note("slow queued");
                      third.Pass();
                  },
                  Lane::Views, kSlow));
    EXPECT_EQ(threads.Queued(Lane::Views), 1u);
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { note("other"); }, Lane::Views, kOther));
    ASSERT_TRUE(noted(1));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { note("other again"); }, Lane::Views, kOther));
    ASSERT_TRUE(noted(2));
    EXPECT_EQ(threads.Queued(Lane::Views), 1u);
    slow.Open();
    ASSERT_TRUE(noted(3));
    third.Open();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(order, (std::vector<std::string>{"other", "other again", "slow queued"}));
}

using Lane = Util::BackgroundThreads::Lane;
using Place = Util::BackgroundThreads::Place;

// What the lane's bodies did, in order.
class LaneOrder {
public:
    void Note(std::string what)
    {
        const std::lock_guard lock(mutex_);
        order_.push_back(std::move(what));
        changed_.notify_all();
    }
    // Waits until so many were noted.
    bool Noted(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return order_.size() >= count; });
    }
    std::vector<std::string> Taken()
    {
        const std::lock_guard lock(mutex_);
        return order_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> order_;
};

// Views that each run until their own gate opens.
class HeldViews {
public:
    explicit HeldViews(Util::BackgroundThreads& threads) : threads_(threads) { }
    ~HeldViews() { OpenAll(); }
    // Submits a view of the place that runs until Open(name); false unless it started at once.
    bool Start(const std::string& name, const Place& place)
    {
        Support::Gate& gate = *gates_.emplace(name, std::make_unique<Support::Gate>()).first->second;
        return threads_.Submit([&gate] { gate.Pass(); }, Lane::Views, place) == Admission::Taken &&
            gate.WaitForWaiting(1);
    }
    void Open(const std::string& name) { gates_.at(name)->Open(); }
    void OpenAll()
    {
        for (auto& [name, gate] : gates_)
            gate->Open();
    }

private:
    Util::BackgroundThreads& threads_;
    std::map<std::string, std::unique_ptr<Support::Gate>> gates_;
};

// A free shared view slot goes to the file system with the fewest views running, before views of
// a busier one that came earlier.
TEST(BackgroundThreads, AFreeViewSlotGoesToTheFileSystemWithTheFewestRunning)
{
    const Place a{1, "/a"}, b{2, "/b"};
    LaneOrder order;
    // Three view slots, all for one file system if it asks; none beyond them.
    Util::BackgroundThreads threads(1, 0, 1, 0, 3, 16, 3, 1);
    HeldViews held(threads);
    for (const char* name : {"a1", "a2", "a3"})
        ASSERT_TRUE(held.Start(name, a));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { order.Note("a4"); }, Lane::Views, a));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { order.Note("b1"); }, Lane::Views, b));
    EXPECT_EQ(threads.Queued(Lane::Views), 2u);
    held.Open("a1");
    ASSERT_TRUE(order.Noted(1));
    held.OpenAll();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(order.Taken(), (std::vector<std::string>{"b1", "a4"}));
}

// While every shared view slot is taken, a file system with no view running starts one beyond
// them, up to the number of file systems viewed at once; a file system with one running waits. One
// that ends its views lets the next file system start.
TEST(BackgroundThreads, AFileSystemWithNoViewRunningStartsOneBeyondTheSharedSlots)
{
    const Place a{1, "/a"}, b{2, "/b"}, c{3, "/c"}, d{4, "/d"}, e{5, "/e"};
    LaneOrder order;
    // Two shared view slots, two for one file system, three file systems viewed at once.
    Util::BackgroundThreads threads(1, 0, 1, 0, 2, 16, 2, 3);
    HeldViews held(threads);
    for (const auto& [name, place] : {std::pair{"a1", a}, {"a2", a}, {"b1", b}})
        ASSERT_TRUE(held.Start(name, place)) << name;
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { order.Note("c1"); }, Lane::Views, c));
    ASSERT_TRUE(order.Noted(1));
    ASSERT_TRUE(Support::WaitUntil([&] { return threads.Running() == 3; }));
    ASSERT_TRUE(held.Start("d1", d));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { order.Note("e1"); }, Lane::Views, e));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { order.Note("b2"); }, Lane::Views, b));
    EXPECT_EQ(threads.Queued(Lane::Views), 2u);
    EXPECT_EQ(threads.Running(), 4u);
    held.Open("d1");
    ASSERT_TRUE(order.Noted(2));
    EXPECT_EQ(threads.Queued(Lane::Views), 1u);
    held.OpenAll();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(order.Taken(), (std::vector<std::string>{"c1", "e1", "b2"}));
}

// Past the bound of waiting views, the newest view of the file system with the most waiting is
// dropped, logged with that file system's mount point: a view of another file system that waits too
// is taken, and runs in its turn.
TEST(BackgroundThreads, PastTheWaitingLineTheFileSystemWithTheMostWaitingLosesItsNewest)
{
    const Place a{1, "/a"}, b{2, "/b"}, c{3, "/c"};
    LaneOrder order;
    // Two view slots, one for one file system, two file systems viewed at once; four views waiting.
    Util::BackgroundThreads threads(1, 0, 1, 0, 2, 4, 1, 2);
    HeldViews held(threads);
    ASSERT_TRUE(held.Start("a1", a));
    ASSERT_TRUE(held.Start("b1", b));
    const auto note = [&](const char* name) { return [&order, name] { order.Note(name); }; };
    const auto kept = std::make_shared<int>(0);
    for (const char* name : {"a2", "a3", "a4"})
        EXPECT_EQ(Admission::Taken, threads.Submit([&order, name, kept] { order.Note(name); }, Lane::Views, a));
    EXPECT_EQ(Admission::Taken, threads.Submit(note("c1"), Lane::Views, c));
    Support::ClearLog();
    EXPECT_EQ(Admission::Taken, threads.Submit(note("c2"), Lane::Views, c));
    EXPECT_EQ(kept.use_count(), 3);
    EXPECT_EQ(Admission::QueueFull, threads.Submit(note("a5"), Lane::Views, a));
    EXPECT_EQ(threads.Queued(Lane::Views), 4u);
    const std::string line = "Too many file views of the file system at /a waiting for a thread; view dropped";
    std::size_t dropped = 0;
    for (const Support::LogLine& logged : Support::LoggedLines())
        dropped += logged.priority == LOG_ERR && logged.text == line;
    EXPECT_EQ(dropped, 2u);
    held.OpenAll();
    ASSERT_TRUE(threads.WaitIdle(60s));
    std::vector<std::string> ran = order.Taken();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"a2", "a3", "c1", "c2"}));
}

// A view moves on to another file system once its body returns: its slot is free at once for the
// next view of its own, and the rest waits for the other's slot in the turn it came in, before a
// view of that file system that came later. A view moves at most kMaxViewMoves times; nothing but
// a view's body moves. Closing the lane forgets the rest of a moved view as any waiting one.
TEST(BackgroundThreads, AViewMovesOnToAnotherFileSystemInItsTurn)
{
    const Place a{1, "/a"}, b{2, "/b"};
    LaneOrder order;
    Util::BackgroundThreads threads(1, 0, 1, 0, 4, 16, 1, 4);
    Support::Gate moving;
    std::atomic<bool> moved{false};
    EXPECT_EQ(Admission::Taken,
              threads.Submit(
                  [&] {
                      moving.Pass();
                      moved = Util::BackgroundThreads::MoveOn(b, [&] { order.Note("a1 on b"); });
                  },
                  Lane::Views, a));
    ASSERT_TRUE(moving.WaitForWaiting(1));
    HeldViews held(threads);
    ASSERT_TRUE(held.Start("b1", b));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { order.Note("b2"); }, Lane::Views, b));
    moving.Open();
    ASSERT_TRUE(Support::WaitUntil([&] { return threads.Queued(Lane::Views) == 2; }));
    EXPECT_TRUE(moved);
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { order.Note("a2"); }, Lane::Views, a));
    ASSERT_TRUE(order.Noted(1));
    held.Open("b1");
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(order.Taken(), (std::vector<std::string>{"a2", "a1 on b", "b2"}));

    // A view moving on and on, between two file systems.
    std::atomic<std::size_t> moves{0};
    std::function<void()> hop = [&] {
        if (Util::BackgroundThreads::MoveOn(moves % 2 == 0 ? b : a, hop))
            ++moves;
        else
            order.Note("stayed");
    };
    EXPECT_EQ(Admission::Taken, threads.Submit(hop, Lane::Views, a));
    ASSERT_TRUE(order.Noted(4));
    EXPECT_EQ(moves, Util::BackgroundThreads::kMaxViewMoves);
    EXPECT_FALSE(Util::BackgroundThreads::MoveOn(b, [] {}));
    std::atomic<bool> commandMoved{true};
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { commandMoved = Util::BackgroundThreads::MoveOn(b, [] {}); }));
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_FALSE(commandMoved);

    ASSERT_TRUE(held.Start("b3", b));
    const auto rest = std::make_shared<int>(0);
    EXPECT_EQ(Admission::Taken,
              threads.Submit([&, rest] { Util::BackgroundThreads::MoveOn(b, [rest] { ++*rest; }); }, Lane::Views, a));
    ASSERT_TRUE(Support::WaitUntil([&] { return threads.Queued(Lane::Views) == 1 && rest.use_count() == 2; }));
    EXPECT_EQ(threads.CloseLane(Lane::Views).size(), 1u);
    EXPECT_EQ(rest.use_count(), 1);
    held.OpenAll();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(*rest, 0);
}

// A body for which no thread can be made (the user's process limit reached) is kept and starts
// once a counted thread ends; past the bound of kept bodies it is refused. A run gets no thread
// either and says why. In a child that runs as nobody, where the limit applies.
TEST(BackgroundThreads, ABodyWithoutAThreadStartsOnceAThreadHasEnded)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
    const auto limit = [&](rlim_t soft) {
        const rlimit value{soft, saved.rlim_max};
        return ::setrlimit(RLIMIT_NPROC, &value) == 0;
    };
    const Support::ChildResult result = Support::RunInChild(
        [&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                return std::string("cannot become nobody");
            return std::string();
        },
        [&] {
            Gate gate;
            std::atomic<int> kept{0};
            Util::BackgroundThreads threads;
            if (!threads.Start([&] { gate.Pass(); }) || !gate.WaitForWaiting(1))
                return std::string("no first thread");
            if (!limit(1))
                return std::string("no limit");
            if (threads.Start([] {}))
                return std::string("a thread started past the limit");
            if (threads.Submit([] {}, Util::BackgroundThreads::Lane::Runs) != Admission::NoThread)
                return std::string("a run past the limit was not refused for want of a thread");
            for (std::size_t i = 0; i < Util::BackgroundThreads::kMaxDeferredStarts; ++i) {
                if (!threads.StartWhenPossible([&] { ++kept; }, "kept"))
                    return "body " + std::to_string(i) + " refused";
            }
            if (threads.StartWhenPossible([&] { ++kept; }))
                return std::string("a body past the bound was kept");
            if (threads.Deferred() != Util::BackgroundThreads::kMaxDeferredStarts || threads.Running() != 1 || kept != 0)
                return std::string("kept bodies ran");
            limit(saved.rlim_max);
            gate.Open();
            if (!threads.WaitIdle(60s))
                return std::string("not idle");
            if (kept != static_cast<int>(Util::BackgroundThreads::kMaxDeferredStarts) || threads.Deferred() != 0)
                return "kept bodies run: " + std::to_string(kept);
            return std::string("ok");
        });
    if (result.status == Support::ChildResult::Unsupported)
        GTEST_SKIP() << result.text;
    EXPECT_EQ(result.status, Support::ChildResult::Done);
    EXPECT_EQ(result.text, "ok");
}

// Close hands back the labels of the bodies it forgot, lane by lane in order of arrival; the
// running ones are not among them.
TEST(BackgroundThreads, WaitIdleIsBoundedAndCloseDropsTheQueue)
{
    using Lane = Util::BackgroundThreads::Lane;
    Gate gate;
    std::atomic<int> done{0};
    Util::BackgroundThreads threads(1, 4, 1, 4, 1, 4, 1);
    EXPECT_TRUE(threads.Start([&] { gate.Pass(); }));
    EXPECT_EQ(Admission::Taken,
              threads.Submit(
                  [&] {
                      gate.Pass();
                      ++done;
                  },
                  Lane::Commands, {}, "running"));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { ++done; }, Lane::Commands, {}, "GET_LOGGEDINUSERS"));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { gate.Pass(); }, Lane::Views, {1, "/a"}, "viewing"));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { ++done; }, Lane::Views, {1, "/a"}, "GET_FILE_CONTENT /a"));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { ++done; }, Lane::Commands));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { ++done; }, Lane::Views, {1, "/a"}, "GET_FILE_CONTENT /b"));
    ASSERT_TRUE(gate.WaitForWaiting(3));
    EXPECT_FALSE(threads.WaitIdle(50ms));

    EXPECT_EQ(threads.Close(),
              (std::vector<std::string>{"GET_LOGGEDINUSERS", "", "GET_FILE_CONTENT /a", "GET_FILE_CONTENT /b"}));
    EXPECT_EQ(threads.Queued(), 0u);
    EXPECT_EQ(threads.Queued(Lane::Views), 0u);
    EXPECT_FALSE(threads.Start([] {}));
    EXPECT_EQ(Admission::Closed, threads.Submit([] {}));
    gate.Open();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(done, 1);
}

TEST(BackgroundThreads, AThrowingBodyStillCountsAsEnded)
{
    Util::BackgroundThreads threads;
    EXPECT_TRUE(threads.Start([] { throw std::runtime_error("start"); }));
    EXPECT_EQ(Admission::Taken, threads.Submit([] { throw std::runtime_error("submit"); }));
    EXPECT_TRUE(threads.WaitIdle(60s));
}

}  // namespace

namespace {

// The name the calling thread carries.
std::string OwnThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(BackgroundThreads, StartedThreadsCarryTheirNamesCutToFifteenCharacters)
{
    Util::BackgroundThreads threads;
    std::mutex mutex;
    std::vector<std::string> names;
    const auto record = [&] {
        std::lock_guard lock(mutex);
        names.push_back(OwnThreadName());
    };
    EXPECT_TRUE(threads.Start(record, "sampler"));
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_TRUE(threads.Start(record, "a-name-longer-than-fifteen"));
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(Admission::Taken, threads.Submit(record));
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(names, (std::vector<std::string>{"sampler", "a-name-longer-t", "command"}));
}

}  // namespace
