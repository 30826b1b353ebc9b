#include "config/config_readers.h"

namespace Core {

namespace {

using std::chrono::minutes;

// A priority in the file's reversed numbering, when the attribute exists.
void ReadPriority(const XmlNode* rule, std::string_view elementName, std::optional<NotificationPriority>& out)
{
    if (GetOptionalAttribute(rule, "Priority"))
        out = config_priority_to_priority(GetRequiredIntAttribute(rule, "Priority", elementName, 0, 3));
}

void ReadAllowedCommands(const XmlNode* root, GeneralSettings& out)
{
    const XmlNode* allowed = GetOptionalNode(root, "AllowedCommands");
    if (!allowed)
        return;
    ReadChildOptionalBoolAttribute(allowed, "Restart", "Allowed", out.AllowRestart);
    ReadChildOptionalBoolAttribute(allowed, "ShutDown", "Allowed", out.AllowShutDown);
    ReadChildOptionalBoolAttribute(allowed, "Suspend", "Allowed", out.AllowSuspend);
    ReadChildOptionalBoolAttribute(allowed, "Hibernate", "Allowed", out.AllowHibernate);
    ReadChildOptionalBoolAttribute(allowed, "PowerOff", "Allowed", out.AllowPowerOff);
}

void ReadPing(const XmlNode* root, PingSettings& out)
{
    const XmlNode* network = GetOptionalNode(root, "Network");
    if (!network)
        return;
    const XmlNode* ping = ReadChildOptionalBoolAttribute(network, "Ping", "Enabled", out.MonitorPing);
    if (out.MonitorPing == true)
        out.PingServer = GetRequiredAttribute(ping, "Server", "Ping");
}

void ReadStatusReport(const XmlNode* report, SyslogSettings& out)
{
    if (const std::optional<bool> enabled = GetOptionalBoolAttribute(report, "Enabled"))
        out.EnableSyslogReport = *enabled;
    if (!out.EnableSyslogReport)
        return;
    out.SyslogReportIntervalMinutes =
        minutes(GetRequiredIntAttribute(report, "ReportInterval", "SendStatusReport", 5, 43200));
    ReadChildBoolAttribute(report, "IncludeProcessorUsage", "Enabled", out.EnableSyslogProcessorReport);
    ReadChildBoolAttribute(report, "IncludeMemoryUsage", "Enabled", out.EnableSyslogMemoryReport);
    ReadChildBoolAttribute(report, "IncludeDiskSpaceUsage", "Enabled", out.EnableSyslogDiskReport);
    ReadChildBoolAttribute(report, "IncludeLoggedInUsersCount", "Enabled", out.EnableSyslogUsersReport);
    ReadChildBoolAttribute(report, "IncludeNetworkSpeed", "Enabled", out.EnableSyslogNetworkReport);
    ReadChildBoolAttribute(report, "IncludePingRoundtripTime", "Enabled", out.EnableSyslogPingReport);
    ReadChildBoolAttribute(report, "IncludePingResponses", "Enabled", out.EnableSyslogPingResponseReport);

    const XmlNode* custom = GetOptionalNode(report, "StatusReportUseCustomServer");
    if (!custom)
        return;
    if (const std::optional<bool> enabled = GetOptionalBoolAttribute(custom, "Enabled"))
        out.SyslogReportUseCustomServer = *enabled;
    if (!out.SyslogReportUseCustomServer)
        return;
    out.SyslogReportCustomServer = GetRequiredAttribute(custom, "Server", "StatusReportUseCustomServer");
    out.SyslogReportCustomServerPort =
        static_cast<std::uint16_t>(GetRequiredIntAttribute(custom, "Port", "StatusReportUseCustomServer", 1, 65535));
}

void ReadSyslog(const XmlNode* root, SyslogSettings& out)
{
    const XmlNode* syslog = GetOptionalNode(root, "SyslogServer");
    if (!syslog)
        return;
    if (const std::optional<bool> enabled = GetOptionalBoolAttribute(syslog, "Enabled"))
        out.EnableSyslog = *enabled;
    if (out.EnableSyslog != true)
        return;
    out.SyslogServer = GetRequiredAttribute(syslog, "Server", "SyslogServer");
    out.SyslogPort = static_cast<std::uint16_t>(GetRequiredIntAttribute(syslog, "Port", "SyslogServer", 1, 65535));
    if (const XmlNode* report = GetOptionalNode(syslog, "SendStatusReport"))
        ReadStatusReport(report, out);
}

void ReadEventRule(const XmlNode* notifications, const char* name, std::optional<bool>& enabled,
                   std::optional<NotificationPriority>& priority)
{
    const XmlNode* rule = ReadChildOptionalBoolAttribute(notifications, name, "Enabled", enabled);
    if (rule && enabled == true)
        ReadPriority(rule, name, priority);
}

// A resource rule: a percentage (none for PortClosed: percentageHigh 0), a period in
// minutes and a priority, read only when the rule is on.
void ReadResourceRule(const XmlNode* notifications, const char* name, int percentageLow, int percentageHigh,
                      std::optional<bool>& enabled, std::optional<std::int32_t>* percentage,
                      std::optional<minutes>& interval, std::optional<NotificationPriority>& priority)
{
    const XmlNode* rule = ReadChildOptionalBoolAttribute(notifications, name, "Enabled", enabled);
    if (!rule || enabled != true)
        return;
    if (percentage)
        *percentage = GetRequiredIntAttribute(rule, "Percentage", name, percentageLow, percentageHigh);
    interval = minutes(GetRequiredIntAttribute(rule, "Minutes", name, 1, 120));
    ReadPriority(rule, name, priority);
}

void ReadNotifications(const XmlNode* root, AgentSettings& out)
{
    const XmlNode* notifications = GetOptionalNode(root, "Notifications");
    if (!notifications)
        return;

    EventNotificationSettings& events = out.EventNotificationSettings;
    ReadEventRule(notifications, "OnOnline", events.SendNotificationOnStartUp, events.PrioritySendNotificationOnStartUp);
    ReadEventRule(notifications, "OnShutdown", events.SendNotificationOnShutDown,
                  events.PrioritySendNotificationOnShutDown);
    ReadEventRule(notifications, "UserLogsIn", events.SendNotificationOnUserLogin,
                  events.PrioritySendNotificationOnUserLogin);
    ReadEventRule(notifications, "UserLogsOut", events.SendNotificationOnUserLogout,
                  events.PrioritySendNotificationOnUserLogout);
    ReadEventRule(notifications, "IpChange", events.SendNotificationWhenIPChanged,
                  events.PrioritySendNotificationWhenIPChanged);

    ResourceNotificationSettings& resources = out.ResourceNotificationSettings;
    ReadResourceRule(notifications, "MemoryLow", 1, 90, resources.SendNotificationOnLowMemory,
                     &resources.LowMemoryPercentage, resources.LowMemoryTimeInterval,
                     resources.PrioritySendNotificationOnLowMemory);
    ReadResourceRule(notifications, "LowCpuUsage", 1, 90, resources.SendNotificationOnBelowCPUUsage,
                     &resources.BelowCPUUsagePercentage, resources.BelowCPUUsageTimeInterval,
                     resources.PrioritySendNotificationOnBelowCPUUsage);
    ReadResourceRule(notifications, "HighCpuUsage", 10, 99, resources.SendNotificationOnCPUUsage,
                     &resources.CPUUsagePercentage, resources.CPUUsageTimeInterval,
                     resources.PrioritySendNotificationOnCPUUsage);
    ReadResourceRule(notifications, "PortClosed", 0, 0, resources.SendNotificationOnPortNotAccessible, nullptr,
                     resources.PortInterval, resources.PrioritySendNotificationOnPortNotAccessible);
}

}  // namespace

void ReadOverridableSettings(const XmlNode* root, AgentSettings& out)
{
    ReadAllowedCommands(root, out.GeneralSettings);
    ReadPing(root, out.PingSettings);
    ReadSyslog(root, out.SyslogSettings);
    ReadNotifications(root, out);
}

}  // namespace Core
