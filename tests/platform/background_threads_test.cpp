#include "platform/background_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A latch the bodies block on until the test opens it; waits are bounded only to turn a hang
// into a failure.
class Gate {
public:
    void Pass()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return open_; });
    }
    void Open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool WaitForWaiting(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(BackgroundThreads, CommandsBeyondTheSlotsQueueAndBeyondTheQueueAreDropped)
{
    Gate gate;
    std::atomic<int> done{0};
    Util::BackgroundThreads threads(2, 3);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(threads.Submit([&] { gate.Pass(); ++done; }));
    EXPECT_FALSE(threads.Submit([&] { ++done; }));
    ASSERT_TRUE(gate.WaitForWaiting(2));
    EXPECT_EQ(threads.Running(), 2u);
    EXPECT_EQ(threads.Queued(), 3u);

    gate.Open();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(done, 5);
    EXPECT_EQ(threads.Queued(), 0u);
    // Slots come back once the queue is drained.
    EXPECT_TRUE(threads.Submit([&] { ++done; }));
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(done, 6);
}

TEST(BackgroundThreads, WaitIdleIsBoundedAndCloseDropsTheQueue)
{
    Gate gate;
    std::atomic<int> done{0};
    Util::BackgroundThreads threads(1, 4);
    EXPECT_TRUE(threads.Start([&] { gate.Pass(); }));
    EXPECT_TRUE(threads.Submit([&] { gate.Pass(); ++done; }));
    EXPECT_TRUE(threads.Submit([&] { ++done; }));
    ASSERT_TRUE(gate.WaitForWaiting(2));
    EXPECT_FALSE(threads.WaitIdle(50ms));

    threads.Close();
    EXPECT_EQ(threads.Queued(), 0u);
    EXPECT_FALSE(threads.Start([] {}));
    EXPECT_FALSE(threads.Submit([] {}));
    gate.Open();
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(done, 1);
}

TEST(BackgroundThreads, AThrowingBodyStillCountsAsEnded)
{
    Util::BackgroundThreads threads;
    EXPECT_TRUE(threads.Start([] { throw std::runtime_error("start"); }));
    EXPECT_TRUE(threads.Submit([] { throw std::runtime_error("submit"); }));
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
    EXPECT_TRUE(threads.Submit(record));
    ASSERT_TRUE(threads.WaitIdle(60s));
    EXPECT_EQ(names, (std::vector<std::string>{"sampler", "a-name-longer-t", "command"}));
}

}  // namespace
