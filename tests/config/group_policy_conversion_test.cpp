// The policy message turned into settings: fixtures encoded by the real protoc, checked against
// the conversion kinds, and a seeded randomised pass over every field of the message.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/group_policy_conversion.h"
#include "protobuf/GroupPolicyData.pb.h"
#include "support/group_policy_encoding.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using std::chrono::minutes;
using Zarn::Monitor::Types::GroupPolicies::GroupPolicyData;

AgentSettings Convert(const std::string& text)
{
    AgentSettings settings;
    EXPECT_TRUE(ParseGroupPolicyData(settings, Support::EncodePolicy(text))) << text;
    return settings;
}

// ---- Fixtures written as protobuf text ----

TEST(GroupPolicyConversion, AnEmptyMessageGivesTheDefaultOfEveryKind)
{
    const std::string bytes = Support::EncodePolicy("");
    ASSERT_TRUE(bytes.empty());
    AgentSettings s;
    ASSERT_TRUE(ParseGroupPolicyData(s, bytes));

    EXPECT_FALSE(s.GeneralSettings.AllowLogin);                    // A
    EXPECT_FALSE(s.GeneralSettings.EventLogEventsPerPage);         // B
    EXPECT_EQ(s.GeneralSettings.UnitOfMeasure, 0);                 // C
    EXPECT_EQ(s.ResourceNotificationSettings.LowMemoryPercentage, 0);
    EXPECT_EQ(s.ResourceNotificationSettings.CPUUsagePercentage, 0);
    EXPECT_EQ(s.ResourceNotificationSettings.BelowCPUUsagePercentage, 0);
    EXPECT_EQ(s.ResourceNotificationSettings.PortInterval, minutes(0));  // D
    EXPECT_EQ(s.ServiceNotificationSettings.NotificationOnServiceStopInterval, minutes(0));
    EXPECT_EQ(s.EventNotificationSettings.PrioritySendNotificationOnStartUp, NotificationPriority::Low);  // F
    EXPECT_EQ(s.ResourceNotificationSettings.PrioritySendNotificationOnCPUUsage, NotificationPriority::Low);
    // G: a value not sent reads 0, which is Low like any other value from 0 to 3.
    EXPECT_EQ(s.StorageNotificationSettings.PrioritySendNotificationOnLowStorageSpaceSystem, NotificationPriority::Low);
    EXPECT_EQ(s.StorageNotificationSettings.PrioritySendNotificationOnLowStorageSpaceOther, NotificationPriority::Low);
    // H: a port that was not sent leaves the default to the reader.
    EXPECT_FALSE(s.SyslogSettings.SyslogPort);
    EXPECT_FALSE(s.SyslogSettings.SyslogReportCustomServerPort);
    EXPECT_EQ(s.SyslogSettings.SyslogReportIntervalMinutes, minutes(0));  // E
    EXPECT_EQ(s.StorageNotificationSettings.LowStorageSpaceSystem, 0);      // J
    EXPECT_TRUE(s.ServiceNotificationSettings.Services.empty());           // L
    EXPECT_EQ(s.ServiceNotificationSettings.AutomaticallyStartedServicesNotStartedAction,
              NotStartedAction::None);  // K
}

struct KindCase {
    const char* text;
    std::function<void(const AgentSettings&)> check;
};

