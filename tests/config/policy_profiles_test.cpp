// The JSON policy-profile parsers and the merges.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/policy_profiles.h"

using namespace std::chrono_literals;

namespace {

// A profile array of one element with the given "Settings" members.
std::string One(const std::string& members, int profileId = 1)
{
    return "[{\"ProfileId\": " + std::to_string(profileId) + ", \"Settings\": {" + members + "}}]";
}

GeneralSettings General(const std::string& text, bool expectedResult = true)
{
    GeneralSettings record;
    EXPECT_EQ(ParseGeneralSettings(text, record), expectedResult) << text;
    return record;
}

TEST(PolicyProfilesTest, FoldParserLaysLaterProfilesOverEarlierOnesKeyByKey)
{
    const std::string text = R"([
        {"ProfileId": 1, "Settings": {"AllowRestart": false, "AllowLock": true}},
        {"ProfileId": 2, "Settings": {"AllowRestart": true}}])";
    const GeneralSettings record = General(text);
    EXPECT_EQ(record.AllowRestart, true);
    EXPECT_EQ(record.AllowLock, true);
    EXPECT_EQ(record.ProfileId, 2);
    EXPECT_FALSE(record.AllowLogin || record.AllowLogoff || record.AllowShutDown || record.ForceRestart ||
                 record.EventLogEventsPerPage || record.UnitOfMeasure);
}

TEST(PolicyProfilesTest, ElementWithoutSettingsFailsTheParseAfterTheOthersWereRead)
{
    const std::string text = R"([
        {"ProfileId": 1, "Settings": {"AllowRestart": false}},
        {"ProfileId": 2},
        {"ProfileId": 3, "Settings": {"AllowLock": true}},
        7])";
    const GeneralSettings record = General(text, false);
    EXPECT_EQ(record.AllowRestart, false);
    EXPECT_EQ(record.AllowLock, true);
    EXPECT_EQ(record.ProfileId, 3);

    std::vector<PingSettings> ping;
    EXPECT_FALSE(ParsePingSettings(R"([{"ProfileId": 4, "Settings": 5}, {"ProfileId": 5, "Settings": {}}])", ping));
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_EQ(ping[0].ProfileId, 5);
}

TEST(PolicyProfilesTest, TextThatIsNotAnArrayProducesNothing)
{
    for (const char* text : {"", "not json", "{\"Settings\": {}}", "17", "[", "null"}) {
        std::vector<PingSettings> ping;
        EXPECT_FALSE(ParsePingSettings(text, ping)) << text;
        EXPECT_TRUE(ping.empty()) << text;
        GeneralSettings general;
        general.AllowLock = true;
        EXPECT_FALSE(ParseGeneralSettings(text, general)) << text;
        EXPECT_EQ(general.AllowLock, true);
        EXPECT_EQ(general.ProfileId, -1);
    }
    std::vector<PingSettings> ping;
    EXPECT_TRUE(ParsePingSettings("[]", ping));
    EXPECT_TRUE(ping.empty());
}

TEST(PolicyProfilesTest, ListParserKeepsOneRecordPerProfileInArrayOrder)
{
    const std::string text = R"([
        {"ProfileId": 7, "Settings": {"MonitorPing": true, "PingServer": "10.0.0.1"}},
        {"Settings": {"PingServer": "gateway"}, "ProfileId": 3}])";
    std::vector<PingSettings> list;
    ASSERT_TRUE(ParsePingSettings(text, list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ProfileId, 7);
    EXPECT_EQ(list[0].MonitorPing, true);
    EXPECT_EQ(list[0].PingServer, "10.0.0.1");
    EXPECT_EQ(list[1].ProfileId, 3);
    EXPECT_FALSE(list[1].MonitorPing);
    EXPECT_EQ(list[1].PingServer, "gateway");
}

TEST(PolicyProfilesTest, ProfileIdIsReadFromTheElementAsAnInteger)
{
    std::vector<PingSettings> list;
    ASSERT_TRUE(ParsePingSettings(R"([{"ProfileId": "7", "Settings": {}},
                                      {"Settings": {"ProfileId": 9}},
                                      {"ProfileId": 4294967298, "Settings": {}}])",
                                  list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ProfileId, -1);
    EXPECT_EQ(list[1].ProfileId, -1);
    EXPECT_EQ(list[2].ProfileId, 2);  // low 32 bits
}

