#include "platform/bounded_call.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/background_threads.h"
#include "platform/descriptors.h"
#include "platform/mount_gates.h"
#include "platform/stop_token.h"
#include "support/gate.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

// Work held at a gate stands for a read of a file system that does not answer.
using Support::Gate;

bool WaitForNoBoundedThreads()
{
    return Support::WaitUntil([] { return Util::BoundedCallThreads() == 0; });
}

TEST(BoundedCall, WorkDoneInTimeHandsBackWhatItWrote)
{
    auto result = std::make_shared<int>(0);
    EXPECT_EQ(Util::RunWithin([result] { *result = 42; }, 60s, -1, "bounded-test"), Util::BoundedCall::Done);
    EXPECT_EQ(*result, 42);
    EXPECT_TRUE(WaitForNoBoundedThreads());
}

// Work past its bound is left behind, counted: once every thread is taken nothing more starts,
// and the threads come back as the work returns.
TEST(BoundedCall, WorkPastItsBoundIsLeftCountedAndBounded)
{
    // Thousands of threads: a sanitizer's bookkeeping, or the emulator that runs the 32-bit build,
    // makes each start slower than the last (ten minutes for them all), so the count is checked by
    // the plain 64-bit build alone, which starts them in seconds; a busy machine may still take
    // minutes.
    if (Util::kSanitizedBuild || sizeof(void*) < 8)
        GTEST_SKIP() << "a sanitized or emulated build takes minutes to start thousands of threads";
    const auto gate = std::make_shared<Gate>(std::chrono::minutes(10));
    for (std::size_t i = 0; i < Util::kMaxBoundedCallThreads; ++i)
        EXPECT_EQ(Util::RunWithin([gate] { gate->Pass(); }, 1ms, -1, "bounded-test"), Util::BoundedCall::TimedOut);
    EXPECT_TRUE(gate->WaitForWaiting(static_cast<int>(Util::kMaxBoundedCallThreads)));
    EXPECT_EQ(Util::BoundedCallThreads(), Util::kMaxBoundedCallThreads);

    const auto ran = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(Util::RunWithin([ran] { *ran = true; }, 60s, -1, "bounded-test"), Util::BoundedCall::NotStarted);

    gate->Open();
    EXPECT_TRUE(WaitForNoBoundedThreads());
    EXPECT_FALSE(*ran);
    EXPECT_EQ(Util::RunWithin([ran] { *ran = true; }, 60s, -1, "bounded-test"), Util::BoundedCall::Done);
    EXPECT_TRUE(*ran);
}

// A stop ends the wait however long the bound; a stop that came first starts nothing.
TEST(BoundedCall, AStopEndsTheWait)
{
    Util::StopToken stop;
    ASSERT_GE(stop.Event(), 0);
    ASSERT_TRUE(stop.Start());
    const auto gate = std::make_shared<Gate>();
    std::thread stopper([&] {
        gate->WaitForWaiting(1);
        stop.Request();
    });
    EXPECT_EQ(Util::RunWithin([gate] { gate->Pass(); }, 24h, stop.Event(), "bounded-test"), Util::BoundedCall::Stopped);
    stopper.join();

    const auto ran = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(Util::RunWithin([ran] { *ran = true; }, 24h, stop.Event(), "bounded-test"), Util::BoundedCall::Stopped);
    gate->Open();
    EXPECT_TRUE(WaitForNoBoundedThreads());
    EXPECT_FALSE(*ran);

    stop.Reset();
    EXPECT_EQ(Util::RunWithin([ran] { *ran = true; }, 60s, stop.Event(), "bounded-test"), Util::BoundedCall::Done);
}

// Works run a few at a time in their order: one that stalls in a mount is given up on at its stall
// and the next starts, one past the deadline is left counted, and each outcome is told apart.
TEST(BoundedCall, EachWorkRunsAFewAtATimeAndStallsAlone)
{
    const auto gate = std::make_shared<Gate>();
    const auto running = std::make_shared<std::atomic<int>>(0);
    const auto most = std::make_shared<std::atomic<int>>(0);
    const auto quick = [running, most] {
        const int now = ++*running;
        int seen = most->load();
        while (now > seen && !most->compare_exchange_weak(seen, now)) { }
        std::this_thread::sleep_for(5ms);
        --*running;
    };
    const Util::Mount dead{(1ull << 62) + 77, "/bounded/dead"};
    std::vector<std::function<void()>> works{quick,
                                             quick,
                                             [gate, dead] {
                                                 Util::MountCalls calls(std::chrono::steady_clock::now() + 60s);
                                                 calls.Make(dead, [&] { gate->Pass(); });
                                             },
                                             quick,
                                             quick,
                                             quick,
                                             quick,
                                             quick};
    const std::vector<Util::BoundedCall> outcomes =
        Util::RunEachWithin(std::move(works), 2, std::chrono::steady_clock::now() + 24h, -1, "bounded-test");
    using Util::BoundedCall;
    EXPECT_EQ(outcomes,
              (std::vector<BoundedCall>{BoundedCall::Done, BoundedCall::Done, BoundedCall::Stalled, BoundedCall::Done,
                                        BoundedCall::Done, BoundedCall::Done, BoundedCall::Done, BoundedCall::Done}));
    EXPECT_LE(most->load(), 2);
    EXPECT_EQ(Util::BoundedCallThreads(), 1u);
    gate->Open();
    EXPECT_TRUE(WaitForNoBoundedThreads());

    // Past the deadline: the one running is left, those after it never start.
    const auto shut = std::make_shared<Gate>();
    std::vector<std::function<void()>> slow{[shut] { shut->Pass(); }, quick};
    EXPECT_EQ(Util::RunEachWithin(std::move(slow), 1, std::chrono::steady_clock::now() + 50ms, -1, "bounded-test"),
              (std::vector<BoundedCall>{BoundedCall::TimedOut, BoundedCall::TimedOut}));
    shut->Open();
    EXPECT_TRUE(WaitForNoBoundedThreads());
}