TEST(GroupPolicyConversion, KindsFollowTheirRules)
{
    const std::vector<KindCase> cases = {
        // A: presence decides, not the value.
        {"AllowRestart { value: false }",
         [](const AgentSettings& s) {
             EXPECT_EQ(s.GeneralSettings.AllowRestart, std::optional<bool>(false));
             EXPECT_FALSE(s.GeneralSettings.AllowLogin);
         }},
        {"SendNotificationOnStartUp { value: true } SendNotificationOnWakeUp { value: true }",
         [](const AgentSettings& s) {
             EXPECT_EQ(s.EventNotificationSettings.SendNotificationOnStartUp, std::optional<bool>(true));
             EXPECT_EQ(s.EventNotificationSettings.SendNotificationOnWakeUp, std::optional<bool>(true));
             EXPECT_FALSE(s.EventNotificationSettings.SendNotificationWhenOffline);
         }},
        {"DisplayCPU {} DisplayMaintenanceMode { value: true } EnableSyslog { value: false } MonitorPing {}",
         [](const AgentSettings& s) {
             EXPECT_EQ(s.DisplaySettings.DisplayCPU, std::optional<bool>(false));
             EXPECT_EQ(s.DisplaySettings.DisplayMaintenanceMode, std::optional<bool>(true));
             EXPECT_FALSE(s.DisplaySettings.DisplayMemory);
             EXPECT_EQ(s.SyslogSettings.EnableSyslog, std::optional<bool>(false));
             EXPECT_EQ(s.PingSettings.MonitorPing, std::optional<bool>(false));
         }},
        // B and C.
        {"EventLogEventsPerPage { value: -5 } UnitOfMeasure: 2 LowMemoryPercentage: 90",
         [](const AgentSettings& s) {
             EXPECT_EQ(s.GeneralSettings.EventLogEventsPerPage, std::optional<std::int32_t>(-5));
             EXPECT_EQ(s.GeneralSettings.UnitOfMeasure, std::optional<std::int32_t>(2));
             EXPECT_EQ(s.ResourceNotificationSettings.LowMemoryPercentage, std::optional<std::int32_t>(90));
         }},
        // D and E keep the sign.
        {"NotificationOnServiceStopMinutes: -5 LowMemoryTimeInterval: 30 SyslogReportIntervalMinutes: -15",
         [](const AgentSettings& s) {
             EXPECT_EQ(s.ServiceNotificationSettings.NotificationOnServiceStopInterval, minutes(-5));
             EXPECT_EQ(s.ResourceNotificationSettings.LowMemoryTimeInterval, minutes(30));
             EXPECT_EQ(s.SyslogSettings.SyslogReportIntervalMinutes, minutes(-15));
         }},
        // F empties, G keeps.
        {"PrioritySendNotificationOnCPUUsage: 7 PrioritySendNotificationOnStartUp: 3 "
         "PrioritySendNotificationOnShutDown: -1 PrioritySendNotificationOnLowStorageSpaceOther: 7 "
         "PrioritySendNotificationOnLowStorageSpaceSystem: 0",
         [](const AgentSettings& s) {
             EXPECT_FALSE(s.ResourceNotificationSettings.PrioritySendNotificationOnCPUUsage);
             EXPECT_EQ(s.EventNotificationSettings.PrioritySendNotificationOnStartUp, NotificationPriority::Critical);
             EXPECT_FALSE(s.EventNotificationSettings.PrioritySendNotificationOnShutDown);
             EXPECT_EQ(s.StorageNotificationSettings.PrioritySendNotificationOnLowStorageSpaceOther,
                       NotificationPriority::Elevated);
             EXPECT_EQ(s.StorageNotificationSettings.PrioritySendNotificationOnLowStorageSpaceSystem,
                       NotificationPriority::Low);
         }},
        // I.
        {"SyslogServer: \"logs.example\" PingServer: \"h\303\274st\" SendNotificationOnLowStorageSpaceOther: true "
         "LowStorageSpaceSystemPercentage: true SyslogReportUseCustomServer: true EnableSyslogDiskReport: true",
         [](const AgentSettings& s) {
             EXPECT_EQ(s.SyslogSettings.SyslogServer, "logs.example");
             EXPECT_EQ(s.PingSettings.PingServer, "h\xc3\xbcst");
             EXPECT_TRUE(s.StorageNotificationSettings.SendNotificationOnLowStorageSpaceOther);
             EXPECT_TRUE(s.StorageNotificationSettings.LowStorageSpaceSystemPercentage);
             EXPECT_FALSE(s.StorageNotificationSettings.SendNotificationOnLowStorageSpaceSystem);
             EXPECT_TRUE(s.SyslogSettings.SyslogReportUseCustomServer);
             EXPECT_TRUE(s.SyslogSettings.EnableSyslogDiskReport);
             EXPECT_FALSE(s.SyslogSettings.EnableSyslogMemoryReport);
         }},
        // J: whole units, toward zero.
        {"LowStorageSpaceSystem { units: 12 nanos: 500000000 } LowStorageSpaceOther { units: -3 nanos: -999999999 }",
         [](const AgentSettings& s) {
             EXPECT_EQ(s.StorageNotificationSettings.LowStorageSpaceSystem, 12);
             EXPECT_EQ(s.StorageNotificationSettings.LowStorageSpaceOther, -3);
         }},
        {"LowStorageSpaceSystem { units: 5000000000 }",
         [](const AgentSettings& s) { EXPECT_EQ(s.StorageNotificationSettings.LowStorageSpaceSystem, 5000000000LL); }},
        // K and L: order kept, unknown actions give None.
        {"Services { name: \"sshd\" description: \"OpenSSH\" NotStartedAction: 1 } "
         "Services { name: \"cron\" NotStartedAction: 2 } Services { name: \"ntp\" } "
         "AutomaticallyStartedServicesNotStartedAction: 1",
         [](const AgentSettings& s) {
             const auto& services = s.ServiceNotificationSettings.Services;
             ASSERT_EQ(services.size(), 3u);
             EXPECT_EQ(services[0].Name, "sshd");
             EXPECT_EQ(services[0].Description, "OpenSSH");
             EXPECT_EQ(services[0].NotStartedAction, NotStartedAction::Notify);
             EXPECT_EQ(services[1].Name, "cron");
             EXPECT_EQ(services[1].NotStartedAction, NotStartedAction::None);
             EXPECT_EQ(services[2].Name, "ntp");
             EXPECT_EQ(services[2].NotStartedAction, NotStartedAction::None);
             EXPECT_EQ(s.ServiceNotificationSettings.AutomaticallyStartedServicesNotStartedAction,
                       NotStartedAction::Notify);
         }},
        {"AutomaticallyStartedServicesNotStartedAction: -1",
         [](const AgentSettings& s) {
             EXPECT_EQ(s.ServiceNotificationSettings.AutomaticallyStartedServicesNotStartedAction,
                       NotStartedAction::None);
         }},
        // Fields the agent has no use for change nothing, credentials included.
        {"Name: \"Office\" Version: 4 VarnexPassword: \"secret\" EmailAccountPassword: \"secret\" "
         "RemoteDesktop { value: true } EnableSystemTrayIcon { value: true } MaintenanceSchedule: [1, 2]",
         [](const AgentSettings& s) {
             EXPECT_FALSE(s.GeneralSettings.AllowLogin);
             EXPECT_FALSE(s.DisplaySettings.DisplayRemoteDesktop);
             EXPECT_EQ(s.GeneralSettings.ProfileId, -1);
         }},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.text);
        c.check(Convert(c.text));
    }
}

