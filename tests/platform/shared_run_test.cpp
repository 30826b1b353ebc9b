#include "platform/shared_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/gate.h"

namespace {

using StringRun = Util::SharedRun<std::string>;
using Taken = StringRun::Taken;

// The answers given, in order, each as "<request>:<result>".
struct Answers {
    std::mutex mutex;
    std::vector<std::string> given;

    StringRun::Answer For(int request)
    {
        return [this, request](const std::string& result) {
            std::lock_guard lock(mutex);
            given.push_back(std::to_string(request) + ":" + result);
        };
    }
    std::vector<std::string> Given()
    {
        std::lock_guard lock(mutex);
        return given;
    }
};

// Twenty requests while one run is under way: the nineteen that came during it return at once,
// holding nothing, and the one run answers all twenty, the one that made it first and then the
// others in order of arrival; past the bound a request is dropped, and one that comes after the
// run makes the next run.
TEST(SharedRun, RequestsDuringARunWaitForItWithoutAThreadOfTheirOwn)
{
    StringRun shared(19);
    Answers answers;
    Support::Gate gate;
    std::atomic<int> runs{0};
    const auto slowRun = [&] {
        ++runs;
        gate.Pass();
        return std::string("list");
    };
    auto first = std::async(std::launch::async, [&] { return shared.Request(slowRun, answers.For(0)); });
    ASSERT_TRUE(gate.WaitForWaiting(1));
    for (int request = 1; request < 20; ++request)
        EXPECT_EQ(shared.Request(slowRun, answers.For(request)), Taken::Waits);
    EXPECT_EQ(shared.Waiting(), 19u);
    EXPECT_EQ(shared.Request(slowRun, answers.For(20)), Taken::Dropped);
    EXPECT_TRUE(answers.Given().empty());

    gate.Open();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(first.get(), Taken::Ran);
    EXPECT_EQ(runs.load(), 1);
    std::vector<std::string> expected;
    for (int request = 0; request < 20; ++request)
        expected.push_back(std::to_string(request) + ":list");
    EXPECT_EQ(answers.Given(), expected);

    EXPECT_EQ(shared.Request([] { return std::string("next"); }, answers.For(21)), Taken::Ran);
    EXPECT_EQ(answers.Given().back(), "21:next");
    EXPECT_EQ(shared.Waiting(), 0u);
}

// A run that fails answers every request with nothing; an answer that throws keeps none of the
// others from being given.
TEST(SharedRun, AFailedRunAnswersEveryRequestWithNothing)
{
    StringRun shared(4);
    Answers answers;
    Support::Gate gate;
    auto first = std::async(std::launch::async, [&] {
        return shared.Request(
            [&]() -> std::string {
                gate.Pass();
                throw std::runtime_error("no list");
            },
            [&](const std::string& result) {
                answers.For(0)(result);
                throw std::runtime_error("the answer failed");
            });
    });
    ASSERT_TRUE(gate.WaitForWaiting(1));
    EXPECT_EQ(shared.Request([] { return std::string("unused"); }, answers.For(1)), Taken::Waits);
    gate.Open();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(first.get(), Taken::Ran);
    EXPECT_EQ(answers.Given(), (std::vector<std::string>{"0:", "1:"}));
}

}  // namespace
