#include "platform/bounded_call.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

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
    const auto gate = std::make_shared<Gate>();
    for (std::size_t i = 0; i < Util::kMaxBoundedCallThreads; ++i)
        EXPECT_EQ(Util::RunWithin([gate] { gate->Pass(); }, 20ms, -1, "bounded-test"), Util::BoundedCall::TimedOut);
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

// Detached threads carry their name and are counted until their bodies return: while the
// limit is alive nothing more starts.
TEST(DetachedThreads, CountedUpToTheLimitUntilTheirBodiesReturn)
{
    static Util::DetachedThreads threads(2);
    const auto gate = std::make_shared<Gate>();
    const auto name = std::make_shared<std::promise<std::string>>();
    EXPECT_TRUE(threads.Start(
        [gate, name] {
            char text[16] = {};
            pthread_getname_np(pthread_self(), text, sizeof text);
            name->set_value(text);
            gate->Pass();
        },
        "detached-test"));
    EXPECT_TRUE(threads.Start([gate] { gate->Pass(); }, "detached-test"));
    EXPECT_TRUE(gate->WaitForWaiting(2));
    EXPECT_EQ(name->get_future().get(), "detached-test");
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