// Ports outside 1-65535 leave the port unset, so the reader's default applies.
TEST(GroupPolicyConversion, PortsOutsideTheirRangeStayUnset)
{
    const std::vector<std::pair<std::int64_t, std::optional<std::uint16_t>>> cases = {
        {514, 514}, {1, 1}, {65535, 65535}, {0, std::nullopt}, {65536, std::nullopt},
        {70000, std::nullopt}, {-1, std::nullopt}, {INT32_MIN, std::nullopt}, {INT32_MAX, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        const AgentSettings s = Convert("SyslogPort: " + std::to_string(value) +
                                        " SyslogReportCustomServerPort: " + std::to_string(value));
        EXPECT_EQ(s.SyslogSettings.SyslogPort, expected);
        EXPECT_EQ(s.SyslogSettings.SyslogReportCustomServerPort, expected);
    }
}

TEST(GroupPolicyConversion, BadBytesLeaveTheTargetUntouched)
{
    const std::vector<std::string> bad = {
        std::string("\x08", 1),                      // varint cut short
        std::string("\x18\x80\x80", 3),              // UnitOfMeasure cut short
        std::string("\x0a\x05" "ab", 4),             // Name longer than what follows
        std::string("\x00", 1),                      // field number 0
        std::string("\x1a\x02\x08\x01\x1c", 5),      // an end-group tag with no group
        std::string("\xe2\x01\x01\xff", 4),          // PingServer that is not UTF-8
        std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),  // tag beyond 64 bits
    };
    for (const std::string& bytes : bad) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        AgentSettings target;
        target.GeneralSettings.AllowLogin = true;
        target.SyslogSettings.SyslogPort = 514;
        target.PingSettings.PingServer = "kept";
        target.StorageNotificationSettings.PrioritySendNotificationOnLowStorageSpaceOther = NotificationPriority::Low;
        EXPECT_FALSE(ParseGroupPolicyData(target, bytes));
        EXPECT_EQ(target.GeneralSettings.AllowLogin, std::optional<bool>(true));
        EXPECT_EQ(target.SyslogSettings.SyslogPort, std::optional<std::uint16_t>(514));
        EXPECT_EQ(target.PingSettings.PingServer, "kept");
        EXPECT_EQ(target.StorageNotificationSettings.PrioritySendNotificationOnLowStorageSpaceOther,
                  NotificationPriority::Low);
    }
}

TEST(GroupPolicyConversion, FieldsTheSchemaDoesNotDefineAreSkipped)
{
    // Field 300 (varint 1) and field 301 (bytes "xy") after AllowLock { value: true }.
    const std::string bytes =
        Support::EncodePolicy("AllowLock { value: true }") + std::string("\xe0\x12\x01\xea\x12\x02xy", 8);
    AgentSettings s;
    ASSERT_TRUE(ParseGroupPolicyData(s, bytes));
    EXPECT_EQ(s.GeneralSettings.AllowLock, std::optional<bool>(true));
}

// ---- Every field against its kind, on randomly filled messages ----

#define AT(section, field) [](const AgentSettings& s) { return s.section.field; }

template <typename T>
struct Mapped {
    const char* name;  // message field; the target field is the getter's
    int number;
    T (*get)(const AgentSettings&);
};