TEST(PolicyProfilesTest, BoolsTakeOnlyJsonBooleans)
{
    struct Case {
        const char* value;
        std::optional<bool> expected;
    } cases[] = {
        {"true", true}, {"false", false}, {"null", std::nullopt}, {"1", std::nullopt}, {"\"true\"", std::nullopt},
    };
    for (const Case& c : cases) {
        const GeneralSettings record = General(One(std::string("\"AllowLogin\": ") + c.value));
        EXPECT_EQ(record.AllowLogin, c.expected) << c.value;
    }
}

TEST(PolicyProfilesTest, IntegersAreCutToTheirLow32Bits)
{
    struct Case {
        const char* value;
        std::optional<std::int32_t> expected;
    } cases[] = {
        {"25", 25}, {"-2", -2}, {"4294967297", 1}, {"2147483648", -2147483648LL}, {"25.0", std::nullopt},
        {"\"25\"", std::nullopt},
    };
    for (const Case& c : cases) {
        const GeneralSettings record = General(One(std::string("\"EventLogEventsPerPage\": ") + c.value));
        EXPECT_EQ(record.EventLogEventsPerPage, c.expected) << c.value;
    }
}

TEST(PolicyProfilesTest, PortsOutsideTheirRangeLeaveTheField)
{
    struct Case {
        const char* value;
        std::optional<std::uint16_t> expected;
    } cases[] = {
        {"514", 514}, {"1", 1}, {"65535", 65535}, {"70000", std::nullopt}, {"65536", std::nullopt},
        {"0", std::nullopt}, {"-1", std::nullopt}, {"514.0", std::nullopt}, {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        SyslogSettings record;
        ASSERT_TRUE(ParseSyslogSettings(One(std::string("\"SyslogPort\": ") + c.value), record));
        EXPECT_EQ(record.SyslogPort, c.expected) << c.value;
    }
    // A rejected port keeps what an earlier profile set.
    SyslogSettings record;
    ASSERT_TRUE(ParseSyslogSettings(R"([{"Settings": {"SyslogReportCustomServerPort": 1514}},
                                        {"Settings": {"SyslogReportCustomServerPort": 70000}}])",
                                    record));
    EXPECT_EQ(record.SyslogReportCustomServerPort, 1514);
}

TEST(PolicyProfilesTest, NegativeIntervalsLeaveTheField)
{
    struct Case {
        const char* value;
        std::chrono::minutes expected;
    } cases[] = {{"5", 5min}, {"0", 0min}, {"-5", 30min}, {"4294967303", 7min}, {"2147483648", 30min}, {"5.5", 30min}};
    for (const Case& c : cases) {
        SyslogSettings record;
        record.SyslogReportIntervalMinutes = 30min;
        ASSERT_TRUE(ParseSyslogSettings(One(std::string("\"SyslogReportIntervalMinutes\": ") + c.value), record));
        EXPECT_EQ(record.SyslogReportIntervalMinutes, c.expected) << c.value;

        std::vector<ResourceNotificationSettings> list;
        ASSERT_TRUE(ParseResourceNotificationSettings(One(std::string("\"PortInterval\": ") + c.value), list));
        EXPECT_EQ(list.at(0).PortInterval, c.expected == 30min ? std::nullopt : std::optional(c.expected)) << c.value;
    }
}

