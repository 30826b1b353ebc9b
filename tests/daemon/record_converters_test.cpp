// The service and logged-in-user converters and the elapsed-time text.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "daemon/record_converters.h"

namespace {

TEST(RecordConverters, ServiceStatesMapToControllerStatuses)
{
    using Status = Core::ServiceControllerStatus;
    const std::pair<int, Status> cases[] = {
        {0, Status::Stopped},         {1, Status::StartPending}, {2, Status::StopPending},
        {3, Status::Running},         {4, Status::ContinuePending}, {5, Status::PausePending},
        {6, Status::Paused},          {7, Status::Stopped},      {-1, Status::Stopped},
    };
    for (const auto& [state, status] : cases)
        EXPECT_EQ(status, convert_service_state(state)) << state;
}

TEST(RecordConverters, ServicesKeepTheCollectedValues)
{
    std::vector<Data::ServiceData> services(2);
    services[0] = {"ssh.service", "OpenSSH server", Data::ServiceState::Running, false};
    services[1] = {"gone", "gone", Data::ServiceState::Stopped, true};
    const std::vector<Core::InstalledServiceRecord> array = convert_services(services);
    ASSERT_EQ(2u, array.size());
    EXPECT_EQ("ssh.service", array[0].name);
    EXPECT_EQ("OpenSSH server", array[0].displayName);
    EXPECT_EQ(Core::ServiceControllerStatus::Running, array[0].status);
    EXPECT_FALSE(array[0].canStop);
    EXPECT_FALSE(array[0].isMissed);
    EXPECT_EQ(Core::ServiceControllerStatus::Stopped, array[1].status);
    EXPECT_TRUE(array[1].isMissed);
}

TEST(RecordConverters, ElapsedTimeTextLeavesOutZeroPartsButNotSeconds)
{
    const std::time_t now = 2000000000;
    const std::pair<std::time_t, const char*> cases[] = {
        {86400 + 3600 + 60 + 1, "1 days, 1 hours, 1 minutes, 1 seconds"},
        {59, "59 seconds"},
        {0, "0 seconds"},
        {3600, "1 hours, 0 seconds"},
        {2 * 86400 + 120, "2 days, 2 minutes, 0 seconds"},
    };
    for (const auto& [ago, text] : cases)
        EXPECT_EQ(text, elapsed_time_text(now - ago, now)) << ago;
}

TEST(RecordConverters, LoggedInUsersOwnTheirTextsAndShowUnknownTimesAsQuestionMarks)
{
    Data::SessionData known;
    known.sessionId = 77;
    known.userName = "ana";
    known.displayName = "Ana Lopes";
    known.clientName = "10.0.0.9";
    known.state = "Active";
    const auto now = std::chrono::system_clock::from_time_t(2000000000);
    const std::time_t input = 2000000000 - 30;
    known.lastInputTime = std::chrono::system_clock::from_time_t(input);
    known.logonTime = now - std::chrono::hours(2);
    Data::SessionData unknown;
    unknown.displayName = "ro\xc3ot";
    unknown.clientName = "Local";

    const std::vector<Core::LoggedInUserRecord> array = convert_logged_in_users({known, unknown}, now);
    ASSERT_EQ(2u, array.size());
    EXPECT_EQ(77, array[0].sessionId);
    EXPECT_EQ("Ana Lopes", array[0].username) << "the display name, not the user name";
    EXPECT_EQ("10.0.0.9", array[0].clientIpAddress);
    EXPECT_EQ("Active", array[0].connectionState);
    EXPECT_EQ("2 hours, 0 seconds", array[0].loginTime);
    char expected[64];
    ASSERT_NE(nullptr, ctime_r(&input, expected));
    EXPECT_EQ(expected, array[0].idleTime);
    EXPECT_EQ('\n', array[0].idleTime.back());

    EXPECT_EQ("?", array[1].loginTime);
    EXPECT_EQ("?", array[1].idleTime);
    EXPECT_EQ("Local", array[1].clientIpAddress);
    EXPECT_EQ("root", array[1].username) << "made valid UTF-8";
}

}  // namespace