const std::vector<Mapped<std::optional<bool>>> kNullableBooleans = {  // A
    {"AllowLogin", 3, AT(GeneralSettings, AllowLogin)},
    {"AllowLock", 4, AT(GeneralSettings, AllowLock)},
    {"AllowLogoff", 5, AT(GeneralSettings, AllowLogoff)},
    {"AllowRestart", 6, AT(GeneralSettings, AllowRestart)},
    {"AllowShutDown", 7, AT(GeneralSettings, AllowShutDown)},
    {"AllowPowerOff", 8, AT(GeneralSettings, AllowPowerOff)},
    {"AllowSuspend", 9, AT(GeneralSettings, AllowSuspend)},
    {"AllowHibernate", 10, AT(GeneralSettings, AllowHibernate)},
    {"ForceLogoff", 11, AT(GeneralSettings, ForceLogoff)},
    {"ForceRestart", 12, AT(GeneralSettings, ForceRestart)},
    {"ForceShutDown", 13, AT(GeneralSettings, ForceShutDown)},
    {"ForcePowerOff", 14, AT(GeneralSettings, ForcePowerOff)},
    {"ForceSuspend", 15, AT(GeneralSettings, ForceSuspend)},
    {"ForceHibernate", 16, AT(GeneralSettings, ForceHibernate)},
    {"HideKnownSystemProcesses", 17, AT(GeneralSettings, HideKnownSystemProcesses)},
    {"MonitorPing", 27, AT(PingSettings, MonitorPing)},
    {"SendNotificationWhenOffline", 29, AT(EventNotificationSettings, SendNotificationWhenOffline)},
    {"SendNotificationOnStartUp", 30, AT(EventNotificationSettings, SendNotificationOnStartUp)},
    {"SendNotificationOnShutDown", 31, AT(EventNotificationSettings, SendNotificationOnShutDown)},
    {"SendNotificationOnSuspend", 32, AT(EventNotificationSettings, SendNotificationOnSuspend)},
    {"SendNotificationOnWakeUp", 33, AT(EventNotificationSettings, SendNotificationOnWakeUp)},
    {"SendNotificationOnLowBattery", 34, AT(EventNotificationSettings, SendNotificationOnLowBattery)},
    {"SendNotificationOnUserLogin", 35, AT(EventNotificationSettings, SendNotificationOnUserLogin)},
    {"SendNotificationOnUserLogout", 36, AT(EventNotificationSettings, SendNotificationOnUserLogout)},
    {"SendNotificationWhenIPChanged", 37, AT(EventNotificationSettings, SendNotificationWhenIPChanged)},
    {"SendNotificationOnWindowsUpdates", 38, AT(EventNotificationSettings, SendNotificationOnWindowsUpdates)},
    {"SendNotificationOnWindowsUpdatesIgnoreImportant", 39, AT(EventNotificationSettings, SendNotificationOnWindowsUpdatesIgnoreImportant)},
    {"SendNotificationOnApplicationInstall", 40, AT(EventNotificationSettings, SendNotificationOnApplicationInstall)},
    {"SendNotificationOnApplicationUninstall", 41, AT(EventNotificationSettings, SendNotificationOnApplicationUninstall)},
    {"SendNotificationOnUSBDeviceInsert", 42, AT(EventNotificationSettings, SendNotificationOnUSBDeviceInsert)},
    {"SendNotificationOnUSBDeviceRemove", 43, AT(EventNotificationSettings, SendNotificationOnUSBDeviceRemove)},
    {"SendNotificationOnSMARTWarning", 44, AT(EventNotificationSettings, SendNotificationOnSMARTWarning)},
    {"SendNotificationOnAntivirusDisabled", 45, AT(EventNotificationSettings, SendNotificationOnAntivirusDisabled)},
    {"SendNotificationOnAntivirusOutOfDate", 46, AT(EventNotificationSettings, SendNotificationOnAntivirusOutOfDate)},
    {"SendNotificationOnFirewallDisabled", 47, AT(EventNotificationSettings, SendNotificationOnFirewallDisabled)},
    {"SendNotificationOnServiceStop", 48, AT(ServiceNotificationSettings, SendNotificationOnServiceStop)},
    {"SendNotificationOnLowMemory", 50, AT(ResourceNotificationSettings, SendNotificationOnLowMemory)},
    {"SendNotificationOnCPUUsage", 53, AT(ResourceNotificationSettings, SendNotificationOnCPUUsage)},
    {"SendNotificationOnBelowCPUUsage", 56, AT(ResourceNotificationSettings, SendNotificationOnBelowCPUUsage)},
    {"SendNotificationOnPortNotAccessible", 59, AT(ResourceNotificationSettings, SendNotificationOnPortNotAccessible)},
    {"DisplayCPU", 68, AT(DisplaySettings, DisplayCPU)},
    {"DisplayMemory", 69, AT(DisplaySettings, DisplayMemory)},
    {"DisplayIPAddress", 70, AT(DisplaySettings, DisplayIPAddress)},
    {"DisplayPing", 71, AT(DisplaySettings, DisplayPing)},
    {"DisplayAssets", 72, AT(DisplaySettings, DisplayAssets)},
    {"DisplayNotes", 73, AT(DisplaySettings, DisplayNotes)},
    {"DisplayHardwareInformation", 74, AT(DisplaySettings, DisplayHardwareInformation)},
    {"DisplayNetwork", 75, AT(DisplaySettings, DisplayNetwork)},
    {"DisplayPorts", 76, AT(DisplaySettings, DisplayPorts)},
    {"DisplayPingResponses", 77, AT(DisplaySettings, DisplayPingResponses)},
    {"DisplayHardDisks", 78, AT(DisplaySettings, DisplayHardDisks)},
    {"DisplayPrinters", 79, AT(DisplaySettings, DisplayPrinters)},
    {"DisplayServices", 80, AT(DisplaySettings, DisplayServices)},
    {"DisplayProcesses", 81, AT(DisplaySettings, DisplayProcesses)},
    {"DisplayCertificates", 82, AT(DisplaySettings, DisplayCertificates)},
    {"DisplayWebSites", 83, AT(DisplaySettings, DisplayWebSites)},
    {"DisplayScheduledTasks", 84, AT(DisplaySettings, DisplayScheduledTasks)},
    {"DisplayPerformanceCounters", 85, AT(DisplaySettings, DisplayPerformanceCounters)},
    {"DisplayUsers", 86, AT(DisplaySettings, DisplayUsers)},
    {"DisplayUserChats", 87, AT(DisplaySettings, DisplayUserChats)},
    {"DisplayLiveScreen", 88, AT(DisplaySettings, DisplayLiveScreen)},
    {"DisplayWebCam", 89, AT(DisplaySettings, DisplayWebCam)},
    {"DisplayEventLog", 90, AT(DisplaySettings, DisplayEventLog)},
    {"DisplayTerminal", 91, AT(DisplaySettings, DisplayTerminal)},
    {"DisplayPowerShell", 92, AT(DisplaySettings, DisplayPowerShell)},
    {"DisplayScripts", 93, AT(DisplaySettings, DisplayScripts)},
    {"DisplayRemoteDesktop", 94, AT(DisplaySettings, DisplayRemoteDesktop)},
    {"DisplayIIS", 95, AT(DisplaySettings, DisplayIIS)},
    {"DisplayActiveDirectory", 96, AT(DisplaySettings, DisplayActiveDirectory)},
    {"DisplayExchange", 97, AT(DisplaySettings, DisplayExchange)},
    {"DisplayHyperV", 98, AT(DisplaySettings, DisplayHyperV)},
    {"DisplayVMware", 99, AT(DisplaySettings, DisplayVMware)},
    {"DisplaySqlServer", 100, AT(DisplaySettings, DisplaySqlServer)},
    {"DisplayXenServer", 101, AT(DisplaySettings, DisplayXenServer)},
    {"DisplayAmazon", 102, AT(DisplaySettings, DisplayAmazon)},
    {"DisplayAzure", 103, AT(DisplaySettings, DisplayAzure)},
    {"DisplaySNMP", 104, AT(DisplaySettings, DisplaySNMP)},
    {"DisplayWindowsServerBackup", 105, AT(DisplaySettings, DisplayWindowsServerBackup)},
    {"DisplaySCOM", 106, AT(DisplaySettings, DisplaySCOM)},
    {"DisplayERA", 107, AT(DisplaySettings, DisplayERA)},
    {"DisplayStorageCraft", 108, AT(DisplaySettings, DisplayStorageCraft)},
    {"DisplayWSUS", 109, AT(DisplaySettings, DisplayWSUS)},
    {"DisplayWindowsUpdates", 110, AT(DisplaySettings, DisplayWindowsUpdates)},
    {"DisplayInstalledApplications", 111, AT(DisplaySettings, DisplayInstalledApplications)},
    {"DisplayTolvaneVersion", 112, AT(DisplaySettings, DisplayTolvaneVersion)},
    {"DisplaySecurityCenter", 113, AT(DisplaySettings, DisplaySecurityCenter)},
    {"DisplayLogin", 114, AT(DisplaySettings, DisplayLogin)},
    {"DisplayLock", 115, AT(DisplaySettings, DisplayLock)},
    {"DisplayLogoff", 116, AT(DisplaySettings, DisplayLogoff)},
    {"DisplayRestart", 117, AT(DisplaySettings, DisplayRestart)},
    {"DisplayShutDown", 118, AT(DisplaySettings, DisplayShutDown)},
    {"DisplayPowerOff", 119, AT(DisplaySettings, DisplayPowerOff)},
    {"DisplaySuspend", 120, AT(DisplaySettings, DisplaySuspend)},
    {"DisplayHibernate", 121, AT(DisplaySettings, DisplayHibernate)},
    {"DisplayWakeUp", 122, AT(DisplaySettings, DisplayWakeUp)},
    {"DisplayMaintenanceMode", 123, AT(DisplaySettings, DisplayMaintenanceMode)},
    {"EnableSyslog", 124, AT(SyslogSettings, EnableSyslog)},
};
const std::vector<Mapped<std::optional<std::int32_t>>> kNullableInts = {  // B
    {"EventLogEventsPerPage", 18, AT(GeneralSettings, EventLogEventsPerPage)},
};
const std::vector<Mapped<std::optional<std::int32_t>>> kInts = {  // C
    {"UnitOfMeasure", 19, AT(GeneralSettings, UnitOfMeasure)},
    {"LowMemoryPercentage", 51, AT(ResourceNotificationSettings, LowMemoryPercentage)},
    {"CPUUsagePercentage", 54, AT(ResourceNotificationSettings, CPUUsagePercentage)},
    {"BelowCPUUsagePercentage", 57, AT(ResourceNotificationSettings, BelowCPUUsagePercentage)},
};
const std::vector<Mapped<std::optional<minutes>>> kOptionalMinutes = {  // D
    {"NotificationOnServiceStopMinutes", 49, AT(ServiceNotificationSettings, NotificationOnServiceStopInterval)},
    {"LowMemoryTimeInterval", 52, AT(ResourceNotificationSettings, LowMemoryTimeInterval)},
    {"CPUUsageTimeInterval", 55, AT(ResourceNotificationSettings, CPUUsageTimeInterval)},
    {"BelowCPUUsageTimeInterval", 58, AT(ResourceNotificationSettings, BelowCPUUsageTimeInterval)},
    {"PortInterval", 60, AT(ResourceNotificationSettings, PortInterval)},
};
const std::vector<Mapped<minutes>> kMinutes = {  // E
    {"SyslogReportIntervalMinutes", 128, AT(SyslogSettings, SyslogReportIntervalMinutes)},
};
const std::vector<Mapped<std::optional<NotificationPriority>>> kOptionalPriorities = {  // F
    {"PrioritySendNotificationOnStartUp", 185, AT(EventNotificationSettings, PrioritySendNotificationOnStartUp)},
    {"PrioritySendNotificationOnShutDown", 186, AT(EventNotificationSettings, PrioritySendNotificationOnShutDown)},
    {"PrioritySendNotificationOnSuspend", 187, AT(EventNotificationSettings, PrioritySendNotificationOnSuspend)},
    {"PrioritySendNotificationOnWakeUp", 188, AT(EventNotificationSettings, PrioritySendNotificationOnWakeUp)},
    {"PrioritySendNotificationOnLowBattery", 189, AT(EventNotificationSettings, PrioritySendNotificationOnLowBattery)},
    {"PrioritySendNotificationOnUserLogin", 190, AT(EventNotificationSettings, PrioritySendNotificationOnUserLogin)},
    {"PrioritySendNotificationOnUserLogout", 191, AT(EventNotificationSettings, PrioritySendNotificationOnUserLogout)},
    {"PrioritySendNotificationWhenIPChanged", 192, AT(EventNotificationSettings, PrioritySendNotificationWhenIPChanged)},
    {"PrioritySendNotificationOnWindowsUpdates", 193, AT(EventNotificationSettings, PrioritySendNotificationOnWindowsUpdates)},
    {"PrioritySendNotificationOnApplicationInstall", 194, AT(EventNotificationSettings, PrioritySendNotificationOnApplicationInstall)},
    {"PrioritySendNotificationOnApplicationUninstall", 195, AT(EventNotificationSettings, PrioritySendNotificationOnApplicationUninstall)},
    {"PrioritySendNotificationOnUSBDeviceInsert", 196, AT(EventNotificationSettings, PrioritySendNotificationOnUSBDeviceInsert)},
    {"PrioritySendNotificationOnUSBDeviceRemove", 197, AT(EventNotificationSettings, PrioritySendNotificationOnUSBDeviceRemove)},
    {"PrioritySendNotificationOnSMARTWarning", 198, AT(EventNotificationSettings, PrioritySendNotificationOnSMARTWarning)},
    {"PrioritySendNotificationOnFirewallDisabled", 199, AT(EventNotificationSettings, PrioritySendNotificationOnFirewallDisabled)},
    {"PrioritySendNotificationOnAntivirusDisabled", 200, AT(EventNotificationSettings, PrioritySendNotificationOnAntivirusDisabled)},
    {"PrioritySendNotificationOnAntivirusOutOfDate", 201, AT(EventNotificationSettings, PrioritySendNotificationOnAntivirusOutOfDate)},
    {"PrioritySendNotificationOnLowMemory", 202, AT(ResourceNotificationSettings, PrioritySendNotificationOnLowMemory)},
    {"PrioritySendNotificationOnCPUUsage", 203, AT(ResourceNotificationSettings, PrioritySendNotificationOnCPUUsage)},
    {"PrioritySendNotificationOnBelowCPUUsage", 204, AT(ResourceNotificationSettings, PrioritySendNotificationOnBelowCPUUsage)},
    {"PrioritySendNotificationOnPortNotAccessible", 205, AT(ResourceNotificationSettings, PrioritySendNotificationOnPortNotAccessible)},
    {"PrioritySendNotificationOnServiceStop", 206, AT(ServiceNotificationSettings, PrioritySendNotificationOnServiceStop)},
};
const std::vector<Mapped<NotificationPriority>> kPriorities = {  // G
    {"PrioritySendNotificationOnLowStorageSpaceSystem", 207,
     AT(StorageNotificationSettings, PrioritySendNotificationOnLowStorageSpaceSystem)},
    {"PrioritySendNotificationOnLowStorageSpaceOther", 208,
     AT(StorageNotificationSettings, PrioritySendNotificationOnLowStorageSpaceOther)},
};
const std::vector<Mapped<std::optional<std::uint16_t>>> kPorts = {  // H
    {"SyslogPort", 126, AT(SyslogSettings, SyslogPort)},
    {"SyslogReportCustomServerPort", 138, AT(SyslogSettings, SyslogReportCustomServerPort)},
};
const std::vector<Mapped<bool>> kBools = {  // I
    {"SendNotificationOnLowStorageSpaceSystem", 61, AT(StorageNotificationSettings, SendNotificationOnLowStorageSpaceSystem)},
    {"LowStorageSpaceSystemPercentage", 63, AT(StorageNotificationSettings, LowStorageSpaceSystemPercentage)},
    {"SendNotificationOnLowStorageSpaceOther", 64, AT(StorageNotificationSettings, SendNotificationOnLowStorageSpaceOther)},
    {"LowStorageSpaceOtherPercentage", 66, AT(StorageNotificationSettings, LowStorageSpaceOtherPercentage)},
    {"DisableLocalStorageNotifications", 67, AT(StorageNotificationSettings, DisableLocalStorageNotifications)},
    {"EnableSyslogReport", 127, AT(SyslogSettings, EnableSyslogReport)},
    {"EnableSyslogProcessorReport", 129, AT(SyslogSettings, EnableSyslogProcessorReport)},
    {"EnableSyslogMemoryReport", 130, AT(SyslogSettings, EnableSyslogMemoryReport)},
    {"EnableSyslogDiskReport", 131, AT(SyslogSettings, EnableSyslogDiskReport)},
    {"EnableSyslogUsersReport", 132, AT(SyslogSettings, EnableSyslogUsersReport)},
    {"EnableSyslogNetworkReport", 133, AT(SyslogSettings, EnableSyslogNetworkReport)},
    {"EnableSyslogPingReport", 134, AT(SyslogSettings, EnableSyslogPingReport)},
    {"EnableSyslogPingResponseReport", 135, AT(SyslogSettings, EnableSyslogPingResponseReport)},
    {"SyslogReportUseCustomServer", 136, AT(SyslogSettings, SyslogReportUseCustomServer)},
};
const std::vector<Mapped<std::string>> kStrings = {  // I
    {"PingServer", 28, AT(PingSettings, PingServer)},
    {"SyslogServer", 125, AT(SyslogSettings, SyslogServer)},
    {"SyslogReportCustomServer", 137, AT(SyslogSettings, SyslogReportCustomServer)},
};
const std::vector<Mapped<std::int64_t>> kDecimalUnits = {  // J
    {"LowStorageSpaceSystem", 62, AT(StorageNotificationSettings, LowStorageSpaceSystem)},
    {"LowStorageSpaceOther", 65, AT(StorageNotificationSettings, LowStorageSpaceOther)},
};
const std::vector<Mapped<NotStartedAction>> kActions = {  // K
    {"AutomaticallyStartedServicesNotStartedAction", 210,
     AT(ServiceNotificationSettings, AutomaticallyStartedServicesNotStartedAction)},
};
constexpr int kServicesNumber = 209;  // L

