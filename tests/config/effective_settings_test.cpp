// The settings in force: what each writer leaves in each section.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/effective_settings.h"

namespace {

// Records are told apart by ProfileId: the configuration's 100, the policy's 200, the
// profiles' 1 and 2; -1 marks a base record that carries none of the configuration.
constexpr int kConfiguration = 100;
constexpr int kPolicy = 200;

AgentSettings Configuration()
{
    AgentSettings settings;
    settings.GeneralSettings.ProfileId = kConfiguration;
    settings.GeneralSettings.AllowLock = true;
    settings.GeneralSettings.AllowRestart = true;
    settings.SyslogSettings.ProfileId = kConfiguration;
    settings.SyslogSettings.EnableSyslog = true;
    settings.SyslogSettings.SyslogServer = "config.example";
    settings.DisplaySettings.ProfileId = kConfiguration;
    settings.DisplaySettings.DisplayCPU = true;
    settings.PingSettings.ProfileId = kConfiguration;
    settings.PingSettings.MonitorPing = true;
    settings.PingSettings.PingServer = "config-host";
    settings.ResourceNotificationSettings.ProfileId = kConfiguration;
    settings.ResourceNotificationSettings.SendNotificationOnLowMemory = true;
    settings.ResourceNotificationSettings.LowMemoryPercentage = 10;
    settings.ServiceNotificationSettings.ProfileId = kConfiguration;
    settings.ServiceNotificationSettings.SendNotificationOnServiceStop = true;
    settings.EventNotificationSettings.ProfileId = kConfiguration;
    settings.EventNotificationSettings.SendNotificationOnStartUp = true;
    settings.StorageNotificationSettings.ProfileId = kConfiguration;
    settings.StorageNotificationSettings.SendNotificationOnLowStorageSpaceSystem = true;
    return settings;
}

AgentSettings Policy()
{
    AgentSettings settings;
    settings.GeneralSettings.ProfileId = kPolicy;
    settings.GeneralSettings.AllowRestart = false;
    settings.SyslogSettings.ProfileId = kPolicy;
    settings.SyslogSettings.EnableSyslog = false;
    settings.DisplaySettings.ProfileId = kPolicy;
    settings.DisplaySettings.DisplayMemory = false;
    settings.PingSettings.ProfileId = kPolicy;
    settings.ResourceNotificationSettings.ProfileId = kPolicy;
    settings.ServiceNotificationSettings.ProfileId = kPolicy;
    settings.EventNotificationSettings.ProfileId = kPolicy;
    settings.StorageNotificationSettings.ProfileId = kPolicy;
    return settings;
}

// Two profiles for every section; they set no switch that the base records look at.
std::map<int, std::string> AllProfiles()
{
    const std::string two = R"([{"ProfileId": 1, "Settings": {"Services": []}},
                                {"ProfileId": 2, "Settings": {"Services": [], "EnableSyslog": true}}])";
    std::map<int, std::string> profiles;
    for (int code : {1, 5, 6, 12, 13, 16, 18, 19})
        profiles[code] = two;
    return profiles;
}

template <typename Record>
std::vector<int> Ids(const std::vector<Record>& records)
{
    std::vector<int> ids;
    for (const Record& record : records)
        ids.push_back(record.ProfileId);
    return ids;
}

struct Shape {
    int general, syslog, display;
    std::vector<int> ping, resources, services, events, storage;
};

void ExpectShape(const Core::EffectiveSettings& settings, const Shape& expected, const char* writer)
{
    SCOPED_TRACE(writer);
    EXPECT_EQ(settings.GetGeneralSettings().ProfileId, expected.general);
    EXPECT_EQ(settings.GetSyslogSettings().ProfileId, expected.syslog);
    EXPECT_EQ(settings.GetDisplaySettings().ProfileId, expected.display);
    EXPECT_EQ(Ids(settings.GetPingSettings()), expected.ping);
    EXPECT_EQ(Ids(settings.GetResourceNotificationSettings()), expected.resources);
    EXPECT_EQ(Ids(settings.GetServiceNotificationSettings()), expected.services);
    EXPECT_EQ(Ids(settings.GetEventNotificationSettings()), expected.events);
    EXPECT_EQ(Ids(settings.GetStorageNotificationSettings()), expected.storage);
}

