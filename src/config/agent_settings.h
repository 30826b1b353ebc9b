// The settings a group policy may override: eight section records and their sum, AgentSettings.
// Plain values: an empty optional means the source did not specify the setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/enumerations.h"

// Code of the section that a policy profile carries; other codes are ignored.
enum class PolicySettingsType : int {
    General = 1,
    Display = 5,
    Syslog = 6,
    Ping = 12,
    ResourceNotifications = 13,
    ServiceNotifications = 16,
    EventNotifications = 18,
    StorageNotifications = 19,
};

struct PolicySettingsBase {
    // The policy profile the record came from; -1 when it came from no profile.
    std::int32_t ProfileId = -1;
};

struct GeneralSettings : PolicySettingsBase {
    std::optional<bool> AllowLogin;
    std::optional<bool> AllowLock;
    std::optional<bool> AllowLogoff;
    std::optional<bool> AllowRestart;
    std::optional<bool> AllowShutDown;
    std::optional<bool> AllowPowerOff;
    std::optional<bool> AllowSuspend;
    std::optional<bool> AllowHibernate;
    std::optional<bool> ForceLogoff;
    std::optional<bool> ForceRestart;
    std::optional<bool> ForceShutDown;
    std::optional<bool> ForcePowerOff;
    std::optional<bool> ForceSuspend;
    std::optional<bool> ForceHibernate;
    std::optional<bool> HideKnownSystemProcesses;
    std::optional<std::int32_t> EventLogEventsPerPage;
    std::optional<std::int32_t> UnitOfMeasure;
};

// One watched service of a policy.
struct PolicyService {
    std::string Name;
    std::string Description;
    ::NotStartedAction NotStartedAction = ::NotStartedAction::None;
};

struct ServiceNotificationSettings : PolicySettingsBase {
    std::optional<bool> SendNotificationOnServiceStop;
    std::optional<std::chrono::minutes> NotificationOnServiceStopInterval;
    std::optional<NotificationPriority> PrioritySendNotificationOnServiceStop;
    NotStartedAction AutomaticallyStartedServicesNotStartedAction = NotStartedAction::None;
    std::optional<bool> SendNotificationOnServiceMissed;
    std::optional<NotificationPriority> PrioritySendNotificationOnServiceMissed;
    std::vector<PolicyService> Services;
};

struct PingSettings : PolicySettingsBase {
    std::optional<bool> MonitorPing;
    std::string PingServer;
};

// Four groups, each led by its switch: port, low memory, CPU above, CPU below.
struct ResourceNotificationSettings : PolicySettingsBase {
    std::optional<bool> SendNotificationOnPortNotAccessible;
    std::optional<std::chrono::minutes> PortInterval;
    std::optional<NotificationPriority> PrioritySendNotificationOnPortNotAccessible;

    std::optional<bool> SendNotificationOnLowMemory;
    std::optional<std::int32_t> LowMemoryPercentage;
    std::optional<std::chrono::minutes> LowMemoryTimeInterval;
    std::optional<NotificationPriority> PrioritySendNotificationOnLowMemory;

    std::optional<bool> SendNotificationOnCPUUsage;
    std::optional<std::int32_t> CPUUsagePercentage;
    std::optional<std::chrono::minutes> CPUUsageTimeInterval;
    std::optional<NotificationPriority> PrioritySendNotificationOnCPUUsage;

    std::optional<bool> SendNotificationOnBelowCPUUsage;
    std::optional<std::int32_t> BelowCPUUsagePercentage;
    std::optional<std::chrono::minutes> BelowCPUUsageTimeInterval;
    std::optional<NotificationPriority> PrioritySendNotificationOnBelowCPUUsage;
};

