// The display names of the service's commands.
#include <gtest/gtest.h>

#include "service/command_names.h"

namespace {

TEST(CommandDisplayName, CoversTheWholeTableAndNumbersOutsideIt)
{
    EXPECT_EQ("Idle", command_display_name(0));
    EXPECT_EQ("Change device name", command_display_name(362));
    EXPECT_EQ("Install Merrow Backup agent", command_display_name(338));
    EXPECT_EQ(command_display_name(240), command_display_name(242));
    EXPECT_EQ("Get Exchange Receive Connector", command_display_name(258));
    EXPECT_EQ("363", command_display_name(363));
    EXPECT_EQ("-1", command_display_name(-1));
    for (int command = 0; command < static_cast<int>(kCommandCount); ++command)
        EXPECT_FALSE(command_display_name(command).empty()) << command;
}

TEST(CommandWireName, IsTheServicesNameAndNumbersOutsideTheTable)
{
    EXPECT_EQ("UNKNOWN", command_wire_name(0));
    EXPECT_EQ("GET_LOGGEDINUSERS", command_wire_name(10));
    EXPECT_EQ("STOP_MONITORING_SERVICE", command_wire_name(21));
    EXPECT_EQ("GET_FILE_CONTENT", command_wire_name(79));
    EXPECT_EQ("363", command_wire_name(363));
    EXPECT_EQ("-1", command_wire_name(-1));
}

}  // namespace