TEST(PolicyProfilesTest, PrioritiesOutsideZeroToThreeLeaveTheField)
{
    struct Case {
        const char* value;
        std::optional<NotificationPriority> optional;  // optional field, empty before
        NotificationPriority plain;                    // plain field, Elevated before
    } cases[] = {
        {"0", NotificationPriority::Low, NotificationPriority::Low},
        {"3", NotificationPriority::Critical, NotificationPriority::Critical},
        {"-1", std::nullopt, NotificationPriority::Elevated},
        {"4", std::nullopt, NotificationPriority::Elevated},
        {"4294967297", std::nullopt, NotificationPriority::Elevated},
        {"1.0", std::nullopt, NotificationPriority::Elevated},
        {"\"Critical\"", std::nullopt, NotificationPriority::Elevated},
    };
    for (const Case& c : cases) {
        std::vector<ResourceNotificationSettings> resources;
        ASSERT_TRUE(ParseResourceNotificationSettings(
            One(std::string("\"PrioritySendNotificationOnLowMemory\": ") + c.value), resources));
        EXPECT_EQ(resources.at(0).PrioritySendNotificationOnLowMemory, c.optional) << c.value;

        std::vector<StorageNotificationSettings> storage;
        ASSERT_TRUE(ParseStorageNotificationSettings(
            One(std::string("\"PrioritySendNotificationOnLowStorageSpaceSystem\": ") + c.value), storage));
        EXPECT_EQ(storage.at(0).PrioritySendNotificationOnLowStorageSpaceSystem, c.plain) << c.value;
    }
}

TEST(PolicyProfilesTest, StorageThresholdsTakeAnyNumberTruncatedTowardZero)
{
    struct Case {
        const char* value;
        std::int64_t expected;
    } cases[] = {
        {"10", 10}, {"10.0", 10}, {"10.9", 10}, {"1e3", 1000}, {"-10.9", -10}, {"9007199254740993", 9007199254740993},
        {"1e300", 0}, {"\"10\"", 0}, {"true", 0}, {"null", 0},
    };
    for (const Case& c : cases) {
        std::vector<StorageNotificationSettings> list;
        ASSERT_TRUE(ParseStorageNotificationSettings(
            One(std::string("\"LowStorageSpaceSystem\": ") + c.value + ", \"LowStorageSpaceOther\": " + c.value), list));
        EXPECT_EQ(list.at(0).LowStorageSpaceSystem, c.expected) << c.value;
        EXPECT_EQ(list.at(0).LowStorageSpaceOther, c.expected) << c.value;
    }
}

TEST(PolicyProfilesTest, StorageSectionReadsEveryKey)
{
    std::vector<StorageNotificationSettings> list;
    ASSERT_TRUE(ParseStorageNotificationSettings(One(R"(
        "SendNotificationOnLowStorageSpaceSystem": true, "LowStorageSpaceSystem": 15.5,
        "LowStorageSpaceSystemPercentage": true, "PrioritySendNotificationOnLowStorageSpaceSystem": 3,
        "SendNotificationOnLowStorageSpaceOther": true, "LowStorageSpaceOther": 2048,
        "LowStorageSpaceOtherPercentage": true, "PrioritySendNotificationOnLowStorageSpaceOther": 0,
        "DisableLocalStorageNotifications": true)", 8),
                                                 list));
    ASSERT_EQ(list.size(), 1u);
    const StorageNotificationSettings& r = list[0];
    EXPECT_EQ(r.ProfileId, 8);
    EXPECT_TRUE(r.SendNotificationOnLowStorageSpaceSystem);
    EXPECT_EQ(r.LowStorageSpaceSystem, 15);
    EXPECT_TRUE(r.LowStorageSpaceSystemPercentage);
    EXPECT_EQ(r.PrioritySendNotificationOnLowStorageSpaceSystem, NotificationPriority::Critical);
    EXPECT_TRUE(r.SendNotificationOnLowStorageSpaceOther);
    EXPECT_EQ(r.LowStorageSpaceOther, 2048);
    EXPECT_TRUE(r.LowStorageSpaceOtherPercentage);
    EXPECT_EQ(r.PrioritySendNotificationOnLowStorageSpaceOther, NotificationPriority::Low);
    EXPECT_TRUE(r.DisableLocalStorageNotifications);
}