struct EventNotificationSettings : PolicySettingsBase {
    std::optional<bool> SendNotificationWhenOffline;
    std::optional<bool> SendNotificationWhenIPChanged;
    std::optional<NotificationPriority> PrioritySendNotificationWhenIPChanged;
    std::optional<bool> SendNotificationOnStartUp;
    std::optional<NotificationPriority> PrioritySendNotificationOnStartUp;
    std::optional<bool> SendNotificationOnShutDown;
    std::optional<NotificationPriority> PrioritySendNotificationOnShutDown;
    std::optional<bool> SendNotificationOnSuspend;
    std::optional<NotificationPriority> PrioritySendNotificationOnSuspend;
    std::optional<bool> SendNotificationOnWakeUp;
    std::optional<NotificationPriority> PrioritySendNotificationOnWakeUp;
    std::optional<bool> SendNotificationOnLowBattery;
    std::optional<NotificationPriority> PrioritySendNotificationOnLowBattery;
    std::optional<bool> SendNotificationOnUserLogin;
    std::optional<NotificationPriority> PrioritySendNotificationOnUserLogin;
    std::optional<bool> SendNotificationOnUserLogout;
    std::optional<NotificationPriority> PrioritySendNotificationOnUserLogout;
    std::optional<bool> SendNotificationOnWindowsUpdates;
    std::optional<NotificationPriority> PrioritySendNotificationOnWindowsUpdates;
    std::optional<bool> SendNotificationOnWindowsUpdatesIgnoreImportant;
    std::optional<bool> SendNotificationOnApplicationInstall;
    std::optional<NotificationPriority> PrioritySendNotificationOnApplicationInstall;
    std::optional<bool> SendNotificationOnApplicationUninstall;
    std::optional<NotificationPriority> PrioritySendNotificationOnApplicationUninstall;
    std::optional<bool> SendNotificationOnUSBDeviceInsert;
    std::optional<NotificationPriority> PrioritySendNotificationOnUSBDeviceInsert;
    std::optional<bool> SendNotificationOnUSBDeviceRemove;
    std::optional<NotificationPriority> PrioritySendNotificationOnUSBDeviceRemove;
    std::optional<bool> SendNotificationOnSMARTWarning;
    std::optional<NotificationPriority> PrioritySendNotificationOnSMARTWarning;
    std::optional<bool> SendNotificationOnAntivirusDisabled;
    std::optional<NotificationPriority> PrioritySendNotificationOnAntivirusDisabled;
    std::optional<bool> SendNotificationOnAntivirusOutOfDate;
    std::optional<NotificationPriority> PrioritySendNotificationOnAntivirusOutOfDate;
    std::optional<bool> SendNotificationOnFirewallDisabled;
    std::optional<NotificationPriority> PrioritySendNotificationOnFirewallDisabled;
    std::optional<bool> SendNotificationOnRebootRequired;
    std::optional<NotificationPriority> PrioritySendNotificationOnRebootRequired;
};

// System: the file system mounted at "/"; Other: every other one. A threshold is a
// percentage of the size when its flag is set, otherwise an amount of free space.
struct StorageNotificationSettings : PolicySettingsBase {
    bool SendNotificationOnLowStorageSpaceSystem = false;
    std::int64_t LowStorageSpaceSystem = 0;
    bool LowStorageSpaceSystemPercentage = false;
    NotificationPriority PrioritySendNotificationOnLowStorageSpaceSystem = NotificationPriority::Elevated;
    bool SendNotificationOnLowStorageSpaceOther = false;
    std::int64_t LowStorageSpaceOther = 0;
    bool LowStorageSpaceOtherPercentage = false;
    NotificationPriority PrioritySendNotificationOnLowStorageSpaceOther = NotificationPriority::Elevated;
    bool DisableLocalStorageNotifications = false;
};

