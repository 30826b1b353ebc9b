#include "platform/stop_token.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(StopToken, ARequestWakesEveryWaitAndEndsTheRunForGood)
{
    Util::StopToken stop;
    ASSERT_TRUE(stop.Start());
    EXPECT_TRUE(stop.WaitFor(1ms));
    std::vector<std::future<bool>> waits;
    for (int i = 0; i < 3; ++i)
        waits.push_back(std::async(std::launch::async, [&stop] { return stop.WaitFor(1h); }));
    stop.Request();
    for (std::future<bool>& wait : waits) {
        ASSERT_EQ(wait.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(wait.get());
    }
    EXPECT_TRUE(stop.Requested());
    EXPECT_FALSE(stop.Running());
    EXPECT_FALSE(stop.WaitFor(1h));
    EXPECT_FALSE(stop.Start());
}

TEST(StopToken, BeforeTheStartWaitsEndAtOnceAndAnEarlyRequestWins)
{
    Util::StopToken stop;
    EXPECT_FALSE(stop.Running());
    EXPECT_FALSE(stop.Requested());
    EXPECT_FALSE(stop.WaitFor(1h));
    stop.Request();
    EXPECT_FALSE(stop.Start());
    EXPECT_FALSE(stop.Running());

    stop.Reset();
    EXPECT_FALSE(stop.Requested());
    EXPECT_FALSE(stop.Running());
    EXPECT_TRUE(stop.Start());
    EXPECT_TRUE(stop.Running());
}

// The grace ends its length after the first request; before a request, and after a Reset, it has
// no end. A token without a grace ends it with the request.
TEST(StopToken, TheGraceEndsItsLengthAfterTheFirstRequest)
{
    using Clock = Util::StopToken::Clock;
    Util::StopToken stop(5s);
    EXPECT_EQ(stop.Grace(), 5s);
    EXPECT_EQ(stop.GraceEnd(), Clock::time_point::max());
    const Clock::time_point before = Clock::now();
    stop.Request();
    const Clock::time_point after = Clock::now();
    const Clock::time_point end = stop.GraceEnd();
    EXPECT_GE(end, before + 5s);
    EXPECT_LE(end, after + 5s);
    stop.Request();
    EXPECT_EQ(stop.GraceEnd(), end);
    stop.Reset();
    EXPECT_EQ(stop.GraceEnd(), Clock::time_point::max());

    Util::StopToken none;
    none.Request();
    EXPECT_LE(none.GraceEnd(), Clock::now());
}

// The grace's event turns readable at the grace's end, not at the request: what waits on it
// finds the stop's event readable first; a Reset makes it unreadable again.
TEST(StopToken, TheGraceEventTurnsReadableAtTheGracesEnd)
{
    using Clock = Util::StopToken::Clock;
    const auto readableWithin = [](int event, std::chrono::milliseconds bound) {
        pollfd wait{event, POLLIN, 0};
        return ::poll(&wait, 1, static_cast<int>(bound.count())) == 1;
    };
    Util::StopToken stop(1s);
    ASSERT_GE(stop.GraceEvent(), 0);
    EXPECT_FALSE(readableWithin(stop.GraceEvent(), 0ms));
    stop.Request();
    EXPECT_TRUE(readableWithin(stop.Event(), 0ms));
    EXPECT_TRUE(readableWithin(stop.GraceEvent(), 60000ms));
    EXPECT_GE(Clock::now(), stop.GraceEnd());
    stop.Reset();
    EXPECT_FALSE(readableWithin(stop.GraceEvent(), 0ms));

    Util::StopToken none;
    none.Request();
    EXPECT_TRUE(readableWithin(none.GraceEvent(), 60000ms));
}

}  // namespace