TEST(PolicyProfilesTest, SyslogSectionReadsEveryKey)
{
    SyslogSettings r;
    ASSERT_TRUE(ParseSyslogSettings(One(R"(
        "EnableSyslog": false, "SyslogServer": "log.example", "SyslogPort": 1514, "EnableSyslogReport": true,
        "SyslogReportIntervalMinutes": 15, "EnableSyslogProcessorReport": true, "EnableSyslogMemoryReport": true,
        "EnableSyslogDiskReport": true, "EnableSyslogUsersReport": true, "EnableSyslogNetworkReport": true,
        "EnableSyslogPingReport": true, "EnableSyslogPingResponseReport": true, "SyslogReportUseCustomServer": true,
        "SyslogReportCustomServer": "r\u00e9port", "SyslogReportCustomServerPort": 2514)", 4),
                                    r));
    EXPECT_EQ(r.ProfileId, 4);
    EXPECT_EQ(r.EnableSyslog, false);
    EXPECT_EQ(r.SyslogServer, "log.example");
    EXPECT_EQ(r.SyslogPort, 1514);
    EXPECT_EQ(r.SyslogReportIntervalMinutes, 15min);
    EXPECT_TRUE(r.EnableSyslogReport && r.EnableSyslogProcessorReport && r.EnableSyslogMemoryReport &&
                r.EnableSyslogDiskReport && r.EnableSyslogUsersReport && r.EnableSyslogNetworkReport &&
                r.EnableSyslogPingReport && r.EnableSyslogPingResponseReport && r.SyslogReportUseCustomServer);
    EXPECT_EQ(r.SyslogReportCustomServer, "r\xc3\xa9port");
    EXPECT_EQ(r.SyslogReportCustomServerPort, 2514);
}

TEST(PolicyProfilesTest, ResourceSectionReadsEveryKey)
{
    std::vector<ResourceNotificationSettings> list;
    ASSERT_TRUE(ParseResourceNotificationSettings(One(R"(
        "SendNotificationOnPortNotAccessible": true, "PortInterval": 1, "PrioritySendNotificationOnPortNotAccessible": 0,
        "SendNotificationOnLowMemory": true, "LowMemoryPercentage": 10, "LowMemoryTimeInterval": 2,
        "PrioritySendNotificationOnLowMemory": 1,
        "SendNotificationOnCPUUsage": false, "CPUUsagePercentage": 90, "CPUUsageTimeInterval": 3,
        "PrioritySendNotificationOnCPUUsage": 2,
        "SendNotificationOnBelowCPUUsage": true, "BelowCPUUsagePercentage": 5, "BelowCPUUsageTimeInterval": 4,
        "PrioritySendNotificationOnBelowCPUUsage": 3)"),
                                                  list));
    const ResourceNotificationSettings& r = list.at(0);
    EXPECT_EQ(r.SendNotificationOnPortNotAccessible, true);
    EXPECT_EQ(r.PortInterval, 1min);
    EXPECT_EQ(r.PrioritySendNotificationOnPortNotAccessible, NotificationPriority::Low);
    EXPECT_EQ(r.SendNotificationOnLowMemory, true);
    EXPECT_EQ(r.LowMemoryPercentage, 10);
    EXPECT_EQ(r.LowMemoryTimeInterval, 2min);
    EXPECT_EQ(r.PrioritySendNotificationOnLowMemory, NotificationPriority::Normal);
    EXPECT_EQ(r.SendNotificationOnCPUUsage, false);
    EXPECT_EQ(r.CPUUsagePercentage, 90);
    EXPECT_EQ(r.CPUUsageTimeInterval, 3min);
    EXPECT_EQ(r.PrioritySendNotificationOnCPUUsage, NotificationPriority::Elevated);
    EXPECT_EQ(r.SendNotificationOnBelowCPUUsage, true);
    EXPECT_EQ(r.BelowCPUUsagePercentage, 5);
    EXPECT_EQ(r.BelowCPUUsageTimeInterval, 4min);
    EXPECT_EQ(r.PrioritySendNotificationOnBelowCPUUsage, NotificationPriority::Critical);
}

// Every key of the all-optional-bool sections: the section's field names as the service sends them.
#define KEY(record, name) {#name, &record::name}