struct SyslogSettings : PolicySettingsBase {
    std::optional<bool> EnableSyslog;  // switch of the whole record
    std::string SyslogServer;
    std::optional<std::uint16_t> SyslogPort;
    bool EnableSyslogReport = false;
    std::chrono::minutes SyslogReportIntervalMinutes{0};
    bool EnableSyslogProcessorReport = false;
    bool EnableSyslogMemoryReport = false;
    bool EnableSyslogDiskReport = false;
    bool EnableSyslogUsersReport = false;
    bool EnableSyslogNetworkReport = false;
    bool EnableSyslogPingReport = false;
    bool EnableSyslogPingResponseReport = false;
    bool SyslogReportUseCustomServer = false;
    std::string SyslogReportCustomServer;
    std::optional<std::uint16_t> SyslogReportCustomServerPort;
};

struct DisplaySettings : PolicySettingsBase {
    std::optional<bool> DisplayCPU;
    std::optional<bool> DisplayMemory;
    std::optional<bool> DisplayIPAddress;
    std::optional<bool> DisplayLocalIPAddresses;
    std::optional<bool> DisplayPing;
    std::optional<bool> DisplayAssets;
    std::optional<bool> DisplayNotes;
    std::optional<bool> DisplayHardwareInformation;
    std::optional<bool> DisplayNetwork;
    std::optional<bool> DisplayPorts;
    std::optional<bool> DisplayPingResponses;
    std::optional<bool> DisplayHardDisks;
    std::optional<bool> DisplayPrinters;
    std::optional<bool> DisplayServices;
    std::optional<bool> DisplayProcesses;
    std::optional<bool> DisplayCertificates;
    std::optional<bool> DisplayWebSites;
    std::optional<bool> DisplayScheduledTasks;
    std::optional<bool> DisplayPerformanceCounters;
    std::optional<bool> DisplayUsers;
    std::optional<bool> DisplayUserChats;
    std::optional<bool> DisplayLiveScreen;
    std::optional<bool> DisplayWebCam;
    std::optional<bool> DisplayEventLog;
    std::optional<bool> DisplayTerminal;
    std::optional<bool> DisplayPowerShell;
    std::optional<bool> DisplayScripts;
    std::optional<bool> DisplayRemoteDesktop;
    std::optional<bool> DisplayIIS;
    std::optional<bool> DisplayActiveDirectory;
    std::optional<bool> DisplayExchange;
    std::optional<bool> DisplayHyperV;
    std::optional<bool> DisplayVMware;
    std::optional<bool> DisplaySqlServer;
    std::optional<bool> DisplayXenServer;
    std::optional<bool> DisplayAmazon;
    std::optional<bool> DisplayAzure;
    std::optional<bool> DisplaySNMP;
    std::optional<bool> DisplayWindowsServerBackup;
    std::optional<bool> DisplaySCOM;
    std::optional<bool> DisplayERA;
    std::optional<bool> DisplayStorageCraft;
    std::optional<bool> DisplayWSUS;
    std::optional<bool> DisplayWindowsUpdates;
    std::optional<bool> DisplayInstalledApplications;
    std::optional<bool> DisplayTolvaneVersion;
    std::optional<bool> DisplaySecurityCenter;
    std::optional<bool> DisplayLogin;
    std::optional<bool> DisplayLock;
    std::optional<bool> DisplayLogoff;
    std::optional<bool> DisplayRestart;
    std::optional<bool> DisplayShutDown;
    std::optional<bool> DisplayPowerOff;
    std::optional<bool> DisplaySuspend;
    std::optional<bool> DisplayHibernate;
    std::optional<bool> DisplayWakeUp;
    std::optional<bool> DisplayMaintenanceMode;
};

struct AgentSettings {
    ::GeneralSettings GeneralSettings;
    ::ServiceNotificationSettings ServiceNotificationSettings;
    ::PingSettings PingSettings;
    ::ResourceNotificationSettings ResourceNotificationSettings;
    ::EventNotificationSettings EventNotificationSettings;
    ::StorageNotificationSettings StorageNotificationSettings;
    ::SyslogSettings SyslogSettings;
    ::DisplaySettings DisplaySettings;
};
