#include "platform/single_flight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// Threads the worker starts; joined at the end of the test.
struct Threads {
    std::mutex mutex;
    std::vector<std::thread> started;
    bool refuse = false;

    Util::SingleFlight::StartThread Starter()
    {
        return [this](std::function<void()> body) {
            std::lock_guard lock(mutex);
            if (refuse)
                return false;
            started.emplace_back(std::move(body));
            return true;
        };
    }
    std::size_t Count()
    {
        std::lock_guard lock(mutex);
        return started.size();
    }
    ~Threads()
    {
        for (std::thread& thread : started)
            thread.join();
    }
};

// What the runs did, and a gate that holds the first run until the test opens it.
struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> runs;
    bool firstEntered = false;
    bool open = false;

    std::function<void()> Run(int value)
    {
        return [this, value] {
            std::unique_lock lock(mutex);
            if (!firstEntered) {
                firstEntered = true;
                changed.notify_all();
                changed.wait(lock, [this] { return open; });
            }
            runs.push_back(value);
            changed.notify_all();
        };
    }
    template <typename Predicate>
    bool WaitFor(Predicate predicate)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return predicate(); });
    }
};

TEST(SingleFlight, RequestsDuringARunCoalesceIntoOneMoreRunOfTheLatest)
{
    Log log;
    Threads threads;
    {
        Util::SingleFlight flight(threads.Starter());
        ASSERT_TRUE(flight.Request(log.Run(1)));
        ASSERT_TRUE(log.WaitFor([&] { return log.firstEntered; }));
        // The first run is under way: these are kept, the latest replacing the others.
        EXPECT_TRUE(flight.Request(log.Run(2)));
        EXPECT_TRUE(flight.Request(log.Run(3)));
        EXPECT_TRUE(flight.Request(log.Run(4)));
        {
            std::lock_guard lock(log.mutex);
            log.open = true;
        }
        log.changed.notify_all();
        ASSERT_TRUE(log.WaitFor([&] { return log.runs.size() == 2; }));
        EXPECT_EQ(threads.Count(), 1u);

        // After the run, a request is taken by that thread or a new one, never lost.
        EXPECT_TRUE(flight.Request(log.Run(5)));
        ASSERT_TRUE(log.WaitFor([&] { return log.runs.size() == 3; }));
    }
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.runs, (std::vector<int>{1, 4, 5}));
}

TEST(SingleFlight, AFailedStartKeepsTheRunForTheNextRequestAndAThrowingRunEndsNothing)
{
    Log log;
    log.firstEntered = true;  // no gate
    Threads threads;
    Util::SingleFlight flight(threads.Starter());
    threads.refuse = true;
    EXPECT_FALSE(flight.Request(log.Run(1)));
    EXPECT_FALSE(flight.Request([] { throw 1; }));
    threads.refuse = false;
    // The kept run throws; the thread goes on to the one requested after it.
    EXPECT_TRUE(flight.Request([&] {
        flight.Request(log.Run(2));
        throw 2;
    }));
    ASSERT_TRUE(log.WaitFor([&] { return !log.runs.empty(); }));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.runs, std::vector<int>{2});
}

}  // namespace