#undef AT

// Fields that the conversion does not read.
std::set<int> UnreadNumbers()
{
    std::set<int> numbers = {1, 2};
    for (int n = 20; n <= 26; ++n)
        numbers.insert(n);
    for (int n = 139; n <= 184; ++n)
        numbers.insert(n);
    for (int n = 211; n <= 217; ++n)
        numbers.insert(n);
    return numbers;
}

template <typename T>
void CollectNumbers(const std::vector<Mapped<T>>& table, std::set<int>& numbers)
{
    for (const Mapped<T>& field : table)
        EXPECT_TRUE(numbers.insert(field.number).second) << field.name << " listed twice";
}

const FieldDescriptor& Field(const Message& message, const char* name, int number)
{
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
    if (!field || field->number() != number)
        throw std::runtime_error(std::string("the schema has no field ") + name + " = " + std::to_string(number));
    return *field;
}

// The "value" of a present NullableBoolean, NullableInt32, or the units of a DecimalValue.
const Message* Wrapper(const Message& message, const FieldDescriptor& field)
{
    const Reflection* reflection = message.GetReflection();
    return reflection->HasField(message, &field) ? &reflection->GetMessage(message, &field) : nullptr;
}

const FieldDescriptor& Inner(const Message& wrapper, const char* name)
{
    return *wrapper.GetDescriptor()->FindFieldByName(name);
}

