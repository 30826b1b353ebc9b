// The setting commands over a configuration file and state folder of the test's own.
#include <syslog.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "config/device_identity.h"
#include "daemon/setting_commands.h"
#include "daemon_fixtures.h"

namespace {

using DaemonTest::DaemonFixture;

TEST(SettingArguments, IndexAndValueAroundTheFirstSeparator)
{
    struct Case {
        std::string text;
        std::optional<IndexedArgument> expected;
    };
    const std::optional<int> outOfRange;
    const Case cases[] = {
        {"7[>x1x2x3x4x5<]secret", IndexedArgument{7, "secret"}},
        {"7[>x1x2x3x4x5<]a[>x1x2x3x4x5<]b", IndexedArgument{7, "a[>x1x2x3x4x5<]b"}},
        {"  42abc[>x1x2x3x4x5<]v", IndexedArgument{42, "v"}},
        {"abc[>x1x2x3x4x5<]v", IndexedArgument{0, "v"}},
        {"[>x1x2x3x4x5<]", IndexedArgument{0, ""}},
        {"-5[>x1x2x3x4x5<]v", IndexedArgument{-5, "v"}},
        {"2147483647[>x1x2x3x4x5<]v", IndexedArgument{INT_MAX, "v"}},
        {"2147483648[>x1x2x3x4x5<]v", IndexedArgument{outOfRange, "v"}},
        {"99999999999999999999[>x1x2x3x4x5<]v", IndexedArgument{outOfRange, "v"}},
        {"-99999999999999999999[>x1x2x3x4x5<]v", IndexedArgument{outOfRange, "v"}},
        {"7[>x1x2x3x4x5<", std::nullopt},
        {"secret", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(c.expected == split_indexed_argument(c.text)) << c.text;
}

class SettingCommandsTest : public DaemonFixture {
protected:
    std::string ConfigText() const
    {
        std::ifstream in(ConfigPath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SettingCommandsTest, PasswordIsStoredThenAcknowledged)
{
    {
        std::ofstream file(ConfigPath(), std::ios::trunc);
        file << R"(<?xml version="1.0" encoding="utf-8"?>
<config><Account Username="operator" Password="old-password"/><ComputerInformation Name="host-1" Group="Lab"/></config>
)";
    }
    ASSERT_TRUE(configuration().Read()) << (LogTexts().empty() ? "" : LogTexts().back());
    const std::string argument = "7[>x1x2x3x4x5<]n3w[>x1x2x3x4x5<]pw";
    EXPECT_EQ(std::optional<int>(7), change_password(&argument)) << "acknowledged";
    EXPECT_EQ("n3w[>x1x2x3x4x5<]pw", configuration().GetPassword());
    for (const std::string& text : LogTexts())
        EXPECT_EQ(std::string::npos, text.find("n3w")) << text;

    const std::string none = "no separator";
    EXPECT_FALSE(change_password(&none));
    EXPECT_EQ("n3w[>x1x2x3x4x5<]pw", configuration().GetPassword());
    EXPECT_TRUE(Logged(LOG_ERR, "Could not find index in password command arguments"));

    // An index beyond 32 bits would be acknowledged as another request: nothing changes.
    const std::string beyond = "4294967303[>x1x2x3x4x5<]other";
    EXPECT_FALSE(change_password(&beyond));
    EXPECT_EQ("n3w[>x1x2x3x4x5<]pw", configuration().GetPassword());
    EXPECT_TRUE(Logged(LOG_ERR, "Error changing password: the request index is out of range"));
}

TEST_F(SettingCommandsTest, AFailedWriteIsNotAcknowledged)
{
    std::filesystem::remove(ConfigPath());
    const std::string password = "7[>x1x2x3x4x5<]pw";
    const std::string token = "8[>x1x2x3x4x5<]tok";
    EXPECT_FALSE(change_password(&password));
    EXPECT_FALSE(change_token(&token));
    EXPECT_TRUE(Logged(LOG_ERR, "Error changing password: the configuration file was not written"));
    EXPECT_TRUE(Logged(LOG_ERR, "Error changing token: the configuration file was not written"));
}

TEST_F(SettingCommandsTest, TokenWithAndWithoutSeparator)
{
    const std::string plain = "plain-token";
    EXPECT_FALSE(change_token(&plain)) << "nothing to acknowledge";
    EXPECT_EQ("plain-token", configuration().GetToken());

    const std::string indexed = "9[>x1x2x3x4x5<]eyJ.indexed";
    EXPECT_EQ(std::optional<int>(9), change_token(&indexed));
    EXPECT_EQ("eyJ.indexed", configuration().GetToken());
    EXPECT_NE(std::string::npos, ConfigText().find("Token=\"eyJ.indexed\""));

    EXPECT_FALSE(change_token(nullptr));
    const std::string empty;
    EXPECT_FALSE(change_token(&empty));
    const std::string beyond = "4294967303[>x1x2x3x4x5<]eyJ.other";
    EXPECT_FALSE(change_token(&beyond));
    EXPECT_EQ("eyJ.indexed", configuration().GetToken());
    EXPECT_TRUE(Logged(LOG_ERR, "Error changing token: the request index is out of range"));
}

TEST_F(SettingCommandsTest, GroupAndMaintenanceModeReachTheFile)
{
    change_group_name_thread("Servers");
    EXPECT_EQ("Servers", configuration().GetGroupName());
    EXPECT_NE(std::string::npos, ConfigText().find("Group=\"Servers\""));
    EXPECT_TRUE(Logged(LOG_DEBUG, "Change group name to : Servers"));

    WriteConfiguration(R"(<ComputerInformation Name="host-1" Group="Lab"/><MaintenanceMode Enabled="false"/>)");
    set_maintenance_mode(true);
    EXPECT_TRUE(configuration().GetMaintenanceMode());
    EXPECT_NE(std::string::npos, ConfigText().find("<MaintenanceMode Enabled=\"true\""));
    set_maintenance_mode(false);
    EXPECT_FALSE(configuration().GetMaintenanceMode());
}

TEST_F(SettingCommandsTest, DisableRemovesTheAccountAndStops)
{
    disable_monitoring(agent_);
    EXPECT_FALSE(agent_.stop.Running());
    EXPECT_EQ(std::string::npos, ConfigText().find("<Account"));
    EXPECT_EQ("", configuration().GetToken());
}

TEST_F(SettingCommandsTest, EraseRemovesConfigurationStateAndDatabase)
{
    const std::filesystem::path state = folder_ / "state";
    std::filesystem::create_directories(state / "update");
    std::ofstream(state / "vexholm.id") << "id";
    std::ofstream(state / "update" / "package") << "x";
    const std::filesystem::path database = folder_ / "agent.db";
    std::ofstream(database) << "db";
    agent_.identity = std::make_unique<Core::DeviceIdentity>(agent_.utilFactory, state.string());

    erase_settings(agent_, database.string());
    EXPECT_FALSE(agent_.stop.Running());
    EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
    EXPECT_TRUE(std::filesystem::is_empty(state));
    EXPECT_FALSE(std::filesystem::exists(database));

    // A database that is already gone is no error.
    EXPECT_NO_THROW(erase_settings(agent_, database.string()));
}

}  // namespace
