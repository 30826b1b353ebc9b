// The main loop's arithmetic over a clock and a sleep of the test's own.
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "daemon/main_loop.h"
#include "daemon/registration.h"
#include "daemon/startup.h"
#include "daemon_fixtures.h"

namespace {

using namespace std::chrono_literals;
using DaemonTest::DaemonFixture;

constexpr long long kStart = 1'000'000'000;  // milliseconds on the monotonic clock
constexpr std::time_t kWallStart = 1'700'000'000;

std::chrono::steady_clock::time_point At(long long milliseconds)
{
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(milliseconds));
}

// Drives a MainLoop: every sleep moves the clocks, publish may take time, step the wall clock,
// answer with commands or throw; the sleeps of a pass are kept.
class LoopTest : public DaemonFixture {
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        steps_.now = [this] { return At(now_); };
        steps_.wallTime = [this] { return wall_; };
        steps_.sleep = [this](std::chrono::steady_clock::duration pause) {
            const long long milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(pause).count();
            now_ += milliseconds;
            wall_ += milliseconds / 1000;
            sleeps_.push_back(milliseconds);
            if (stopWhenSleeping_)
                agent_.stop.Request();
        };
        steps_.publish = [this] {
            ++publishes_;
            now_ += publishMs_;
            wall_ += publishMs_ / 1000 + (wallSteps_.count(publishes_) ? wallSteps_.at(publishes_) : 0);
            if (publishThrows_)
                throw std::runtime_error("publish failed");
            return publishReturns_;
        };
        steps_.configurationFileTime = [this] { return fileTime_; };
        steps_.configurationChanged = [this] { ++configurationReads_; };
    }

    MainLoop Make(std::optional<std::chrono::steady_clock::time_point> startTime = At(kStart), bool startupDone = false)
    {
        return MainLoop(agent_, steps_, startTime, startupDone, fileTime_);
    }

    // One pass; the whole seconds of the refresh sleep it took (0 for none). Its last sleep also
    // holds the next pass's one-second tick.
    int Pass(MainLoop& loop)
    {
        sleeps_.clear();
        EXPECT_TRUE(loop.RunPass());
        return sleeps_.empty() ? 0 : static_cast<int>(sleeps_.back() / 1000 - 1);
    }
    // Seconds since the start, as the events are named.
    std::string Elapsed() const { return std::to_string((now_ - kStart) / 1000); }

    MainLoopSteps steps_;
    long long now_ = kStart;  // milliseconds
    std::time_t wall_ = kWallStart;
    std::map<int, std::time_t> wallSteps_;  // the wall clock's step within a publish, by its number from 1
    std::vector<long long> sleeps_;  // milliseconds
    bool stopWhenSleeping_ = false;
    int publishes_ = 0;
    long long publishMs_ = 0;
    bool publishReturns_ = false;
    bool publishThrows_ = false;
    FileTime fileTime_ = std::chrono::system_clock::time_point(std::chrono::seconds(42));
    int configurationReads_ = 0;
};

TEST_F(LoopTest, SleepGrowsOneSecondEverySixQuietPassesUpToTheMaximum)
{
    MainLoop loop = Make();
    std::vector<int> road;
    for (int pass = 0; pass < 6 * 11 + 12; ++pass)
        road.push_back(Pass(loop));

    std::vector<int> expected;
    for (int sleep = 5; sleep < 15; ++sleep)
        expected.insert(expected.end(), 6, sleep);
    expected.insert(expected.end(), road.size() - expected.size(), 15);
    EXPECT_EQ(expected, road);
    for (const std::string& text : LogTexts())
        EXPECT_EQ(std::string::npos, text.find("Publish will sleep for")) << text;
    EXPECT_TRUE(Logged(LOG_DEBUG, "Publish took: 0s"));
}

TEST_F(LoopTest, EveryPassAfterTheFirstWakesOnce)
{
    MainLoop loop = Make();
    Pass(loop);
    EXPECT_EQ((std::vector<long long>{1000, 6000}), sleeps_) << "the tick, then the refresh sleep with the next tick";
    for (int pass = 0; pass < 8; ++pass) {
        Pass(loop);
        EXPECT_EQ(1u, sleeps_.size()) << pass;
    }
    publishMs_ = 9000;
    EXPECT_EQ(0, Pass(loop));
    EXPECT_EQ(std::vector<long long>{1000}, sleeps_) << "no refresh sleep: the tick alone";

    // A stop during the refresh sleep ends the loop before another registration.
    publishMs_ = 0;
    stopWhenSleeping_ = true;
    const int publishes = publishes_;
    EXPECT_TRUE(loop.RunPass());
    EXPECT_FALSE(loop.RunPass());
    EXPECT_EQ(publishes + 1, publishes_);
}

