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

}  // namespace
