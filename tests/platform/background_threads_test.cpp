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
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system_allowance.h"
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
    // One slot of each file system's own and one shared, two for one file system.
    Util::BackgroundThreads threads(1, 0, 1, 0, {1, 2, 1, 2, 8});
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
    // Three shared view slots, all for one file system if it asks; none of a file system's own.
    Util::BackgroundThreads threads(1, 0, 1, 0, {0, 0, 3, 3, 16});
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

// What a file system's views may take, step by step. Each step submits a view ("a1": the view 1 of
// the file system a), which starts at once, or waits ("a7?"), or ends a running one ("-a1"), after
// which the views named after "=" start ("-a1=d1,b3"; none: "-a1="), and the others wait on.
struct AllowanceCase {
    const char* name;
    Util::BackgroundThreads::ViewAllowance allowance;
    std::vector<std::string> steps;
};

void PrintTo(const AllowanceCase& allowanceCase, std::ostream* out)
{
    *out << allowanceCase.name;
}

class ViewAllowances : public ::testing::TestWithParam<AllowanceCase> { };

TEST_P(ViewAllowances, EachFileSystemsViewsStartOnItsOwnSlotsThenOnSharedOnes)
{
    const AllowanceCase& allowanceCase = GetParam();
    Util::BackgroundThreads threads(1, 0, 1, 0, allowanceCase.allowance);
    std::map<std::string, std::unique_ptr<Support::Gate>> gates;
    std::size_t waiting = 0;
    const auto gate = [&](const std::string& name) -> Support::Gate& {
        std::unique_ptr<Support::Gate>& made = gates[name];
        if (!made)
            made = std::make_unique<Support::Gate>();
        return *made;
    };
    const auto started = [&](const std::string& name) { return gate(name).WaitForWaiting(1); };
    for (const std::string& step : allowanceCase.steps) {
        SCOPED_TRACE(step);
        if (step.front() != '-') {
            const std::string name = step.substr(0, step.find('?'));
            const bool waits = step.back() == '?';
            const Place place{static_cast<std::uint64_t>(name.front()), "/" + name.substr(0, 1)};
            Support::Gate& own = gate(name);
            ASSERT_EQ(Admission::Taken, threads.Submit([&own] { own.Pass(); }, Lane::Views, place));
            waiting += waits;
            ASSERT_EQ(threads.Queued(Lane::Views), waiting);
            if (!waits) {
                ASSERT_TRUE(started(name));
            }
            continue;
        }
        const std::size_t equals = step.find('=');
        gate(step.substr(1, equals - 1)).Open();
        std::string next = step.substr(equals + 1);
        for (std::size_t at = 0; at < next.size();) {
            const std::size_t comma = std::min(next.find(',', at), next.size());
            ASSERT_TRUE(started(next.substr(at, comma - at)));
            --waiting;
            at = comma + 1;
        }
        ASSERT_TRUE(Support::WaitUntil([&] { return threads.Running() == gates.size() - waiting - 1; }));
        gates.erase(step.substr(1, equals - 1));
        EXPECT_EQ(threads.Queued(Lane::Views), waiting);
    }
    for (auto& [name, own] : gates)
        own->Open();
    ASSERT_TRUE(threads.WaitIdle(60s));
}

using Allowance = Util::BackgroundThreads::ViewAllowance;