TEST(PolicyProfilesTest, DisplayAndGeneralSectionsReadEveryKey)
{
    const std::vector<std::pair<const char*, std::optional<bool> DisplaySettings::*>> display = {
        KEY(DisplaySettings, DisplayCPU), KEY(DisplaySettings, DisplayMemory),
        KEY(DisplaySettings, DisplayIPAddress), KEY(DisplaySettings, DisplayLocalIPAddresses),
        KEY(DisplaySettings, DisplayPing), KEY(DisplaySettings, DisplayAssets), KEY(DisplaySettings, DisplayNotes),
        KEY(DisplaySettings, DisplayHardwareInformation), KEY(DisplaySettings, DisplayNetwork),
        KEY(DisplaySettings, DisplayPorts), KEY(DisplaySettings, DisplayPingResponses),
        KEY(DisplaySettings, DisplayHardDisks), KEY(DisplaySettings, DisplayPrinters),
        KEY(DisplaySettings, DisplayServices), KEY(DisplaySettings, DisplayProcesses),
        KEY(DisplaySettings, DisplayCertificates), KEY(DisplaySettings, DisplayWebSites),
        KEY(DisplaySettings, DisplayScheduledTasks), KEY(DisplaySettings, DisplayPerformanceCounters),
        KEY(DisplaySettings, DisplayUsers), KEY(DisplaySettings, DisplayUserChats),
        KEY(DisplaySettings, DisplayLiveScreen), KEY(DisplaySettings, DisplayWebCam),
        KEY(DisplaySettings, DisplayEventLog), KEY(DisplaySettings, DisplayTerminal),
        KEY(DisplaySettings, DisplayPowerShell), KEY(DisplaySettings, DisplayScripts),
        KEY(DisplaySettings, DisplayRemoteDesktop), KEY(DisplaySettings, DisplayIIS),
        KEY(DisplaySettings, DisplayActiveDirectory), KEY(DisplaySettings, DisplayExchange),
        KEY(DisplaySettings, DisplayHyperV), KEY(DisplaySettings, DisplayVMware),
        KEY(DisplaySettings, DisplaySqlServer), KEY(DisplaySettings, DisplayXenServer),
        KEY(DisplaySettings, DisplayAmazon), KEY(DisplaySettings, DisplayAzure), KEY(DisplaySettings, DisplaySNMP),
        KEY(DisplaySettings, DisplayWindowsServerBackup), KEY(DisplaySettings, DisplaySCOM),
        KEY(DisplaySettings, DisplayERA), KEY(DisplaySettings, DisplayStorageCraft), KEY(DisplaySettings, DisplayWSUS),
        KEY(DisplaySettings, DisplayWindowsUpdates), KEY(DisplaySettings, DisplayInstalledApplications),
        KEY(DisplaySettings, DisplayTolvaneVersion), KEY(DisplaySettings, DisplaySecurityCenter),
        KEY(DisplaySettings, DisplayLogin), KEY(DisplaySettings, DisplayLock), KEY(DisplaySettings, DisplayLogoff),
        KEY(DisplaySettings, DisplayRestart), KEY(DisplaySettings, DisplayShutDown),
        KEY(DisplaySettings, DisplayPowerOff), KEY(DisplaySettings, DisplaySuspend),
        KEY(DisplaySettings, DisplayHibernate), KEY(DisplaySettings, DisplayWakeUp),
        KEY(DisplaySettings, DisplayMaintenanceMode),
    };
    ASSERT_EQ(display.size(), 57u);
    // Each key alone sets its own field and no other.
    for (const auto& [key, field] : display) {
        DisplaySettings record;
        ASSERT_TRUE(ParseDisplaySettings(One("\"" + std::string(key) + "\": false"), record));
        for (const auto& [otherKey, otherField] : display)
            EXPECT_EQ((record.*otherField).has_value(), otherField == field) << key << " / " << otherKey;
        EXPECT_EQ(record.*field, false) << key;
    }

    const std::vector<std::pair<const char*, std::optional<bool> GeneralSettings::*>> general = {
        KEY(GeneralSettings, AllowLogin), KEY(GeneralSettings, AllowLock), KEY(GeneralSettings, AllowLogoff),
        KEY(GeneralSettings, AllowRestart), KEY(GeneralSettings, AllowShutDown), KEY(GeneralSettings, AllowPowerOff),
        KEY(GeneralSettings, AllowSuspend), KEY(GeneralSettings, AllowHibernate), KEY(GeneralSettings, ForceLogoff),
        KEY(GeneralSettings, ForceRestart), KEY(GeneralSettings, ForceShutDown), KEY(GeneralSettings, ForcePowerOff),
        KEY(GeneralSettings, ForceSuspend), KEY(GeneralSettings, ForceHibernate),
        KEY(GeneralSettings, HideKnownSystemProcesses),
    };
    std::string members = "\"EventLogEventsPerPage\": 50, \"UnitOfMeasure\": 2";
    for (const auto& [key, field] : general)
        members += ", \"" + std::string(key) + "\": true";
    const GeneralSettings record = General(One(members));
    for (const auto& [key, field] : general)
        EXPECT_EQ(record.*field, true) << key;
    EXPECT_EQ(record.EventLogEventsPerPage, 50);
    EXPECT_EQ(record.UnitOfMeasure, 2);
}

