// The power actions: which command each keyword runs, and how a stop ends a command that hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "actions/power.h"
#include "platform/live_groups.h"
#include "support/files.h"
#include "support/markers.h"
#include "support/wait.h"

namespace {

TEST(PowerAction, RunsTheCommandOfItsKeywordOnly)
{
    struct Case {
        const char* keyword;
        const char* command;  // null: nothing runs
    };
    const Case cases[] = {
        {"SHUTDOWN", "shutdown -h -P now"},
        {"RESTART", "shutdown -r now"},
        {"HIBERNATE", "/usr/sbin/pm-hibernate"},
        {"SUSPEND", "/usr/sbin/pm-suspend"},
        {"shutdown", nullptr},
        {"POWEROFF", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> run;
        const int status = execute_power_action(c.keyword, [&run](const char* command) {
            run.push_back(command);
            return 7;
        });
        if (c.command) {
            EXPECT_EQ(std::vector<std::string>{c.command}, run);
            EXPECT_EQ(7, status);
        } else {
            EXPECT_TRUE(run.empty()) << (c.keyword ? c.keyword : "(null)");
            EXPECT_NE(0, status);
        }
    }
}

// A power command that hangs ends with the daemon's stop as a stopped script does: SIGTERM to its
// whole group, SIGKILL after the grace to what ignores it; a stop that came first kills it as it
// starts. The command marks that it has set its trap before the stop comes.
TEST(PowerAction, AStopEndsACommandThatHangs)
{
    struct Case {
        const char* what;
        std::string commandLine;
        bool stopFirst;
        int exitCode;
    };
    const Support::TempFolder folder;
    const std::string ready = folder / "ready";
    const std::string m = Support::UniqueSleepSeconds();
    const Case cases[] = {
        {"a tool that ends on SIGTERM", "sleep " + m + " & touch " + ready + "; wait", false, 143},
        {"a tool that ignores SIGTERM", "trap '' TERM; sleep " + m + " & touch " + ready + "; wait", false, 137},
        {"a stop before the start", "sleep " + m, true, 137},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(ready);
        Util::StopToken stop;
        ASSERT_TRUE(stop.Start());
        if (c.stopFirst)
            stop.Request();
        auto run = std::async(std::launch::async, [&] { return run_power_command(c.commandLine.c_str(), stop); });
        if (!c.stopFirst) {
            ASSERT_TRUE(Support::WaitUntil([&] { return std::filesystem::exists(ready); }));
            stop.Request();
        }
        ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(run.get(), c.exitCode);
        EXPECT_TRUE(Support::WaitUntil([&] { return Support::SleepCount(m) == 0; }));
        EXPECT_EQ(Util::LiveGroups::Count(), 0u);
    }
}

}  // namespace