// The stack a thread of the work has, as pthread reports it.
std::size_t StackSize()
{
    std::size_t size = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

// The event a call ends on is one of the caller's descriptors: it counts against the caller's share
// of the views' descriptors while the caller waits, and goes back with the call.
TEST(BoundedCall, ItsEventCountsAgainstTheCallersShare)
{
    const std::shared_ptr<Util::DescriptorShare> share =
        Util::DescriptorShare::Take(std::chrono::steady_clock::now() + 60s, -1);
    ASSERT_TRUE(share);
    const auto held = std::make_shared<std::atomic<std::size_t>>(0);
    {
        const Util::DescriptorShare::Use use(share);
        EXPECT_EQ(Util::RunWithin([share, held] { *held = share->Held(); }, 60s, -1, "bounded-test"),
                  Util::BoundedCall::Done);
    }
    EXPECT_EQ(*held, 1u);
    // The event goes back as the call's last holder lets it go: the caller, or its thread just
    // after it told of its end.
    EXPECT_TRUE(Support::WaitUntil([&share] { return share->Held() == 0; }));
    EXPECT_TRUE(WaitForNoBoundedThreads());
}

// Slow is not dead: a work whose calls each answer within the stall limit runs to its end however
// long they take together. Its thread has the small stack that a stranded one would keep.
TEST(BoundedCall, AWorkOfSlowCallsIsNotTakenForAStall)
{
    const Util::Mount slow{(1ull << 62) + 78, "/bounded/slow", (1ull << 62) + 78};
    const auto stack = std::make_shared<std::size_t>(0);
    const auto calls = std::make_shared<int>(0);
    EXPECT_EQ(Util::RunWithin(
                  [slow, stack, calls] {
                      *stack = StackSize();
                      Util::MountCalls turns(std::chrono::steady_clock::now() + 60s);
                      for (int i = 0; i < 6; ++i)
                          *calls += turns.Make(slow, [] { std::this_thread::sleep_for(Util::kMountStallLimit / 4); });
                  },
                  60s, -1, "bounded-test"),
              Util::BoundedCall::Done);
    EXPECT_EQ(*calls, 6);
    EXPECT_EQ(*stack, Util::kBoundedCallStackSize);
    EXPECT_FALSE(Util::MountStalled(slow));
    EXPECT_TRUE(WaitForNoBoundedThreads());
}

// Detached threads carry their name and are counted until their bodies return: while the
// limit is alive nothing more starts.
TEST(DetachedThreads, CountedUpToTheLimitUntilTheirBodiesReturn)
{
    static Util::DetachedThreads threads(2);
    const auto gate = std::make_shared<Gate>();
    const auto name = std::make_shared<std::promise<std::string>>();
    const auto stack = std::make_shared<std::size_t>(0);
    EXPECT_TRUE(threads.Start(
        [gate, name, stack] {
            char text[16] = {};
            pthread_getname_np(pthread_self(), text, sizeof text);
            *stack = StackSize();
            name->set_value(text);
            gate->Pass();
        },
        "detached-test"));
    EXPECT_TRUE(threads.Start([gate] { gate->Pass(); }, "detached-test"));
    EXPECT_TRUE(gate->WaitForWaiting(2));
    EXPECT_EQ(name->get_future().get(), "detached-test");
    EXPECT_EQ(*stack, Util::kBoundedCallStackSize);
    EXPECT_EQ(threads.Alive(), 2u);

    const auto ran = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(threads.Start([ran] { *ran = true; }, "detached-test"));
    gate->Open();
    EXPECT_TRUE(Support::WaitUntil([] { return threads.Alive() == 0; }));
    EXPECT_FALSE(*ran);
    EXPECT_TRUE(threads.Start([ran] { *ran = true; }, "detached-test"));
    EXPECT_TRUE(Support::WaitUntil([&] { return *ran && threads.Alive() == 0; }));
}

}  // namespace