std::optional<NotificationPriority> PriorityOf(std::int32_t value)
{
    if (value < 0 || value > 3)
        return std::nullopt;
    return static_cast<NotificationPriority>(value);
}

NotStartedAction ActionOf(std::int32_t value)
{
    return value == 1 ? NotStartedAction::Notify : NotStartedAction::None;
}

// The message's fields against the record, kind by kind.
void ExpectConverted(const GroupPolicyData& m, const AgentSettings& s)
{
    const Reflection* r = m.GetReflection();
    for (const auto& f : kNullableBooleans) {
        const Message* w = Wrapper(m, Field(m, f.name, f.number));
        const std::optional<bool> expected =
            w ? std::optional<bool>(w->GetReflection()->GetBool(*w, &Inner(*w, "value"))) : std::nullopt;
        EXPECT_EQ(f.get(s), expected) << f.name;
    }
    for (const auto& f : kNullableInts) {
        const Message* w = Wrapper(m, Field(m, f.name, f.number));
        const std::optional<std::int32_t> expected =
            w ? std::optional<std::int32_t>(w->GetReflection()->GetInt32(*w, &Inner(*w, "value"))) : std::nullopt;
        EXPECT_EQ(f.get(s), expected) << f.name;
    }
    for (const auto& f : kInts)
        EXPECT_EQ(f.get(s), r->GetInt32(m, &Field(m, f.name, f.number))) << f.name;
    for (const auto& f : kOptionalMinutes)
        EXPECT_EQ(f.get(s), minutes(r->GetInt32(m, &Field(m, f.name, f.number)))) << f.name;
    for (const auto& f : kMinutes)
        EXPECT_EQ(f.get(s), minutes(r->GetInt32(m, &Field(m, f.name, f.number)))) << f.name;
    for (const auto& f : kOptionalPriorities)
        EXPECT_EQ(f.get(s), PriorityOf(r->GetInt32(m, &Field(m, f.name, f.number)))) << f.name;
    for (const auto& f : kPriorities) {
        const std::optional<NotificationPriority> given = PriorityOf(r->GetInt32(m, &Field(m, f.name, f.number)));
        EXPECT_EQ(f.get(s), given.value_or(NotificationPriority::Elevated)) << f.name;
    }
    for (const auto& f : kPorts) {
        const std::int32_t value = r->GetInt32(m, &Field(m, f.name, f.number));
        const std::optional<std::uint16_t> expected =
            value >= 1 && value <= 65535 ? std::optional<std::uint16_t>(value) : std::nullopt;
        EXPECT_EQ(f.get(s), expected) << f.name;
    }
    for (const auto& f : kBools)
        EXPECT_EQ(f.get(s), r->GetBool(m, &Field(m, f.name, f.number))) << f.name;
    for (const auto& f : kStrings)
        EXPECT_EQ(f.get(s), r->GetString(m, &Field(m, f.name, f.number))) << f.name;
    for (const auto& f : kDecimalUnits) {
        const Message* w = Wrapper(m, Field(m, f.name, f.number));
        EXPECT_EQ(f.get(s), w ? w->GetReflection()->GetInt64(*w, &Inner(*w, "units")) : 0) << f.name;
    }
    for (const auto& f : kActions)
        EXPECT_EQ(f.get(s), ActionOf(r->GetInt32(m, &Field(m, f.name, f.number)))) << f.name;

    const auto& services = s.ServiceNotificationSettings.Services;
    ASSERT_EQ(static_cast<int>(services.size()), m.services_size());
    for (int i = 0; i < m.services_size(); ++i) {
        EXPECT_EQ(services[i].Name, m.services(i).name());
        EXPECT_EQ(services[i].Description, m.services(i).description());
        EXPECT_EQ(services[i].NotStartedAction, ActionOf(m.services(i).notstartedaction()));
    }

    // Target fields without a message field keep their defaults.
    EXPECT_FALSE(s.EventNotificationSettings.SendNotificationOnRebootRequired);
    EXPECT_FALSE(s.EventNotificationSettings.PrioritySendNotificationOnRebootRequired);
    EXPECT_FALSE(s.ServiceNotificationSettings.SendNotificationOnServiceMissed);
    EXPECT_FALSE(s.ServiceNotificationSettings.PrioritySendNotificationOnServiceMissed);
    EXPECT_FALSE(s.DisplaySettings.DisplayLocalIPAddresses);
    for (int profile : {s.GeneralSettings.ProfileId, s.ServiceNotificationSettings.ProfileId, s.PingSettings.ProfileId,
                        s.ResourceNotificationSettings.ProfileId, s.EventNotificationSettings.ProfileId,
                        s.StorageNotificationSettings.ProfileId, s.SyslogSettings.ProfileId,
                        s.DisplaySettings.ProfileId})
        EXPECT_EQ(profile, -1);
}

