#include "platform/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/stop_token.h"

using namespace std::chrono_literals;

namespace {

// Work blocked until the test lets it go, as a read of a file system that does not answer;
// the waits are bounded only to turn a hang into a failure.
class Hold {
public:
    void Wait()
    {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return released_; });
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool WaitForHeld(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return held_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

bool WaitForNoBoundedThreads()
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Util::BoundedCallThreads() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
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
    const auto hold = std::make_shared<Hold>();
    for (std::size_t i = 0; i < Util::kMaxBoundedCallThreads; ++i)
        EXPECT_EQ(Util::RunWithin([hold] { hold->Wait(); }, 20ms, -1, "bounded-test"), Util::BoundedCall::TimedOut);
    EXPECT_TRUE(hold->WaitForHeld(static_cast<int>(Util::kMaxBoundedCallThreads)));
    EXPECT_EQ(Util::BoundedCallThreads(), Util::kMaxBoundedCallThreads);

    const auto ran = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(Util::RunWithin([ran] { *ran = true; }, 60s, -1, "bounded-test"), Util::BoundedCall::NotStarted);

    hold->Release();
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
    const auto hold = std::make_shared<Hold>();
    std::thread stopper([&] {
        hold->WaitForHeld(1);
        stop.Request();
    });
    EXPECT_EQ(Util::RunWithin([hold] { hold->Wait(); }, 24h, stop.Event(), "bounded-test"), Util::BoundedCall::Stopped);
    stopper.join();

    const auto ran = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(Util::RunWithin([ran] { *ran = true; }, 24h, stop.Event(), "bounded-test"), Util::BoundedCall::Stopped);
    hold->Release();
    EXPECT_TRUE(WaitForNoBoundedThreads());
    EXPECT_FALSE(*ran);

    stop.Reset();
    EXPECT_EQ(Util::RunWithin([ran] { *ran = true; }, 60s, stop.Event(), "bounded-test"), Util::BoundedCall::Done);
}

}  // namespace
