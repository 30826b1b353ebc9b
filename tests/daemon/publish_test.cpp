// The main loop's registrations against the fake service, over a monotonic clock and a wall
// clock of the test's own.
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/dispatcher.h"
#include "daemon/main_loop.h"
#include "daemon/registration.h"
#include "daemon_exchange.h"
#include "support/data_fakes.h"
#include "support/log_capture.h"

namespace ServiceTest {
namespace {

class PublishTest : public DaemonExchangeTest {
protected:
    void SetUp() override
    {
        DaemonExchangeTest::SetUp();
        if (IsSkipped())
            return;
        auto source = std::make_unique<Fake::DataSource>();
        Fake::OsAndSystem collectors(*source);
        daemon_.agent.dataSource = std::move(source);
    }
};

// Passes 11 s apart, the wall clock stepping a day back within the fourth publish and two days
// forward within the eighth: the full registration comes every 59 s of the monotonic clock, the
// "Start publish" lines show the wall clock.
TEST_F(PublishTest, FullRegistrationKeepsItsPeriodWhenTheWallClockSteps)
{
    constexpr std::time_t kDay = 24 * 60 * 60;
    constexpr std::time_t kWallStart = 1700000000;
    set_refresh_intervals(daemon_.agent.registration, 10, 10);
    long long seconds = 0;
    std::time_t wall = kWallStart;
    int publishes = 0;
    const MonotonicClock now = [&seconds] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds));
    };
    Dispatcher dispatcher(daemon_.context, DispatcherActions{});
    MainLoopSteps steps;
    steps.now = now;
    steps.wallTime = [&wall] { return wall; };
    steps.sleep = [&](std::chrono::steady_clock::duration pause) {
        seconds += std::chrono::duration_cast<std::chrono::seconds>(pause).count();
        wall += std::chrono::duration_cast<std::chrono::seconds>(pause).count();
    };
    steps.publish = [&] {
        const bool commands = publish(daemon_.context, dispatcher, now);
        ++publishes;
        wall += publishes == 4 ? -kDay : publishes == 8 ? 2 * kDay : 0;
        return commands;
    };
    const FileTime fileTime = std::chrono::system_clock::time_point();
    steps.configurationFileTime = [fileTime] { return fileTime; };
    steps.configurationChanged = [] {};
    MainLoop loop(daemon_.agent, steps, std::nullopt, true, fileTime);
    for (int pass = 0; pass < 13; ++pass)
        ASSERT_TRUE(loop.RunPass());

    std::vector<std::string> road;
    for (const RecordedRequest& request : fake->Requests())
        road.push_back(request.operation == "RegisterLinuxComputer" ? "full" : request.operation);
    const std::vector<std::string> light(5, "RegisterOnline");
    std::vector<std::string> expected = {"full"};
    for (int period = 0; period < 2; ++period) {
        expected.insert(expected.end(), light.begin(), light.end());
        expected.push_back("full");
    }
    EXPECT_EQ(road, expected) << "publishes at 1, 12, 23 ... 133 s";
    ExpectRequestsChecked();

    std::vector<std::string> lines, expectedLines;
    for (const Support::LogLine& line : Support::LoggedLines()) {
        if (line.text.rfind("Start publish: ", 0) == 0)
            lines.push_back(line.text.substr(15));
    }
    for (int publish = 1; publish <= 13; ++publish)
        expectedLines.push_back(Support::LocalTimeText(kWallStart + 1 + 11 * (publish - 1) - (publish > 4 ? kDay : 0) +
                                                       (publish > 8 ? 2 * kDay : 0)));
    EXPECT_EQ(lines, expectedLines);
}

}  // namespace
}  // namespace ServiceTest
