// The service and logged-in-user converters and the elapsed-time text.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "daemon/record_converters.h"

namespace {

TEST(RecordConverters, ServiceStatesMapToControllerStatuses)
{
    const std::pair<int, int> cases[] = {
        {0, ns1__ServiceControllerStatus__Stopped},         {1, ns1__ServiceControllerStatus__StartPending},
        {2, ns1__ServiceControllerStatus__StopPending},     {3, ns1__ServiceControllerStatus__Running},
        {4, ns1__ServiceControllerStatus__ContinuePending}, {5, ns1__ServiceControllerStatus__PausePending},
        {6, ns1__ServiceControllerStatus__Paused},          {7, ns1__ServiceControllerStatus__Stopped},
        {-1, ns1__ServiceControllerStatus__Stopped},
    };
    for (const auto& [state, status] : cases)
        EXPECT_EQ(status, convert_service_state(state)) << state;
}

TEST(RecordConverters, ServicesPointIntoTheCollectedList)
{
    std::vector<Data::ServiceData> services(2);
    services[0] = {"ssh.service", "OpenSSH server", Data::ServiceState::Running, false};
    services[1] = {"gone", "gone", Data::ServiceState::Stopped, true};
    ConvertedServices converted = convert_services(services);
    const std::vector<ns1__InstalledService*> array = make_array_of_installed_service(converted);
    ASSERT_EQ(2u, array.size());
    EXPECT_EQ(&services[0].name, array[0]->Name);
    EXPECT_EQ("OpenSSH server", *array[0]->DisplayName);
    EXPECT_EQ(ns1__ServiceControllerStatus__Running, array[0]->Status);
    EXPECT_FALSE(array[0]->CanStop || array[0]->CanPauseAndContinue || array[0]->IsDisabled);
    EXPECT_FALSE(*array[0]->IsMissed);
    EXPECT_EQ(ns1__ServiceControllerStatus__Stopped, array[1]->Status);
    EXPECT_TRUE(*array[1]->IsMissed);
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
    const std::time_t input = std::time(nullptr) - 30;
    known.lastInputTime = std::chrono::system_clock::from_time_t(input);
    known.logonTime = std::chrono::system_clock::now() - std::chrono::hours(2);
    Data::SessionData unknown;
    unknown.displayName = "ro\xc3ot";
    unknown.clientName = "Local";

    ConvertedLoggedInUsers converted = convert_logged_in_users({known, unknown});
    const ConvertedLoggedInUsers moved = std::move(converted);
    ConvertedLoggedInUsers& users = const_cast<ConvertedLoggedInUsers&>(moved);
    const std::vector<ns1__LoggedInUser*> array = make_array_of_logged_in_user(users);
    ASSERT_EQ(2u, array.size());
    EXPECT_EQ(77, array[0]->SessionId);
    EXPECT_EQ("Ana Lopes", *array[0]->Username) << "the display name, not the user name";
    EXPECT_EQ("10.0.0.9", *array[0]->ClientIPAddress);
    EXPECT_EQ("Active", *array[0]->ConnectionState);
    EXPECT_EQ(0u, array[0]->LoginTime->rfind("2 hours, ", 0)) << *array[0]->LoginTime;
    char expected[64];
    ASSERT_NE(nullptr, ctime_r(&input, expected));
    EXPECT_EQ(expected, *array[0]->IdleTime);
    EXPECT_EQ('\n', array[0]->IdleTime->back());
    EXPECT_EQ(nullptr, array[0]->ClientName);
    EXPECT_EQ(nullptr, array[0]->WindowStationName);

    EXPECT_EQ("?", *array[1]->LoginTime);
    EXPECT_EQ("?", *array[1]->IdleTime);
    EXPECT_EQ(array[1]->LoginTime, array[1]->IdleTime) << "one shared text";
    EXPECT_EQ("Local", *array[1]->ClientIPAddress);
    EXPECT_EQ("root", *array[1]->Username) << "made valid UTF-8";
}

}  // namespace