TEST_F(LoopTest, SleepIsCutToALoweredMaximumWithItsLine)
{
    MainLoop loop = Make();
    for (int pass = 0; pass < 18; ++pass)
        Pass(loop);
    ASSERT_EQ(3, loop.BackOff());

    agent_.registration.maxRefreshInterval = 6;
    EXPECT_EQ(6, Pass(loop));
    EXPECT_EQ(6, Pass(loop));
    const std::vector<std::string> texts = LogTexts();
    EXPECT_EQ(2, std::count(texts.begin(), texts.end(), "Publish will sleep for: 6"));
}

TEST_F(LoopTest, CommandsOrAnExceptionResetTheBackOff)
{
    MainLoop loop = Make();
    for (int pass = 0; pass < 13; ++pass)
        Pass(loop);
    ASSERT_EQ(7, Pass(loop));

    publishReturns_ = true;
    EXPECT_EQ(5, Pass(loop));
    EXPECT_EQ(0, loop.BackOff());

    publishReturns_ = false;
    for (int pass = 0; pass < 6; ++pass)
        Pass(loop);
    ASSERT_EQ(6, Pass(loop));
    publishThrows_ = true;
    Support::ClearLog();
    EXPECT_EQ(5, Pass(loop));
    EXPECT_TRUE(Logged(LOG_ERR, "publish failed"));
    for (const std::string& text : LogTexts())
        EXPECT_EQ(std::string::npos, text.find("Publish took")) << "no duration after an exception";
}