class RandomFill {
public:
    explicit RandomFill(std::uint32_t seed) : random_(seed) {}

    // Each field is left out about a third of the time; repeated fields get 0 to 3 elements.
    void Fill(Message& message, int depth = 0)
    {
        const Descriptor* descriptor = message.GetDescriptor();
        const Reflection* r = message.GetReflection();
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const FieldDescriptor* f = descriptor->field(i);
            if (Below(3) == 0)
                continue;
            const int count = f->is_repeated() ? Below(4) : 1;
            for (int n = 0; n < count; ++n) {
                const bool add = f->is_repeated();
                switch (f->cpp_type()) {
                case FieldDescriptor::CPPTYPE_INT32:
                    add ? r->AddInt32(&message, f, Int32()) : r->SetInt32(&message, f, Int32());
                    break;
                case FieldDescriptor::CPPTYPE_INT64:
                    add ? r->AddInt64(&message, f, Int64()) : r->SetInt64(&message, f, Int64());
                    break;
                case FieldDescriptor::CPPTYPE_BOOL:
                    add ? r->AddBool(&message, f, Below(2)) : r->SetBool(&message, f, Below(2));
                    break;
                case FieldDescriptor::CPPTYPE_STRING:
                    add ? r->AddString(&message, f, Text()) : r->SetString(&message, f, Text());
                    break;
                case FieldDescriptor::CPPTYPE_MESSAGE: {
                    // A present wrapper may hold its default value.
                    Message* inner = add ? r->AddMessage(&message, f) : r->MutableMessage(&message, f);
                    if (depth < 3)
                        Fill(*inner, depth + 1);
                    break;
                }
                default:
                    throw std::runtime_error("unexpected field type of " + f->name());
                }
            }
        }
    }

