#include "platform/timer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Counts callback calls; waits are bounded only to turn a hang into a failure.
class Counter {
public:
    int Hit() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
        return ++count_;
    }
    bool WaitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return count_ >= count; });
    }
    int Get() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Lets a time pass in which a wrongly armed timer would call again.
void Settle() { std::this_thread::sleep_for(50ms); }

TEST(TimerTest, OneShotCallsOnce) {
    for (const auto interval : {5ms, 0ms, -5ms, std::chrono::milliseconds::min()}) {
        SCOPED_TRACE(interval.count());
        Counter calls;
        Util::Timer timer;
        timer.StartOnce(interval, [&] { calls.Hit(); });
        ASSERT_TRUE(calls.WaitFor(1));
        Settle();
        EXPECT_EQ(calls.Get(), 1);
    }
}

TEST(TimerTest, PeriodicCallsUntilStopped) {
    for (const auto interval : {1ms, 0ms}) {
        SCOPED_TRACE(interval.count());
        Counter calls;
        Util::Timer timer;
        timer.StartPeriodic(interval, [&] { calls.Hit(); });
        ASSERT_TRUE(calls.WaitFor(5));
        timer.Stop();
        const int stopped = calls.Get();
        Settle();
        EXPECT_EQ(calls.Get(), stopped);
    }
}

TEST(TimerTest, StopWithoutStartDoesNothing) {
    Util::Timer timer;
    timer.Stop();
    timer.Stop();
}

TEST(TimerTest, RestartReplacesTheEarlierArming) {
    Counter first, second;
    Util::Timer timer;
    timer.StartPeriodic(1h, [&] { first.Hit(); });
    timer.StartOnce(1ms, [&] { second.Hit(); });
    ASSERT_TRUE(second.WaitFor(1));
    timer.StartPeriodic(1h, [&] { first.Hit(); });
    timer.Stop();
    EXPECT_EQ(first.Get(), 0);
    EXPECT_EQ(second.Get(), 1);
}

// The endpoint listener's pattern: a one-shot arms itself again from its callback.
TEST(TimerTest, OneShotRearmsItselfFromItsCallback) {
    Counter calls;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Util::Timer timer;
    std::function<void()> callback = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (calls.Hit() < 5) timer.StartOnce(1ms, callback);
        inside.fetch_sub(1);
    };
    timer.StartOnce(1ms, callback);
    ASSERT_TRUE(calls.WaitFor(5));
    Settle();
    EXPECT_EQ(calls.Get(), 5);
    EXPECT_FALSE(overlapped);
}

// The cached collectors' pattern: a one-shot's callback starts the same timer as a periodic one.
TEST(TimerTest, OneShotTurnsItselfPeriodic) {
    Counter once, periodic;
    Util::Timer timer;
    timer.StartOnce(1ms, [&] {
        once.Hit();
        timer.StartPeriodic(1ms, [&] { periodic.Hit(); });
    });
    ASSERT_TRUE(periodic.WaitFor(3));
    timer.Stop();
    EXPECT_EQ(once.Get(), 1);
}

TEST(TimerTest, StopFromInsideTheCallbackEndsTheTimer) {
    Counter calls;
    Util::Timer timer;
    timer.StartPeriodic(0ms, [&] {
        if (calls.Hit() == 3) timer.Stop();
    });
    ASSERT_TRUE(calls.WaitFor(3));
    Settle();
    EXPECT_EQ(calls.Get(), 3);

    // Started again afterwards from outside, it runs as before.
    Counter again;
    timer.StartOnce(1ms, [&] { again.Hit(); });
    EXPECT_TRUE(again.WaitFor(1));
}

TEST(TimerTest, StopThenStartInsideTheCallbackKeepsTheNewArming) {
    Counter first, second;
    Util::Timer timer;
    timer.StartPeriodic(1ms, [&] {
        first.Hit();
        timer.Stop();
        timer.StartPeriodic(1ms, [&] { second.Hit(); });
    });
    ASSERT_TRUE(second.WaitFor(3));
    timer.Stop();
    EXPECT_EQ(first.Get(), 1);
}

// A start or stop or destruction from another thread waits for a callback in progress,
// and the old arming calls nothing more once it has returned. (Until the other thread gets
// that far, a busy machine may let the old arming call again after the release.)
TEST(TimerTest, ControlFromOutsideWaitsForTheRunningCallback) {
    enum class Action { Start, Stop, Destroy };
    for (const auto action : {Action::Start, Action::Stop, Action::Destroy}) {
        SCOPED_TRACE(static_cast<int>(action));
        Counter entered, released, replacement, late;
        std::atomic<bool> returned{false};
        auto timer = std::make_unique<Util::Timer>();
        timer->StartPeriodic(1ms, [&] {
            entered.Hit();
            if (returned) late.Hit();
            released.WaitFor(1);
        });
        ASSERT_TRUE(entered.WaitFor(1));

        std::thread control([&] {
            if (action == Action::Start) timer->StartOnce(1ms, [&] { replacement.Hit(); });
            if (action == Action::Stop) timer->Stop();
            if (action == Action::Destroy) timer.reset();
            returned = true;
        });
        Settle();
        EXPECT_FALSE(returned);
        released.Hit();
        control.join();
        Settle();
        EXPECT_EQ(late.Get(), 0);
        if (action == Action::Start) {
            EXPECT_TRUE(replacement.WaitFor(1));
        }
    }
}

TEST(TimerTest, DestroyingAnArmedTimerCallsNothing) {
    Counter calls;
    for (const auto interval : {std::chrono::milliseconds(1h), std::chrono::milliseconds::max()}) {
        Util::Timer timer;
        timer.StartPeriodic(interval, [&] { calls.Hit(); });
    }
    EXPECT_EQ(calls.Get(), 0);
}

TEST(TimerTest, DestructionFromItsOwnCallbackIsSafe) {
    Counter calls, released;
    auto timer = std::make_unique<Util::Timer>();
    // Signals when the worker lets go of the callback, after the timer object is gone.
    auto guard = std::shared_ptr<void>(nullptr, [&](void*) { released.Hit(); });
    timer->StartPeriodic(0ms, [&, guard] {
        calls.Hit();
        timer.reset();
    });
    guard.reset();
    ASSERT_TRUE(released.WaitFor(1));
    EXPECT_EQ(calls.Get(), 1);
}

// Starts and stops from a controlling thread meet starts from inside the callback.
TEST(TimerTest, ControlRacingTheCallbackNeitherCrashesNorHangs) {
    Counter calls;
    Util::Timer timer;
    std::function<void()> callback = [&] {
        calls.Hit();
        timer.StartOnce(0ms, callback);
    };
    for (int i = 0; i < 200; ++i) {
        if (i % 3 == 2) {
            timer.Stop();
        } else {
            timer.StartOnce(0ms, callback);
        }
    }
    timer.Stop();
    const int stopped = calls.Get();
    Settle();
    EXPECT_EQ(calls.Get(), stopped);
}

}  // namespace

namespace {

TEST(TimerTest, WorkersCarryTheTimersThreadName) {
    Util::Timer timer;
    timer.SetThreadName("sampler");
    std::mutex mutex;
    std::string name;
    Counter calls;
    timer.StartOnce(0ms, [&] {
        char own[16] = {};
        pthread_getname_np(pthread_self(), own, sizeof own);
        {
            std::lock_guard lock(mutex);
            name = own;
        }
        calls.Hit();
    });
    ASSERT_TRUE(calls.WaitFor(1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(name, "sampler");
}

}  // namespace
