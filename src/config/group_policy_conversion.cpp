#include "config/group_policy_conversion.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "config/enumerations.h"
#include "protobuf/GroupPolicyData.pb.h"

using Zarn::Monitor::Types::GroupPolicies::GroupPolicyData;
using Zarn::Monitor::Types::GroupPolicies::GroupPolicyService;
using Zarn::Monitor::Types::ProtobufGenerics::NullableBoolean;
using Zarn::Monitor::Types::ProtobufGenerics::NullableInt32;

namespace {

// A wrapper field the policy did not send leaves the setting unspecified.
std::optional<bool> Nullable(bool present, const NullableBoolean& wrapper)
{
    return present ? std::optional<bool>(wrapper.value()) : std::nullopt;
}

std::optional<std::int32_t> Nullable(bool present, const NullableInt32& wrapper)
{
    return present ? std::optional<std::int32_t>(wrapper.value()) : std::nullopt;
}

// Plain int32 fields have no presence: one not sent reads 0, which is Low here.
std::optional<NotificationPriority> OptionalPriority(std::int32_t value)
{
    return to_priority(value);
}

void SetPriority(NotificationPriority& field, std::int32_t value)
{
    if (const std::optional<NotificationPriority> priority = to_priority(value))
        field = *priority;
}

// Anything that is not a usable port (0 included) leaves the port to its default.
std::optional<std::uint16_t> Port(std::int32_t value)
{
    if (value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

NotStartedAction Action(std::int32_t value)
{
    return to_not_started_action(value).value_or(NotStartedAction::None);
}

}  // namespace

// The presence test and the wrapper of one NullableBoolean or NullableInt32 field.
#define NULLABLE(field) Nullable(message.has_##field(), message.field())

namespace {

void ConvertGeneral(GeneralSettings& general, const GroupPolicyData& message)
{
    general.AllowLogin = NULLABLE(allowlogin);
    general.AllowLock = NULLABLE(allowlock);
    general.AllowLogoff = NULLABLE(allowlogoff);
    general.AllowRestart = NULLABLE(allowrestart);
    general.AllowShutDown = NULLABLE(allowshutdown);
    general.AllowPowerOff = NULLABLE(allowpoweroff);
    general.AllowSuspend = NULLABLE(allowsuspend);
    general.AllowHibernate = NULLABLE(allowhibernate);
    general.ForceLogoff = NULLABLE(forcelogoff);
    general.ForceRestart = NULLABLE(forcerestart);
    general.ForceShutDown = NULLABLE(forceshutdown);
    general.ForcePowerOff = NULLABLE(forcepoweroff);
    general.ForceSuspend = NULLABLE(forcesuspend);
    general.ForceHibernate = NULLABLE(forcehibernate);
    general.HideKnownSystemProcesses = NULLABLE(hideknownsystemprocesses);
    general.EventLogEventsPerPage = NULLABLE(eventlogeventsperpage);
    general.UnitOfMeasure = message.unitofmeasure();
}

void ConvertEventNotifications(EventNotificationSettings& events, const GroupPolicyData& message)
{
    events.SendNotificationWhenOffline = NULLABLE(sendnotificationwhenoffline);
    events.SendNotificationOnStartUp = NULLABLE(sendnotificationonstartup);
    events.SendNotificationOnShutDown = NULLABLE(sendnotificationonshutdown);
    events.SendNotificationOnSuspend = NULLABLE(sendnotificationonsuspend);
    events.SendNotificationOnWakeUp = NULLABLE(sendnotificationonwakeup);
    events.SendNotificationOnLowBattery = NULLABLE(sendnotificationonlowbattery);
    events.SendNotificationOnUserLogin = NULLABLE(sendnotificationonuserlogin);
    events.SendNotificationOnUserLogout = NULLABLE(sendnotificationonuserlogout);
    events.SendNotificationWhenIPChanged = NULLABLE(sendnotificationwhenipchanged);
    events.SendNotificationOnWindowsUpdates = NULLABLE(sendnotificationonwindowsupdates);
    events.SendNotificationOnWindowsUpdatesIgnoreImportant = NULLABLE(sendnotificationonwindowsupdatesignoreimportant);
    events.SendNotificationOnApplicationInstall = NULLABLE(sendnotificationonapplicationinstall);
    events.SendNotificationOnApplicationUninstall = NULLABLE(sendnotificationonapplicationuninstall);
    events.SendNotificationOnUSBDeviceInsert = NULLABLE(sendnotificationonusbdeviceinsert);
    events.SendNotificationOnUSBDeviceRemove = NULLABLE(sendnotificationonusbdeviceremove);
    events.SendNotificationOnSMARTWarning = NULLABLE(sendnotificationonsmartwarning);
    events.SendNotificationOnAntivirusDisabled = NULLABLE(sendnotificationonantivirusdisabled);
    events.SendNotificationOnAntivirusOutOfDate = NULLABLE(sendnotificationonantivirusoutofdate);
    events.SendNotificationOnFirewallDisabled = NULLABLE(sendnotificationonfirewalldisabled);

    events.PrioritySendNotificationOnStartUp = OptionalPriority(message.prioritysendnotificationonstartup());
    events.PrioritySendNotificationOnShutDown = OptionalPriority(message.prioritysendnotificationonshutdown());
    events.PrioritySendNotificationOnSuspend = OptionalPriority(message.prioritysendnotificationonsuspend());
    events.PrioritySendNotificationOnWakeUp = OptionalPriority(message.prioritysendnotificationonwakeup());
    events.PrioritySendNotificationOnLowBattery = OptionalPriority(message.prioritysendnotificationonlowbattery());
    events.PrioritySendNotificationOnUserLogin = OptionalPriority(message.prioritysendnotificationonuserlogin());
    events.PrioritySendNotificationOnUserLogout = OptionalPriority(message.prioritysendnotificationonuserlogout());
    events.PrioritySendNotificationWhenIPChanged = OptionalPriority(message.prioritysendnotificationwhenipchanged());
    events.PrioritySendNotificationOnWindowsUpdates = OptionalPriority(message.prioritysendnotificationonwindowsupdates());
    events.PrioritySendNotificationOnApplicationInstall =
        OptionalPriority(message.prioritysendnotificationonapplicationinstall());
    events.PrioritySendNotificationOnApplicationUninstall =
        OptionalPriority(message.prioritysendnotificationonapplicationuninstall());
    events.PrioritySendNotificationOnUSBDeviceInsert = OptionalPriority(message.prioritysendnotificationonusbdeviceinsert());
    events.PrioritySendNotificationOnUSBDeviceRemove = OptionalPriority(message.prioritysendnotificationonusbdeviceremove());
    events.PrioritySendNotificationOnSMARTWarning = OptionalPriority(message.prioritysendnotificationonsmartwarning());
    events.PrioritySendNotificationOnFirewallDisabled =
        OptionalPriority(message.prioritysendnotificationonfirewalldisabled());
    events.PrioritySendNotificationOnAntivirusDisabled =
        OptionalPriority(message.prioritysendnotificationonantivirusdisabled());
    events.PrioritySendNotificationOnAntivirusOutOfDate =
        OptionalPriority(message.prioritysendnotificationonantivirusoutofdate());
}

void ConvertServiceNotifications(ServiceNotificationSettings& services, const GroupPolicyData& message)
{
    services.SendNotificationOnServiceStop = NULLABLE(sendnotificationonservicestop);
    services.NotificationOnServiceStopInterval = std::chrono::minutes(message.notificationonservicestopminutes());
    services.PrioritySendNotificationOnServiceStop = OptionalPriority(message.prioritysendnotificationonservicestop());
    services.AutomaticallyStartedServicesNotStartedAction = Action(message.automaticallystartedservicesnotstartedaction());
    services.Services.clear();
    services.Services.reserve(static_cast<std::size_t>(message.services_size()));
    for (const GroupPolicyService& source : message.services()) {
        PolicyService service;
        ConvertPolicyService(service, source);
        services.Services.push_back(std::move(service));
    }
}

void ConvertResourceNotifications(ResourceNotificationSettings& resources, const GroupPolicyData& message)
{
    resources.SendNotificationOnLowMemory = NULLABLE(sendnotificationonlowmemory);
    resources.LowMemoryPercentage = message.lowmemorypercentage();
    resources.LowMemoryTimeInterval = std::chrono::minutes(message.lowmemorytimeinterval());
    resources.PrioritySendNotificationOnLowMemory = OptionalPriority(message.prioritysendnotificationonlowmemory());

    resources.SendNotificationOnCPUUsage = NULLABLE(sendnotificationoncpuusage);
    resources.CPUUsagePercentage = message.cpuusagepercentage();
    resources.CPUUsageTimeInterval = std::chrono::minutes(message.cpuusagetimeinterval());
    resources.PrioritySendNotificationOnCPUUsage = OptionalPriority(message.prioritysendnotificationoncpuusage());

    resources.SendNotificationOnBelowCPUUsage = NULLABLE(sendnotificationonbelowcpuusage);
    resources.BelowCPUUsagePercentage = message.belowcpuusagepercentage();
    resources.BelowCPUUsageTimeInterval = std::chrono::minutes(message.belowcpuusagetimeinterval());
    resources.PrioritySendNotificationOnBelowCPUUsage = OptionalPriority(message.prioritysendnotificationonbelowcpuusage());

    resources.SendNotificationOnPortNotAccessible = NULLABLE(sendnotificationonportnotaccessible);
    resources.PortInterval = std::chrono::minutes(message.portinterval());
    resources.PrioritySendNotificationOnPortNotAccessible =
        OptionalPriority(message.prioritysendnotificationonportnotaccessible());
}

void ConvertStorageNotifications(StorageNotificationSettings& storage, const GroupPolicyData& message)
{
    storage.SendNotificationOnLowStorageSpaceSystem = message.sendnotificationonlowstoragespacesystem();
    // Whole units; the fraction (nanos) is not used. An absent value reads 0.
    storage.LowStorageSpaceSystem = message.lowstoragespacesystem().units();
    storage.LowStorageSpaceSystemPercentage = message.lowstoragespacesystempercentage();
    SetPriority(storage.PrioritySendNotificationOnLowStorageSpaceSystem,
                message.prioritysendnotificationonlowstoragespacesystem());
    storage.SendNotificationOnLowStorageSpaceOther = message.sendnotificationonlowstoragespaceother();
    storage.LowStorageSpaceOther = message.lowstoragespaceother().units();
    storage.LowStorageSpaceOtherPercentage = message.lowstoragespaceotherpercentage();
    SetPriority(storage.PrioritySendNotificationOnLowStorageSpaceOther,
                message.prioritysendnotificationonlowstoragespaceother());
    storage.DisableLocalStorageNotifications = message.disablelocalstoragenotifications();
}

void ConvertDisplay(DisplaySettings& display, const GroupPolicyData& message)
{
    display.DisplayCPU = NULLABLE(displaycpu);
    display.DisplayMemory = NULLABLE(displaymemory);
    display.DisplayIPAddress = NULLABLE(displayipaddress);
    display.DisplayPing = NULLABLE(displayping);
    display.DisplayAssets = NULLABLE(displayassets);
    display.DisplayNotes = NULLABLE(displaynotes);
    display.DisplayHardwareInformation = NULLABLE(displayhardwareinformation);
    display.DisplayNetwork = NULLABLE(displaynetwork);
    display.DisplayPorts = NULLABLE(displayports);
    display.DisplayPingResponses = NULLABLE(displaypingresponses);
    display.DisplayHardDisks = NULLABLE(displayharddisks);
    display.DisplayPrinters = NULLABLE(displayprinters);
    display.DisplayServices = NULLABLE(displayservices);
    display.DisplayProcesses = NULLABLE(displayprocesses);
    display.DisplayCertificates = NULLABLE(displaycertificates);
    display.DisplayWebSites = NULLABLE(displaywebsites);
    display.DisplayScheduledTasks = NULLABLE(displayscheduledtasks);
    display.DisplayPerformanceCounters = NULLABLE(displayperformancecounters);
    display.DisplayUsers = NULLABLE(displayusers);
    display.DisplayUserChats = NULLABLE(displayuserchats);
    display.DisplayLiveScreen = NULLABLE(displaylivescreen);
    display.DisplayWebCam = NULLABLE(displaywebcam);
    display.DisplayEventLog = NULLABLE(displayeventlog);
    display.DisplayTerminal = NULLABLE(displayterminal);
    display.DisplayPowerShell = NULLABLE(displaypowershell);
    display.DisplayScripts = NULLABLE(displayscripts);
    display.DisplayRemoteDesktop = NULLABLE(displayremotedesktop);
    display.DisplayIIS = NULLABLE(displayiis);
    display.DisplayActiveDirectory = NULLABLE(displayactivedirectory);
    display.DisplayExchange = NULLABLE(displayexchange);
    display.DisplayHyperV = NULLABLE(displayhyperv);
    display.DisplayVMware = NULLABLE(displayvmware);
    display.DisplaySqlServer = NULLABLE(displaysqlserver);
    display.DisplayXenServer = NULLABLE(displayxenserver);
    display.DisplayAmazon = NULLABLE(displayamazon);
    display.DisplayAzure = NULLABLE(displayazure);
    display.DisplaySNMP = NULLABLE(displaysnmp);
    display.DisplayWindowsServerBackup = NULLABLE(displaywindowsserverbackup);
    display.DisplaySCOM = NULLABLE(displayscom);
    display.DisplayERA = NULLABLE(displayera);
    display.DisplayStorageCraft = NULLABLE(displaystoragecraft);
    display.DisplayWSUS = NULLABLE(displaywsus);
    display.DisplayWindowsUpdates = NULLABLE(displaywindowsupdates);
    display.DisplayInstalledApplications = NULLABLE(displayinstalledapplications);
    display.DisplayTolvaneVersion = NULLABLE(displaytolvaneversion);
    display.DisplaySecurityCenter = NULLABLE(displaysecuritycenter);
    display.DisplayLogin = NULLABLE(displaylogin);
    display.DisplayLock = NULLABLE(displaylock);
    display.DisplayLogoff = NULLABLE(displaylogoff);
    display.DisplayRestart = NULLABLE(displayrestart);
    display.DisplayShutDown = NULLABLE(displayshutdown);
    display.DisplayPowerOff = NULLABLE(displaypoweroff);
    display.DisplaySuspend = NULLABLE(displaysuspend);
    display.DisplayHibernate = NULLABLE(displayhibernate);
    display.DisplayWakeUp = NULLABLE(displaywakeup);
    display.DisplayMaintenanceMode = NULLABLE(displaymaintenancemode);
}

void ConvertSyslog(SyslogSettings& syslog, const GroupPolicyData& message)
{
    syslog.EnableSyslog = NULLABLE(enablesyslog);
    syslog.SyslogServer = message.syslogserver();
    syslog.SyslogPort = Port(message.syslogport());
    syslog.EnableSyslogReport = message.enablesyslogreport();
    syslog.SyslogReportIntervalMinutes = std::chrono::minutes(message.syslogreportintervalminutes());
    syslog.EnableSyslogProcessorReport = message.enablesyslogprocessorreport();
    syslog.EnableSyslogMemoryReport = message.enablesyslogmemoryreport();
    syslog.EnableSyslogDiskReport = message.enablesyslogdiskreport();
    syslog.EnableSyslogUsersReport = message.enablesyslogusersreport();
    syslog.EnableSyslogNetworkReport = message.enablesyslognetworkreport();
    syslog.EnableSyslogPingReport = message.enablesyslogpingreport();
    syslog.EnableSyslogPingResponseReport = message.enablesyslogpingresponsereport();
    syslog.SyslogReportUseCustomServer = message.syslogreportusecustomserver();
    syslog.SyslogReportCustomServer = message.syslogreportcustomserver();
    syslog.SyslogReportCustomServerPort = Port(message.syslogreportcustomserverport());
}

void ConvertPing(PingSettings& ping, const GroupPolicyData& message)
{
    ping.MonitorPing = NULLABLE(monitorping);
    ping.PingServer = message.pingserver();
}

}  // namespace

#undef NULLABLE

bool ParseGroupPolicyData(AgentSettings& target, const std::string& bytes)
{
    GroupPolicyData message;
    if (!message.ParseFromString(bytes))
        return false;
    ConvertGroupPolicyData(target, message);
    return true;
}

void ConvertGroupPolicyData(AgentSettings& target, const GroupPolicyData& message)
{
    ConvertGeneral(target.GeneralSettings, message);
    ConvertEventNotifications(target.EventNotificationSettings, message);
    ConvertServiceNotifications(target.ServiceNotificationSettings, message);
    ConvertResourceNotifications(target.ResourceNotificationSettings, message);
    ConvertStorageNotifications(target.StorageNotificationSettings, message);
    ConvertDisplay(target.DisplaySettings, message);
    ConvertSyslog(target.SyslogSettings, message);
    ConvertPing(target.PingSettings, message);
}

void ConvertPolicyService(PolicyService& target, const GroupPolicyService& source)
{
    target.Name = source.name();
    target.Description = source.description();
    target.NotStartedAction = Action(source.notstartedaction());
}