TEST(PolicyProfilesTest, EventSectionReadsEverySwitchAndPriority)
{
    using E = EventNotificationSettings;
    struct Switch {
        const char* name;
        std::optional<bool> E::*field;
        const char* priorityName;
        std::optional<NotificationPriority> E::*priority;
    };
#define SINGLE(name) {#name, &E::name, nullptr, nullptr}
#define PAIR(name) {#name, &E::name, "Priority" #name, &E::Priority##name}
    const std::vector<Switch> switches = {
        SINGLE(SendNotificationWhenOffline),        PAIR(SendNotificationWhenIPChanged),
        PAIR(SendNotificationOnStartUp),            PAIR(SendNotificationOnShutDown),
        PAIR(SendNotificationOnSuspend),            PAIR(SendNotificationOnWakeUp),
        PAIR(SendNotificationOnLowBattery),         PAIR(SendNotificationOnUserLogin),
        PAIR(SendNotificationOnUserLogout),         PAIR(SendNotificationOnWindowsUpdates),
        SINGLE(SendNotificationOnWindowsUpdatesIgnoreImportant),
        PAIR(SendNotificationOnApplicationInstall), PAIR(SendNotificationOnApplicationUninstall),
        PAIR(SendNotificationOnUSBDeviceInsert),    PAIR(SendNotificationOnUSBDeviceRemove),
        PAIR(SendNotificationOnSMARTWarning),       PAIR(SendNotificationOnAntivirusDisabled),
        PAIR(SendNotificationOnAntivirusOutOfDate), PAIR(SendNotificationOnFirewallDisabled),
        PAIR(SendNotificationOnRebootRequired),
    };
#undef SINGLE
#undef PAIR
    std::string members = "\"Unused\": 1";
    for (const Switch& s : switches) {
        members += ", \"" + std::string(s.name) + "\": true";
        if (s.priorityName)
            members += ", \"" + std::string(s.priorityName) + "\": 3";
    }
    std::vector<E> list;
    ASSERT_TRUE(ParseEventNotificationSettings(One(members), list));
    ASSERT_EQ(list.size(), 1u);
    for (const Switch& s : switches) {
        EXPECT_EQ(list[0].*s.field, true) << s.name;
        if (s.priority) {
            EXPECT_EQ(list[0].*s.priority, NotificationPriority::Critical) << s.priorityName;
        }
    }

    // The event merge copies a switch with its priority for every switch a profile leaves unset.
    E configuration = list[0];
    configuration.ProfileId = 100;
    E profile;
    profile.SendNotificationOnStartUp = false;
    const E base = MergeEventNotificationSettings({profile}, configuration);
    EXPECT_EQ(base.ProfileId, -1);
    for (const Switch& s : switches) {
        const bool setByProfile = s.field == &E::SendNotificationOnStartUp;
        EXPECT_EQ((base.*s.field).has_value(), !setByProfile) << s.name;
        if (s.priority) {
            EXPECT_EQ((base.*s.priority).has_value(), !setByProfile) << s.priorityName;
        }
    }
}