private:
    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    std::int32_t Int32()
    {
        static const std::int32_t edges[] = {0, 1, 2, 3, 4, -1, 7, 514, 65535, 65536, 70000, INT32_MIN, INT32_MAX};
        if (Below(2) == 0)
            return edges[Below(static_cast<int>(std::size(edges)))];
        return static_cast<std::int32_t>(random_());
    }

    std::int64_t Int64()
    {
        static const std::int64_t edges[] = {0, 1, -1, 5000000000LL, LLONG_MIN, LLONG_MAX};
        if (Below(2) == 0)
            return edges[Below(static_cast<int>(std::size(edges)))];
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(random_()) << 32) | random_());
    }

    std::string Text()
    {
        static const char* const fragments[] = {"a", "Z", "0", " ", ".", "\xc3\xbc", "\xe2\x82\xac", "'", "\""};
        std::string text;
        for (int n = Below(8); n > 0; --n)
            text += fragments[Below(static_cast<int>(std::size(fragments)))];
        return text;
    }

    std::mt19937 random_;
};

TEST(GroupPolicyConversion, EveryFieldOfTheSchemaIsMappedOrKnownToBeUnread)
{
    std::set<int> numbers = UnreadNumbers();
    CollectNumbers(kNullableBooleans, numbers);
    CollectNumbers(kNullableInts, numbers);
    CollectNumbers(kInts, numbers);
    CollectNumbers(kOptionalMinutes, numbers);
    CollectNumbers(kMinutes, numbers);
    CollectNumbers(kOptionalPriorities, numbers);
    CollectNumbers(kPriorities, numbers);
    CollectNumbers(kPorts, numbers);
    CollectNumbers(kBools, numbers);
    CollectNumbers(kStrings, numbers);
    CollectNumbers(kDecimalUnits, numbers);
    CollectNumbers(kActions, numbers);
    numbers.insert(kServicesNumber);

    std::set<int> schema;
    const Descriptor* descriptor = GroupPolicyData::descriptor();
    for (int i = 0; i < descriptor->field_count(); ++i)
        schema.insert(descriptor->field(i)->number());
    EXPECT_EQ(numbers, schema);
    EXPECT_EQ(descriptor->FindFieldByNumber(kServicesNumber)->name(), "Services");
}

TEST(GroupPolicyConversion, RandomMessagesFollowTheKindOfEveryField)
{
    constexpr std::uint32_t kSeed = 20240418;
    RandomFill fill(kSeed);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", round " + std::to_string(round));
        GroupPolicyData message;
        fill.Fill(message);
        AgentSettings settings;
        ASSERT_TRUE(ParseGroupPolicyData(settings, message.SerializeAsString()));
        ExpectConverted(message, settings);
    }
}

}  // namespace
