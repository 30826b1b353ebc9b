#include "platform/background_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/gate.h"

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
                  threads.Submit([&runs, held] { ++runs; }, Lane::Runs, 0, "run " + std::to_string(i)));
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
    constexpr std::uint64_t kSlow = 1, kOther = 2;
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
                  Lane::Commands, 0, "running"));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { ++done; }, Lane::Commands, 0, "GET_LOGGEDINUSERS"));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { gate.Pass(); }, Lane::Views, 1, "viewing"));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { ++done; }, Lane::Views, 1, "GET_FILE_CONTENT /a"));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { ++done; }, Lane::Commands));
    EXPECT_EQ(Admission::Taken, threads.Submit([&] { ++done; }, Lane::Views, 1, "GET_FILE_CONTENT /b"));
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