TEST(PolicyProfilesTest, ServiceProfilesNeedTheirServicesArray)
{
    const std::string text = R"([
        {"ProfileId": 1, "Settings": {"SendNotificationOnServiceStop": true, "NotificationOnServiceStopInterval": 5,
            "PrioritySendNotificationOnServiceStop": 3, "AutomaticallyStartedServicesNotStartedAction": 1,
            "SendNotificationOnServiceMissed": true, "PrioritySendNotificationOnServiceMissed": 0,
            "Services": [{"Name": "sshd", "Description": "OpenSSH", "NotStartedAction": 1},
                         {"Name": "cron", "NotStartedAction": 2},
                         {"Name": "ntp", "NotStartedAction": 0}, 5]}},
        {"ProfileId": 2, "Settings": {"SendNotificationOnServiceStop": true}},
        {"ProfileId": 3, "Settings": {"Services": [], "AutomaticallyStartedServicesNotStartedAction": 5}},
        {"ProfileId": 4, "Settings": {"Services": {}}}])";
    std::vector<ServiceNotificationSettings> list;
    EXPECT_FALSE(ParseServiceNotificationSettings(text, list));
    ASSERT_EQ(list.size(), 2u);

    const ServiceNotificationSettings& first = list[0];
    EXPECT_EQ(first.ProfileId, 1);
    EXPECT_EQ(first.SendNotificationOnServiceStop, true);
    EXPECT_EQ(first.NotificationOnServiceStopInterval, 5min);
    EXPECT_EQ(first.PrioritySendNotificationOnServiceStop, NotificationPriority::Critical);
    EXPECT_EQ(first.AutomaticallyStartedServicesNotStartedAction, NotStartedAction::Notify);
    EXPECT_EQ(first.SendNotificationOnServiceMissed, true);
    EXPECT_EQ(first.PrioritySendNotificationOnServiceMissed, NotificationPriority::Low);
    ASSERT_EQ(first.Services.size(), 4u);
    EXPECT_EQ(first.Services[0].Name, "sshd");
    EXPECT_EQ(first.Services[0].Description, "OpenSSH");
    EXPECT_EQ(first.Services[0].NotStartedAction, NotStartedAction::Notify);
    EXPECT_EQ(first.Services[1].Name, "cron");
    EXPECT_EQ(first.Services[1].NotStartedAction, NotStartedAction::None);
    EXPECT_EQ(first.Services[2].NotStartedAction, NotStartedAction::None);
    EXPECT_EQ(first.Services[3].Name, "");  // an element that is no object gives a default service

    EXPECT_EQ(list[1].ProfileId, 3);
    EXPECT_TRUE(list[1].Services.empty());
    EXPECT_EQ(list[1].AutomaticallyStartedServicesNotStartedAction, NotStartedAction::None);
}

TEST(PolicyProfilesTest, GeneralAndDisplayMergesTakeTheSetFieldsAndTheProfileId)
{
    GeneralSettings target;
    target.ProfileId = 100;
    target.AllowLock = true;
    target.AllowRestart = true;
    GeneralSettings source;
    source.ProfileId = 5;
    source.AllowRestart = false;
    source.UnitOfMeasure = 0;
    MergeGeneralSettings(target, source);
    EXPECT_EQ(target.ProfileId, 5);
    EXPECT_EQ(target.AllowLock, true);
    EXPECT_EQ(target.AllowRestart, false);
    EXPECT_EQ(target.UnitOfMeasure, 0);
    EXPECT_FALSE(target.AllowLogin);

    DisplaySettings display;
    display.DisplayCPU = true;
    DisplaySettings displaySource;
    displaySource.DisplayMemory = false;
    MergeDisplaySettings(display, displaySource);
    EXPECT_EQ(display.ProfileId, -1);
    EXPECT_EQ(display.DisplayCPU, true);
    EXPECT_EQ(display.DisplayMemory, false);
}

TEST(PolicyProfilesTest, SyslogMergeReplacesTheWholeRecordOnlyWhenTheSourceSetsTheSwitch)
{
    SyslogSettings target;
    target.EnableSyslog = true;
    target.SyslogServer = "config.example";
    target.SyslogPort = 514;

    SyslogSettings withoutSwitch;
    withoutSwitch.ProfileId = 3;
    withoutSwitch.SyslogServer = "policy.example";
    MergeSyslogSettings(target, withoutSwitch);
    EXPECT_EQ(target.SyslogServer, "config.example");
    EXPECT_EQ(target.ProfileId, -1);

    SyslogSettings switchedOff;
    switchedOff.ProfileId = 4;
    switchedOff.EnableSyslog = false;
    MergeSyslogSettings(target, switchedOff);
    EXPECT_EQ(target.EnableSyslog, false);
    EXPECT_EQ(target.SyslogServer, "");
    EXPECT_FALSE(target.SyslogPort);
    EXPECT_EQ(target.ProfileId, 4);
}

