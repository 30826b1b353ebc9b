// The power actions: which command each keyword runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/power.h"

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

}  // namespace
