// Debug lines: written at LOG_DEBUG only while the installed source says so, asked at each call.
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>

#include "platform/log.h"
#include "support/log_capture.h"

namespace {

std::atomic<bool> debug_flag{false};

TEST(DebugLines, FollowTheSourceAtEachCall)
{
    Support::ClearLog();
    Log::SetDebugSource(nullptr);
    Log::Debug("no source %d", 1);
    EXPECT_FALSE(Log::Debugging());

    Log::SetDebugSource([] { return debug_flag.load(); });
    Log::Debug("off %d", 2);
    debug_flag = true;
    EXPECT_TRUE(Log::Debugging());
    Log::Debug("on %d %s", 3, "x");
    debug_flag = false;
    Log::Debug("off again");
    Log::SetDebugSource(nullptr);

    const std::vector<Support::LogLine> lines = Support::LoggedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_DEBUG);
    EXPECT_EQ(lines[0].text, "on 3 x");
}

}  // namespace