TEST_F(LoopTest, APublishLongerThanTheIntervalSkipsTheSleep)
{
    struct Case {
        int publishSeconds;
        int expectedSleep;
        const char* line;
    };
    const Case cases[] = {
        {2, 3, nullptr},
        {5, 0, nullptr},
        {7, 0, "Publish will not sleep  because: -2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.publishSeconds);
        Support::ClearLog();
        MainLoop loop = Make();
        publishMs_ = c.publishSeconds * 1000;
        EXPECT_EQ(c.expectedSleep, Pass(loop));
        EXPECT_TRUE(Logged(LOG_DEBUG, "Publish took: " + std::to_string(c.publishSeconds) + "s"));
        if (c.line) {
            EXPECT_TRUE(Logged(LOG_DEBUG, c.line));
        }
        for (const std::string& text : LogTexts())
            EXPECT_TRUE(c.line || text.find("will not sleep") == std::string::npos) << text;
    }
}

// A publish that takes part of a second keeps the pass's pace: while it takes less than the
// interval, publishes start the interval and the tick apart (6 s); the lines count whole seconds.
TEST_F(LoopTest, PublishesKeepTheirPaceWhateverPartOfASecondTheyTake)
{
    struct Case {
        long long publishMs, sleepMs;
        const char* took;
    };
    const Case cases[] = {
        {0, 5000, "Publish took: 0s"}, {900, 4100, "Publish took: 0s"}, {1500, 3500, "Publish took: 1s"},
        {4999, 1, "Publish took: 4s"}, {5900, 0, "Publish took: 5s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.publishMs);
        Support::ClearLog();
        std::vector<long long> starts;
        steps_.publish = [&] {
            starts.push_back(now_);
            now_ += c.publishMs;
            return false;
        };
        MainLoop loop = Make();
        for (int pass = 0; pass < 4; ++pass)
            Pass(loop);
        EXPECT_EQ((std::vector<long long>{c.sleepMs + 1000}), sleeps_) << "the refresh sleep with the next tick";
        for (std::size_t i = 1; i < starts.size(); ++i)
            EXPECT_EQ(starts[i] - starts[i - 1], std::max<long long>(6000, c.publishMs + 1000)) << i;
        EXPECT_TRUE(Logged(LOG_DEBUG, c.took));
        for (const std::string& text : LogTexts())
            EXPECT_EQ(std::string::npos, text.find("will not sleep")) << text;
    }
}

TEST_F(LoopTest, StartupStepsRunOnceAfterTheirDelaysAndTheUpdateCheckOnTheFirstPassAndEvery108000s)
{
    AgentSettings settings;
    settings.SyslogSettings.EnableSyslog = false;  // a value, either value, enables the report test
    settings.SyslogSettings.EnableSyslogReport = true;
    Core::EffectiveSettings::Instance().ResetToConfiguration(settings);

    std::vector<std::string> events;
    steps_.sendStartupNotification = [&] { events.push_back("startup@" + Elapsed()); };
    steps_.startStatusReport = [&] { events.push_back("status@" + Elapsed()); };
    steps_.startUpdateCheck = [&](bool first) {
        events.push_back(std::string(first ? "update-first@" : "update@") + Elapsed());
    };
    MainLoop loop = Make();
    Pass(loop);  // at 1 s
    Pass(loop);  // at 7 s: more than 5
    Pass(loop);  // at 13 s: more than 10
    Pass(loop);
    publishMs_ = 108000000;
    Pass(loop);
    publishMs_ = 0;
    Pass(loop);
    Pass(loop);

    const std::vector<std::string> expected = {"update-first@1", "startup@7", "status@13", "update@108026"};
    EXPECT_EQ(expected, events);
}

// Publishes of 2 s, the wall clock stepping a day back within the second and two days forward
// within the fourth: the delays and the sleeps follow the monotonic clock, the "Start publish"
// lines the wall clock.
TEST_F(LoopTest, WallClockStepsMoveOnlyTheStartPublishLines)
{
    constexpr std::time_t kDay = 24 * 60 * 60;
    AgentSettings settings;
    settings.SyslogSettings.EnableSyslog = true;
    settings.SyslogSettings.EnableSyslogReport = true;
    Core::EffectiveSettings::Instance().ResetToConfiguration(settings);
    std::vector<std::string> events;
    steps_.sendStartupNotification = [&] { events.push_back("startup@" + Elapsed()); };
    steps_.startStatusReport = [&] { events.push_back("status@" + Elapsed()); };
    steps_.startUpdateCheck = [&](bool) { events.push_back("update@" + Elapsed()); };
    publishMs_ = 2000;
    wallSteps_ = {{2, -kDay}, {4, 2 * kDay}};
    MainLoop loop = Make();
    std::vector<int> road;
    for (int pass = 0; pass < 5; ++pass)
        road.push_back(Pass(loop));

    EXPECT_EQ((std::vector<int>{3, 3, 3, 3, 3}), road);
    EXPECT_EQ((std::vector<std::string>{"update@1", "startup@7", "status@13"}), events);
    std::vector<std::string> lines;
    for (const std::string& text : LogTexts()) {
        if (text.rfind("Start publish: ", 0) == 0)
            lines.push_back(text.substr(15));
        else if (text.rfind("Publish took: ", 0) == 0) {
            EXPECT_EQ("Publish took: 2s", text);
        }
    }
    const std::vector<std::string> expected = {
        Support::LocalTimeText(kWallStart + 1),         Support::LocalTimeText(kWallStart + 7),
        Support::LocalTimeText(kWallStart + 13 - kDay), Support::LocalTimeText(kWallStart + 19 - kDay),
        Support::LocalTimeText(kWallStart + 25 + kDay),
    };
    EXPECT_EQ(expected, lines);
}

TEST_F(LoopTest, WithoutServerInformationTheDelaysHavePassed)
{
    std::vector<std::string> events;
    steps_.sendStartupNotification = [&] { events.push_back("startup"); };
    steps_.startUpdateCheck = [&](bool first) { events.push_back(first ? "update-first" : "update"); };
    MainLoop loop = Make(std::nullopt);
    Pass(loop);
    Pass(loop);
    EXPECT_EQ((std::vector<std::string>{"startup", "update-first"}), events);
}

TEST_F(LoopTest, StatusReportWaitsForItsSettingsAndTheUpdatedAgentSendsNoStartupNotification)
{
    int reports = 0;
    int notifications = 0;
    steps_.startStatusReport = [&] { ++reports; };
    steps_.sendStartupNotification = [&] { ++notifications; };
    MainLoop loop = Make(std::nullopt, /*startupDone=*/true);
    Pass(loop);
    Pass(loop);
    EXPECT_EQ(0, reports) << "no syslog settings: the test repeats";

    AgentSettings settings;
    settings.SyslogSettings.EnableSyslog = true;
    settings.SyslogSettings.EnableSyslogReport = true;
    Core::EffectiveSettings::Instance().ResetToConfiguration(settings);
    Pass(loop);
    Pass(loop);
    EXPECT_EQ(1, reports);
    EXPECT_EQ(0, notifications);
}

TEST_F(LoopTest, AChangedConfigurationFileIsReadOnce)
{
    MainLoop loop = Make();
    Pass(loop);
    EXPECT_EQ(0, configurationReads_);
    fileTime_ = std::chrono::system_clock::time_point(std::chrono::seconds(43));
    Pass(loop);
    Pass(loop);
    EXPECT_EQ(1, configurationReads_);
}

TEST_F(LoopTest, AnUnreadableConfigurationEndsWithOneUnlessAStopWasRequested)
{
    MainLoop loop = Make();
    Pass(loop);
    fileTime_.reset();
    EXPECT_FALSE(loop.RunPass());
    EXPECT_EQ(1, loop.ExitStatus());
    EXPECT_TRUE(Logged(LOG_ERR, "Failed to access config"));

    // The configuration was erased by a command that also stopped the daemon.
    Support::ClearLog();
    fileTime_ = std::chrono::system_clock::time_point(std::chrono::seconds(42));
    steps_.publish = [this] {
        fileTime_.reset();
        agent_.stop.Request();
        return true;
    };
    MainLoop stopping = Make();
    EXPECT_TRUE(stopping.RunPass());
    EXPECT_FALSE(stopping.RunPass());
    EXPECT_EQ(0, stopping.Run());
    EXPECT_FALSE(Logged(LOG_ERR, "Failed to access config"));
}

TEST_F(LoopTest, AStopDuringPublishSkipsTheSleepAndEndsTheLoop)
{
    steps_.publish = [this] {
        agent_.stop.Request();
        return false;
    };
    MainLoop loop = Make();
    EXPECT_EQ(0, Pass(loop));
    EXPECT_FALSE(loop.RunPass());
    EXPECT_EQ(0, loop.Run());
}

TEST_F(LoopTest, AStopDuringTheTickEndsTheLoopWithoutPublishing)
{
    steps_.sleep = [this](std::chrono::steady_clock::duration) { agent_.stop.Request(); };
    MainLoop loop = Make();
    EXPECT_FALSE(loop.RunPass());
    EXPECT_EQ(0, publishes_);
}

TEST_F(LoopTest, AStopRequestEndsTheRealSleepAtOnce)
{
    std::thread stopper([this] {
        std::this_thread::sleep_for(50ms);
        agent_.stop.Request();
    });
    EXPECT_FALSE(agent_.stop.WaitFor(std::chrono::hours(1)));
    stopper.join();
    EXPECT_FALSE(agent_.stop.Running());
}

TEST_F(LoopTest, AStopBeforeTheStartIsKept)
{
    Agent agent;
    agent.stop.Request();
    EXPECT_FALSE(agent.stop.Start());
    EXPECT_FALSE(agent.stop.Running());
}

TEST(RefreshIntervals, AreAtLeastOneAndTheMaximumAtLeastTheMinimum)
{
    struct Case {
        int minimum, maximum, expectedMinimum, expectedMaximum;
    };
    const Case cases[] = {
        {5, 15, 5, 15}, {1, 2, 1, 2}, {0, -3, 1, 1}, {-1, 10, 1, 10}, {10, 4, 10, 10}, {3, 0, 3, 3},
    };
    RegistrationState registration;
    for (const Case& c : cases) {
        set_refresh_intervals(registration, c.minimum, c.maximum);
        EXPECT_EQ(c.expectedMinimum, registration.minRefreshInterval) << c.minimum << "," << c.maximum;
        EXPECT_EQ(c.expectedMaximum, registration.maxRefreshInterval) << c.minimum << "," << c.maximum;
    }
}

class ReadConfigurationTest : public DaemonFixture {};

TEST_F(ReadConfigurationTest, FillsAMissingNameFromTheHostAndAMissingGroupWithDefault)
{
    WriteConfiguration(R"(<ComputerInformation Name="" Group=""/>)");
    UseFakeDataSource().system.hostName = "board-7";
    ASSERT_TRUE(read_configuration(agent_));
    EXPECT_EQ("board-7", configuration().GetComputerName());
    EXPECT_EQ("Default", configuration().GetGroupName());

    // Written to the file as well.
    Core::Configuration again(agent_.utilFactory, ConfigPath());
    ASSERT_TRUE(again.Read());
    EXPECT_EQ("board-7", again.GetComputerName());
    EXPECT_EQ("Default", again.GetGroupName());
}

TEST_F(ReadConfigurationTest, KeepsAConfiguredName)
{
    WriteConfiguration(R"(<ComputerInformation Name="named" Group="Lab"/>)");
    UseFakeDataSource().system.hostName = "board-7";
    ASSERT_TRUE(read_configuration(agent_));
    EXPECT_EQ("named", configuration().GetComputerName());
    EXPECT_EQ("Lab", configuration().GetGroupName());
}

TEST_F(ReadConfigurationTest, WithoutAHostNameTakesTheDistributionsName)
{
    WriteConfiguration(R"(<ComputerInformation Name="" Group="Lab"/>)");
    UseFakeDataSource();
    ASSERT_TRUE(read_configuration(agent_));
    std::ifstream release("/etc/os-release");
    std::string line, pretty;
    while (std::getline(release, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0)
            pretty = line.substr(12);
    }
    if (pretty.empty())
        GTEST_SKIP() << "no PRETTY_NAME on this host";
    pretty.erase(std::remove(pretty.begin(), pretty.end(), '"'), pretty.end());
    EXPECT_EQ(pretty.substr(0, 6), configuration().GetComputerName().substr(0, 6));
}

TEST_F(ReadConfigurationTest, FailsForAnUnreadableFile)
{
    std::ofstream(ConfigPath(), std::ios::trunc) << "<config>";
    EXPECT_FALSE(read_configuration(agent_));
}

}  // namespace