TEST(EffectiveSettingsTest, EachWriterLeavesItsShapeInEverySection)
{
    const int C = kConfiguration, P = kPolicy;
    Core::EffectiveSettings settings;
    ExpectShape(settings, {-1, -1, -1, {}, {}, {}, {}, {}}, "before any writer");

    settings.ResetToConfiguration(Configuration());
    ExpectShape(settings, {C, C, C, {C}, {C}, {}, {C}, {}}, "reset");

    settings.ApplyGroupPolicy(Configuration(), Policy());
    ExpectShape(settings, {P, P, P, {C, P}, {C, P}, {P}, {C, P}, {P}}, "policy");

    // The profiles leave every switch unset: the ping base is the configuration's whole record,
    // the resource and event bases carry the configuration's groups with ProfileId -1.
    settings.ApplyGroupPolicyProfiles(Configuration(), AllProfiles());
    ExpectShape(settings, {2, 2, 2, {1, 2, C}, {1, 2, -1}, {1, 2}, {1, 2, -1}, {1, 2}}, "profiles present");
    EXPECT_EQ(settings.GetResourceNotificationSettings().back().LowMemoryPercentage, 10);
    EXPECT_EQ(settings.GetEventNotificationSettings().back().SendNotificationOnStartUp, true);

    settings.ApplyGroupPolicyProfiles(Configuration(), {{7, "[]"}, {3, "[]"}});
    ExpectShape(settings, {C, C, C, {C}, {C}, {}, {C}, {}}, "profiles absent");

    settings.ApplyGroupPolicy(Configuration(), Policy());
    settings.ResetToConfiguration(Configuration());
    ExpectShape(settings, {C, C, C, {C}, {C}, {}, {C}, {}}, "reset after a policy");
}

TEST(EffectiveSettingsTest, BeforeAnyWriterEverythingIsDefault)
{
    Core::EffectiveSettings settings;
    EXPECT_EQ(settings.GetGroupPolicySerial(), "");
    EXPECT_FALSE(settings.GetGeneralSettings().AllowRestart);
    EXPECT_FALSE(settings.GetSyslogSettings().EnableSyslog);
    EXPECT_FALSE(settings.GetDisplaySettings().DisplayCPU);
}

TEST(EffectiveSettingsTest, PolicyMergesKeepTheConfigurationsUnsetFields)
{
    Core::EffectiveSettings settings;
    AgentSettings policy;
    policy.GeneralSettings.AllowRestart = false;
    policy.SyslogSettings.SyslogServer = "policy.example";  // EnableSyslog unset
    policy.DisplaySettings.DisplayMemory = false;
    settings.ApplyGroupPolicy(Configuration(), policy);

    const GeneralSettings general = settings.GetGeneralSettings();
    EXPECT_EQ(general.AllowRestart, false);
    EXPECT_EQ(general.AllowLock, true);
    EXPECT_EQ(general.ProfileId, -1);  // the policy's
    const SyslogSettings syslog = settings.GetSyslogSettings();
    EXPECT_EQ(syslog.SyslogServer, "config.example");
    EXPECT_EQ(syslog.ProfileId, kConfiguration);
    const DisplaySettings display = settings.GetDisplaySettings();
    EXPECT_EQ(display.DisplayCPU, true);
    EXPECT_EQ(display.DisplayMemory, false);

    const std::vector<PingSettings> ping = settings.GetPingSettings();
    ASSERT_EQ(ping.size(), 2u);
    EXPECT_EQ(ping[0].PingServer, "config-host");
    EXPECT_EQ(ping[1].PingServer, "");
    ASSERT_EQ(settings.GetStorageNotificationSettings().size(), 1u);
    EXPECT_FALSE(settings.GetStorageNotificationSettings()[0].SendNotificationOnLowStorageSpaceSystem);
}