TEST(PolicyProfilesTest, PingBaseRecordIsTheConfigurationsWhenSomeProfileLeavesMonitorPingUnset)
{
    PingSettings configuration;
    configuration.ProfileId = 100;
    configuration.MonitorPing = true;
    configuration.PingServer = "config-host";
    PingSettings on;
    on.ProfileId = 1;
    on.MonitorPing = true;
    PingSettings off = on;
    off.MonitorPing = false;
    PingSettings unset;

    EXPECT_EQ(MergePingSettings({}, configuration).ProfileId, 100);
    EXPECT_EQ(MergePingSettings({on, unset}, configuration).PingServer, "config-host");
    const PingSettings base = MergePingSettings({on, off}, configuration);
    EXPECT_EQ(base.ProfileId, -1);
    EXPECT_FALSE(base.MonitorPing);
    EXPECT_EQ(base.PingServer, "");
}

TEST(PolicyProfilesTest, ResourceBaseRecordCarriesTheConfigurationsGroupsThatAProfileLeavesUnset)
{
    ResourceNotificationSettings configuration;
    configuration.ProfileId = 100;
    configuration.SendNotificationOnPortNotAccessible = true;
    configuration.PortInterval = 3min;
    configuration.PrioritySendNotificationOnPortNotAccessible = NotificationPriority::Low;
    configuration.SendNotificationOnLowMemory = true;
    configuration.LowMemoryPercentage = 10;
    configuration.LowMemoryTimeInterval = 4min;
    configuration.PrioritySendNotificationOnLowMemory = NotificationPriority::Normal;
    configuration.SendNotificationOnCPUUsage = true;
    configuration.CPUUsagePercentage = 90;
    configuration.CPUUsageTimeInterval = 5min;
    configuration.PrioritySendNotificationOnCPUUsage = NotificationPriority::Elevated;
    configuration.SendNotificationOnBelowCPUUsage = false;
    configuration.BelowCPUUsagePercentage = 5;
    configuration.BelowCPUUsageTimeInterval = 6min;
    configuration.PrioritySendNotificationOnBelowCPUUsage = NotificationPriority::Critical;

    EXPECT_EQ(MergeResourceNotificationSettings({}, configuration).ProfileId, 100);

    ResourceNotificationSettings profile;
    profile.ProfileId = 1;
    profile.SendNotificationOnCPUUsage = false;
    ResourceNotificationSettings base = MergeResourceNotificationSettings({profile}, configuration);
    EXPECT_EQ(base.ProfileId, -1);
    EXPECT_FALSE(base.SendNotificationOnCPUUsage || base.CPUUsagePercentage || base.CPUUsageTimeInterval ||
                 base.PrioritySendNotificationOnCPUUsage);
    EXPECT_EQ(base.SendNotificationOnPortNotAccessible, true);
    EXPECT_EQ(base.PortInterval, 3min);
    EXPECT_EQ(base.PrioritySendNotificationOnPortNotAccessible, NotificationPriority::Low);
    EXPECT_EQ(base.LowMemoryPercentage, 10);
    EXPECT_EQ(base.LowMemoryTimeInterval, 4min);
    EXPECT_EQ(base.PrioritySendNotificationOnLowMemory, NotificationPriority::Normal);
    EXPECT_EQ(base.SendNotificationOnBelowCPUUsage, false);
    EXPECT_EQ(base.BelowCPUUsagePercentage, 5);
    EXPECT_EQ(base.BelowCPUUsageTimeInterval, 6min);
    EXPECT_EQ(base.PrioritySendNotificationOnBelowCPUUsage, NotificationPriority::Critical);

    // A second profile that leaves the CPU group unset brings it back.
    base = MergeResourceNotificationSettings({profile, ResourceNotificationSettings()}, configuration);
    EXPECT_EQ(base.CPUUsagePercentage, 90);
}

}  // namespace
