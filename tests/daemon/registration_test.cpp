// The registration key, the choice between the full and the light registration, and the record
// of the full one.
#include "config/supported_features.h"
#include "daemon/record_converters.h"
#include "daemon/registration.h"
#include "daemon_fixtures.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;
using DaemonTest::DaemonFixture;

class RegistrationTest : public DaemonFixture {
protected:
    std::string Features() const { return FormatServerFeatures(server_features.Get()); }
};

TEST_F(RegistrationTest, KeyJoinsNameGroupFeaturesAndMaintenance)
{
    EXPECT_EQ("", get_registration_key(agent_)) << "no data source";

    const Fake::OsAndSystem source = UseFakeDataSource();
    source.system.hostName = "board-1";
    struct Case {
        const char* elements;
        std::optional<std::string> host;
        std::string expected;  // before the features
        std::string maintenance;
    };
    const Case cases[] = {
        {R"(<ComputerInformation Name="web-01" Group="Servers"/>)", "board-1", "web-01-Servers-forever-", "0"},
        {R"(<ComputerInformation Name="" Group=""/>)", "board-1", "board-1-Default-forever-", "0"},
        {R"(<ComputerInformation Name="" Group="Lab"/>)", std::nullopt, "Unknown-Lab-forever-", "0"},
        {"<ComputerInformation Name=\"\x01\x02\" Group=\"Lab\"/>", "board-1", "board-1-Lab-forever-", "0"},
        {R"(<MaintenanceMode>true</MaintenanceMode><ComputerInformation Name="n" Group="g"/>)", "board-1",
         "n-g-forever-", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        WriteConfiguration(c.elements);
        source.system.hostName = c.host;
        EXPECT_EQ(c.expected + Features() + "-" + c.maintenance, get_registration_key(agent_));
    }
}

TEST_F(RegistrationTest, FullRegistrationWhenNoneYetAfter59SecondsOrWhenTheKeyChanges)
{
    UseFakeDataSource();
    RegistrationState& registration = agent_.registration;
    const std::chrono::steady_clock::time_point last(std::chrono::hours(1000));
    EXPECT_TRUE(should_register_computer(agent_, last)) << "no registration yet";

    registration.key = get_registration_key(agent_);
    registration.lastFullRegistration = last;
    EXPECT_FALSE(should_register_computer(agent_, last + 58s));
    EXPECT_TRUE(should_register_computer(agent_, last + 59s));

    WriteConfiguration(R"(<ComputerInformation Name="host-1" Group="Other"/>)");
    EXPECT_TRUE(should_register_computer(agent_, last)) << "group changed";
    registration.key = get_registration_key(agent_);
    EXPECT_FALSE(should_register_computer(agent_, last));
    WriteConfiguration(R"(<MaintenanceMode>true</MaintenanceMode><ComputerInformation Name="host-1" Group="Other"/>)");
    EXPECT_TRUE(should_register_computer(agent_, last)) << "maintenance mode";
}

TEST_F(RegistrationTest, WithoutDataSourceNothingIsSent)
{
    Dispatcher dispatcher(context_, DispatcherActions{});
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    EXPECT_FALSE(RegisterComputer(context_, dispatcher, now));
    EXPECT_TRUE(should_register_computer(agent_, now));
    EXPECT_FALSE(agent_.registration.lastFullRegistration);
}

TEST_F(RegistrationTest, RecordCarriesTheComputersState)
{
    const Fake::OsAndSystem source = UseFakeDataSource();
    source.system.hostName = "board-1";
    source.system.machine = "armv7l";
    source.os.os = Data::OsData{"Debian GNU/Linux 12 (bookworm)", "12", std::nullopt};
    source.os.sessions = std::vector<Data::SessionData>(3);
    source.os.bootTime = std::chrono::system_clock::now() - 25h - 90s;
    agent_.usageFigures.AddMemorySample(1, 3);
    agent_.usageFigures.AddCpuSample(42);
    WriteConfiguration("<ComputerInformation Name=\"\xc3\xa9t\x01\" Group=\"Lab\"/>"
                       R"(<Network><WoWAN Enabled="true" Port="9"/></Network>)");
    AgentSettings settings;
    settings.EventNotificationSettings.SendNotificationWhenOffline = true;
    Core::EffectiveSettings::Instance().ResetToConfiguration(settings);
    Core::EffectiveSettings::Instance().SetGroupPolicySerial("serial-7");

    const Core::ComputerInformation record = build_computer_information(context_);
    EXPECT_EQ("11111111-2222-3333-4444-555555555555", record.identifier);
    EXPECT_EQ("\xc3\xa9t", record.name) << "control characters dropped";
    EXPECT_EQ("Lab", record.group);
    EXPECT_EQ("Debian GNU/Linux 12 (bookworm) (armv7l)", record.description);
    EXPECT_EQ("1 day, 1 hour, 1 minute", record.upTime);
    EXPECT_TRUE(record.isOnline);
    EXPECT_EQ(2, record.computerType);
    EXPECT_FALSE(record.isReadOnly);
    EXPECT_TRUE(record.notifyWhenOffline);
    EXPECT_FALSE(record.notifyIpChange);
    EXPECT_EQ(42, record.cpu);
    EXPECT_EQ(33, record.memory);
    EXPECT_EQ(3, record.users);
    EXPECT_EQ(9, record.woWPort);
    EXPECT_FALSE(record.maintenance);
    EXPECT_EQ(Version::kVersionText, record.clientVersion);
    EXPECT_EQ(Features(), record.features);
    EXPECT_EQ("serial-7", record.groupPolicySerialNumber);
    EXPECT_FALSE(record.systemFieldsHash);
}

TEST_F(RegistrationTest, RecordFallsBackWhereTheComputerTellsNothing)
{
    UseFakeDataSource();
    WriteConfiguration(R"(<ComputerInformation Name="" Group=""/>)");
    const Core::ComputerInformation record = build_computer_information(context_);
    EXPECT_EQ("Unknown", record.name);
    EXPECT_EQ("Default", record.group);
    EXPECT_EQ("Unknown", record.description);
    EXPECT_EQ("-", record.upTime);
    EXPECT_EQ(0, record.memory) << "no memory figures yet";
    EXPECT_EQ(0, record.users);
    EXPECT_EQ(-1, record.woWPort);
}

TEST(Uptime, CountsDaysHoursAndMinutesWithTheirPlurals)
{
    using namespace std::chrono;
    EXPECT_EQ("0 days, 0 hours, 1 minute", format_uptime(minutes(1)));
    EXPECT_EQ("1 day, 2 hours, 0 minutes", format_uptime(hours(26) + seconds(59)));
    EXPECT_EQ("400 days, 23 hours, 59 minutes", format_uptime(hours(400 * 24 + 23) + minutes(59)));
    EXPECT_EQ("", uptime_text(nullptr)) << "no data source";
}

TEST(FirstIpv4Address, SkipsIpv6Entries)
{
    EXPECT_EQ("", get_first_ipv4_address({}));
    EXPECT_EQ("", get_first_ipv4_address({{"fe80::1", true, ""}}));
    EXPECT_EQ("10.0.0.2", get_first_ipv4_address({{"fe80::1", true, ""}, {"10.0.0.2", false, "255.0.0.0"},
                                                   {"10.0.0.3", false, "255.0.0.0"}}));
}

}  // namespace