TEST(EffectiveSettingsTest, PingProfilesGetTheirBaseRecord)
{
    Core::EffectiveSettings settings;
    settings.ApplyGroupPolicyProfiles(Configuration(), {{12, R"([
        {"ProfileId": 1, "Settings": {"MonitorPing": true, "PingServer": "a"}},
        {"ProfileId": 2, "Settings": {"MonitorPing": false, "PingServer": "b"}}])"}});
    std::vector<PingSettings> ping = settings.GetPingSettings();
    ASSERT_EQ(Ids(ping), (std::vector<int>{1, 2, -1}));
    EXPECT_FALSE(ping[2].MonitorPing);
    EXPECT_EQ(ping[2].PingServer, "");

    settings.ApplyGroupPolicyProfiles(Configuration(), {{12, R"([
        {"ProfileId": 1, "Settings": {"MonitorPing": true}},
        {"ProfileId": 2, "Settings": {"PingServer": "b"}}])"}});
    ping = settings.GetPingSettings();
    ASSERT_EQ(Ids(ping), (std::vector<int>{1, 2, kConfiguration}));
    EXPECT_EQ(ping[2].PingServer, "config-host");
}

TEST(EffectiveSettingsTest, FailedParseKeepsTheConfigurationAndStillAppendsTheBaseRecord)
{
    const int C = kConfiguration;
    Core::EffectiveSettings settings;
    std::map<int, std::string> profiles;
    for (int code : {1, 5, 6, 12, 13, 16, 18, 19})
        profiles[code] = "{not an array";
    settings.ApplyGroupPolicyProfiles(Configuration(), profiles);
    ExpectShape(settings, {C, C, C, {C, C}, {C, C}, {}, {C, C}, {}}, "nothing parsed");

    // One unusable element: the section keeps the configuration, the base record is built
    // from the profiles that were read.
    settings.ApplyGroupPolicyProfiles(Configuration(), {
        {1, R"([{"ProfileId": 1, "Settings": {"AllowRestart": false}}, {"ProfileId": 2}])"},
        {12, R"([{"ProfileId": 1, "Settings": {"MonitorPing": true}}, {"ProfileId": 2}])"},
    });
    EXPECT_EQ(settings.GetGeneralSettings().AllowRestart, true);
    EXPECT_EQ(Ids(settings.GetPingSettings()), (std::vector<int>{C, -1}));
}

TEST(EffectiveSettingsTest, SyslogProfileWithoutItsSwitchLeavesTheConfiguration)
{
    Core::EffectiveSettings settings;
    settings.ApplyGroupPolicyProfiles(Configuration(), {{6, R"([{"ProfileId": 1, "Settings": {"SyslogServer": "p"}}])"}});
    EXPECT_EQ(settings.GetSyslogSettings().SyslogServer, "config.example");
    settings.ApplyGroupPolicyProfiles(Configuration(), {{6, R"([
        {"ProfileId": 1, "Settings": {"SyslogServer": "p", "EnableSyslog": true}},
        {"ProfileId": 2, "Settings": {"SyslogPort": 1514}}])"}});
    const SyslogSettings syslog = settings.GetSyslogSettings();
    EXPECT_EQ(syslog.SyslogServer, "p");
    EXPECT_EQ(syslog.SyslogPort, 1514);
    EXPECT_EQ(syslog.ProfileId, 2);
}

TEST(EffectiveSettingsTest, WritersLeaveTheSerialAlone)
{
    Core::EffectiveSettings settings;
    settings.SetGroupPolicySerial("serial-7");
    settings.ApplyGroupPolicy(Configuration(), Policy());
    settings.ApplyGroupPolicyProfiles(Configuration(), AllProfiles());
    settings.ResetToConfiguration(Configuration());
    EXPECT_EQ(settings.GetGroupPolicySerial(), "serial-7");
}

TEST(EffectiveSettingsTest, ReadersNeverSeeTheBareConfigurationWhileAPolicyIsReapplied)
{
    Core::EffectiveSettings settings;
    settings.ApplyGroupPolicy(Configuration(), Policy());
    std::atomic<bool> done{false};
    std::atomic<int> bare{0};
    std::thread reader([&] {
        while (!done) {
            if (settings.GetPingSettings().size() != 2 || settings.GetStorageNotificationSettings().empty())
                ++bare;
        }
    });
    for (int i = 0; i < 2000; ++i)
        settings.ApplyGroupPolicy(Configuration(), Policy());
    done = true;
    reader.join();
    EXPECT_EQ(bare, 0);
}

TEST(EffectiveSettingsTest, InstanceIsOneObject)
{
    EXPECT_EQ(&Core::EffectiveSettings::Instance(), &Core::EffectiveSettings::Instance());
}

}  // namespace