INSTANTIATE_TEST_SUITE_P(
    BackgroundThreads, ViewAllowances,
    ::testing::Values(
        // Two of a file system's own, three file systems holding them, two shared, four at most of one.
        AllowanceCase{
            "OwnSlotsStayFreeWhileTheSharedOnesAreTaken",
            Allowance{2, 3, 2, 4, 16},
            {"a1", "a2", "a3", "a4", "a5?", "b1", "b2", "b3?", "c1", "c2", "d1?", "-c1=", "-c2=d1", "-a3=b3"}},
        // Scaled down from 48 + 16 + 2 slow listings of three shares: the third's views start at once.
        AllowanceCase{"TwoBusyFileSystemsHoldNoSlotOfAThird",
                      Allowance{2, 8, 4, 6, 16},
                      {"a1", "a2", "a3", "a4", "a5", "a6", "a7?", "b1", "b2", "b3?", "c1", "c2", "c3?", "-a1=b3",
                       "-b1=c3", "-a2=a7"}},
        // One view of each of many file systems: past those that may hold slots of their own, the
        // shared ones; past those too, a file system waits for one to end all of its views.
        AllowanceCase{"ManyFileSystemsWithAViewEach",
                      Allowance{1, 2, 1, 4, 16},
                      {"a1", "b1", "c1", "d1?", "e1?", "-c1=d1", "-a1=e1"}},
        // Past the views the address space allows, a free slot goes to the file system with the fewest
        // views running.
        AllowanceCase{"PastTheAddressSpaceTheFewestRunningGoFirst",
                      Allowance{2, 4, 4, 6, 16, 3},
                      {"a1", "a2", "b1", "a3?", "c1?", "-a1=c1", "-b1=a3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A view's thread has the stack it is sized for, a command's the default one. Under an address space
// limit of 1.5 GiB the views running at once take at most half of it; without one, on 64 bits, the
// views' own bound holds.
TEST(BackgroundThreads, ViewsTakeTheirOwnStackAndAtMostHalfTheAddressSpace)
{
    const auto stackOf = [](Lane lane) {
        Util::BackgroundThreads threads;
        std::atomic<std::size_t> size{0};
        EXPECT_EQ(Admission::Taken,
                  threads.Submit(
                      [&size] {
                          pthread_attr_t attributes;
                          std::size_t found = 0;
                          if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
                              ::pthread_attr_getstacksize(&attributes, &found);
                              ::pthread_attr_destroy(&attributes);
                          }
                          size = found;
                      },
                      lane, {1, "/a"}));
        EXPECT_TRUE(threads.WaitIdle(60s));
        return size.load();
    };
    EXPECT_EQ(stackOf(Lane::Views), Util::BackgroundThreads::kViewStackSize);
    EXPECT_GT(stackOf(Lane::Commands), Util::BackgroundThreads::kViewStackSize);

    if (sizeof(void*) == 8) {
        EXPECT_EQ(Util::ViewsForAddressSpace(Util::kSharedAllowance.viewsRunning),
                  Util::kSharedAllowance.viewsRunning);
    }
    if (Util::kSanitizedBuild)
        GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
    const Support::ChildResult result = Support::RunInChild(
        [] { return std::string(); },
        [] {
            const rlimit limit{3u << 29, 3u << 29};
            rlimit inForce{};
            // An emulator (the 32-bit build's) takes the limit without putting it in force.
            if (::setrlimit(RLIMIT_AS, &limit) != 0 || ::getrlimit(RLIMIT_AS, &inForce) != 0 ||
                inForce.rlim_cur != limit.rlim_cur)
                return std::string("no limit");
            return std::to_string(Util::ViewsForAddressSpace(Util::kSharedAllowance.viewsRunning));
        });
    EXPECT_EQ(result.status, Support::ChildResult::Done);
    if (result.text == "no limit")
        GTEST_SKIP() << "no address space limit can be put in force here";
    EXPECT_EQ(result.text, std::to_string((3u << 29) / 2 / Util::BackgroundThreads::kViewAddressSpace));
}

// Past the bound of waiting views, the newest view of the file system with the most waiting is
// dropped, logged with that file system's mount point: a view of another file system that waits too
// is taken, and runs in its turn.
TEST(BackgroundThreads, PastTheWaitingLineTheFileSystemWithTheMostWaitingLosesItsNewest)
{
    const Place a{1, "/a"}, b{2, "/b"}, c{3, "/c"};
    LaneOrder order;
    // Two shared view slots, one for one file system; four views waiting.
    Util::BackgroundThreads threads(1, 0, 1, 0, {0, 0, 2, 1, 4});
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
    Util::BackgroundThreads threads(1, 0, 1, 0, {0, 0, 4, 1, 16});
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

// What runs is named by its label until it ends, lane by lane in order of arrival: what waits is not,
// and a view that moved on keeps its label.
TEST(BackgroundThreads, WhatRunsIsNamedUntilItEnds)
{
    using Lane = Util::BackgroundThreads::Lane;
    const Place a{1, "/a"}, b{2, "/b"};
    Util::BackgroundThreads threads(1, 4, 1, 4);
    Gate commands, view;
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { commands.Pass(); }, Lane::Commands, {}, "c1"));
    EXPECT_EQ(Admission::Taken, threads.Submit([] {}, Lane::Commands, {}, "c2"));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { commands.Pass(); }, Lane::Runs, {}, "r1"));
    EXPECT_EQ(Admission::Taken,
              threads.Submit([&] { Util::BackgroundThreads::MoveOn(b, [&] { view.Pass(); }); }, Lane::Views, a, "v1"));
    ASSERT_TRUE(commands.WaitForWaiting(2));
    ASSERT_TRUE(view.WaitForWaiting(1));
    EXPECT_EQ(threads.UnderWay(), (std::vector<std::string>{"c1", "v1", "r1"}));

    commands.Open();
    EXPECT_TRUE(Support::WaitUntil([&] { return threads.UnderWay() == std::vector<std::string>{"v1"}; }));
    view.Open();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_TRUE(threads.UnderWay().empty());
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
            if (threads.Deferred() != Util::BackgroundThreads::kMaxDeferredStarts || threads.Running() != 1 ||
                kept != 0)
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
    Util::BackgroundThreads threads(1, 4, 1, 4, {0, 0, 1, 1, 4});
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
