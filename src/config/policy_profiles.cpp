#include "config/policy_profiles.h"

#include <jansson.h>

#include <cmath>
#include <memory>

#include "platform/strings.h"

// Field lists of the sections, in record order: X(getter kind, field). The JSON key of a
// field is its name.
#define GENERAL_FIELDS(X)                 \
    X(OptionalBool, AllowLogin)           \
    X(OptionalBool, AllowLock)            \
    X(OptionalBool, AllowLogoff)          \
    X(OptionalBool, AllowRestart)         \
    X(OptionalBool, AllowShutDown)        \
    X(OptionalBool, AllowPowerOff)        \
    X(OptionalBool, AllowSuspend)         \
    X(OptionalBool, AllowHibernate)       \
    X(OptionalBool, ForceLogoff)          \
    X(OptionalBool, ForceRestart)         \
    X(OptionalBool, ForceShutDown)        \
    X(OptionalBool, ForcePowerOff)        \
    X(OptionalBool, ForceSuspend)         \
    X(OptionalBool, ForceHibernate)       \
    X(OptionalBool, HideKnownSystemProcesses) \
    X(OptionalInt, EventLogEventsPerPage) \
    X(OptionalInt, UnitOfMeasure)

#define DISPLAY_FIELDS(X)                         \
    X(OptionalBool, DisplayCPU)                   \
    X(OptionalBool, DisplayMemory)                \
    X(OptionalBool, DisplayIPAddress)             \
    X(OptionalBool, DisplayLocalIPAddresses)      \
    X(OptionalBool, DisplayPing)                  \
    X(OptionalBool, DisplayAssets)                \
    X(OptionalBool, DisplayNotes)                 \
    X(OptionalBool, DisplayHardwareInformation)   \
    X(OptionalBool, DisplayNetwork)               \
    X(OptionalBool, DisplayPorts)                 \
    X(OptionalBool, DisplayPingResponses)         \
    X(OptionalBool, DisplayHardDisks)             \
    X(OptionalBool, DisplayPrinters)              \
    X(OptionalBool, DisplayServices)              \
    X(OptionalBool, DisplayProcesses)             \
    X(OptionalBool, DisplayCertificates)          \
    X(OptionalBool, DisplayWebSites)              \
    X(OptionalBool, DisplayScheduledTasks)        \
    X(OptionalBool, DisplayPerformanceCounters)   \
    X(OptionalBool, DisplayUsers)                 \
    X(OptionalBool, DisplayUserChats)             \
    X(OptionalBool, DisplayLiveScreen)            \
    X(OptionalBool, DisplayWebCam)                \
    X(OptionalBool, DisplayEventLog)              \
    X(OptionalBool, DisplayTerminal)              \
    X(OptionalBool, DisplayPowerShell)            \
    X(OptionalBool, DisplayScripts)               \
    X(OptionalBool, DisplayRemoteDesktop)         \
    X(OptionalBool, DisplayIIS)                   \
    X(OptionalBool, DisplayActiveDirectory)       \
    X(OptionalBool, DisplayExchange)              \
    X(OptionalBool, DisplayHyperV)                \
    X(OptionalBool, DisplayVMware)                \
    X(OptionalBool, DisplaySqlServer)             \
    X(OptionalBool, DisplayXenServer)             \
    X(OptionalBool, DisplayAmazon)                \
    X(OptionalBool, DisplayAzure)                 \
    X(OptionalBool, DisplaySNMP)                  \
    X(OptionalBool, DisplayWindowsServerBackup)   \
    X(OptionalBool, DisplaySCOM)                  \
    X(OptionalBool, DisplayERA)                   \
    X(OptionalBool, DisplayStorageCraft)          \
    X(OptionalBool, DisplayWSUS)                  \
    X(OptionalBool, DisplayWindowsUpdates)        \
    X(OptionalBool, DisplayInstalledApplications) \
    X(OptionalBool, DisplayTolvaneVersion)        \
    X(OptionalBool, DisplaySecurityCenter)        \
    X(OptionalBool, DisplayLogin)                 \
    X(OptionalBool, DisplayLock)                  \
    X(OptionalBool, DisplayLogoff)                \
    X(OptionalBool, DisplayRestart)               \
    X(OptionalBool, DisplayShutDown)              \
    X(OptionalBool, DisplayPowerOff)              \
    X(OptionalBool, DisplaySuspend)               \
    X(OptionalBool, DisplayHibernate)             \
    X(OptionalBool, DisplayWakeUp)                \
    X(OptionalBool, DisplayMaintenanceMode)

#define SYSLOG_FIELDS(X)                          \
    X(OptionalBool, EnableSyslog)                 \
    X(String, SyslogServer)                       \
    X(OptionalPort, SyslogPort)                   \
    X(Bool, EnableSyslogReport)                   \
    X(Minutes, SyslogReportIntervalMinutes)       \
    X(Bool, EnableSyslogProcessorReport)          \
    X(Bool, EnableSyslogMemoryReport)             \
    X(Bool, EnableSyslogDiskReport)               \
    X(Bool, EnableSyslogUsersReport)              \
    X(Bool, EnableSyslogNetworkReport)            \
    X(Bool, EnableSyslogPingReport)               \
    X(Bool, EnableSyslogPingResponseReport)       \
    X(Bool, SyslogReportUseCustomServer)          \
    X(String, SyslogReportCustomServer)           \
    X(OptionalPort, SyslogReportCustomServerPort)

#define PING_FIELDS(X)          \
    X(OptionalBool, MonitorPing) \
    X(String, PingServer)

#define RESOURCE_FIELDS(X)                                           \
    X(OptionalBool, SendNotificationOnPortNotAccessible)             \
    X(OptionalMinutes, PortInterval)                                 \
    X(OptionalPriority, PrioritySendNotificationOnPortNotAccessible) \
    X(OptionalBool, SendNotificationOnLowMemory)                     \
    X(OptionalInt, LowMemoryPercentage)                              \
    X(OptionalMinutes, LowMemoryTimeInterval)                        \
    X(OptionalPriority, PrioritySendNotificationOnLowMemory)         \
    X(OptionalBool, SendNotificationOnCPUUsage)                      \
    X(OptionalInt, CPUUsagePercentage)                               \
    X(OptionalMinutes, CPUUsageTimeInterval)                         \
    X(OptionalPriority, PrioritySendNotificationOnCPUUsage)          \
    X(OptionalBool, SendNotificationOnBelowCPUUsage)                 \
    X(OptionalInt, BelowCPUUsagePercentage)                          \
    X(OptionalMinutes, BelowCPUUsageTimeInterval)                    \
    X(OptionalPriority, PrioritySendNotificationOnBelowCPUUsage)

// The event switches in record order: SINGLE(switch) or PAIR(switch, its priority).
#define EVENT_SWITCHES(SINGLE, PAIR)                                                                    \
    SINGLE(SendNotificationWhenOffline)                                                                 \
    PAIR(SendNotificationWhenIPChanged, PrioritySendNotificationWhenIPChanged)                          \
    PAIR(SendNotificationOnStartUp, PrioritySendNotificationOnStartUp)                                  \
    PAIR(SendNotificationOnShutDown, PrioritySendNotificationOnShutDown)                                \
    PAIR(SendNotificationOnSuspend, PrioritySendNotificationOnSuspend)                                  \
    PAIR(SendNotificationOnWakeUp, PrioritySendNotificationOnWakeUp)                                    \
    PAIR(SendNotificationOnLowBattery, PrioritySendNotificationOnLowBattery)                            \
    PAIR(SendNotificationOnUserLogin, PrioritySendNotificationOnUserLogin)                              \
    PAIR(SendNotificationOnUserLogout, PrioritySendNotificationOnUserLogout)                            \
    PAIR(SendNotificationOnWindowsUpdates, PrioritySendNotificationOnWindowsUpdates)                    \
    SINGLE(SendNotificationOnWindowsUpdatesIgnoreImportant)                                             \
    PAIR(SendNotificationOnApplicationInstall, PrioritySendNotificationOnApplicationInstall)            \
    PAIR(SendNotificationOnApplicationUninstall, PrioritySendNotificationOnApplicationUninstall)        \
    PAIR(SendNotificationOnUSBDeviceInsert, PrioritySendNotificationOnUSBDeviceInsert)                  \
    PAIR(SendNotificationOnUSBDeviceRemove, PrioritySendNotificationOnUSBDeviceRemove)                  \
    PAIR(SendNotificationOnSMARTWarning, PrioritySendNotificationOnSMARTWarning)                        \
    PAIR(SendNotificationOnAntivirusDisabled, PrioritySendNotificationOnAntivirusDisabled)              \
    PAIR(SendNotificationOnAntivirusOutOfDate, PrioritySendNotificationOnAntivirusOutOfDate)            \
    PAIR(SendNotificationOnFirewallDisabled, PrioritySendNotificationOnFirewallDisabled)                \
    PAIR(SendNotificationOnRebootRequired, PrioritySendNotificationOnRebootRequired)

#define STORAGE_FIELDS(X)                                            \
    X(Bool, SendNotificationOnLowStorageSpaceSystem)                 \
    X(DecimalUnits, LowStorageSpaceSystem)                           \
    X(Bool, LowStorageSpaceSystemPercentage)                         \
    X(Priority, PrioritySendNotificationOnLowStorageSpaceSystem)     \
    X(Bool, SendNotificationOnLowStorageSpaceOther)                  \
    X(DecimalUnits, LowStorageSpaceOther)                            \
    X(Bool, LowStorageSpaceOtherPercentage)                          \
    X(Priority, PrioritySendNotificationOnLowStorageSpaceOther)      \
    X(Bool, DisableLocalStorageNotifications)

// Reads one field of `record` from the JSON object `settings`.
#define READ_FIELD(kind, field) GetJson##kind(settings, #field, record.field);
#define READ_EVENT_SINGLE(field) READ_FIELD(OptionalBool, field)
#define READ_EVENT_PAIR(field, priority) READ_FIELD(OptionalBool, field) READ_FIELD(OptionalPriority, priority)
// Copies an optional field when the source sets it.
#define MERGE_SET_FIELD(kind, field) \
    if (source.field)                \
        target.field = source.field;

namespace {

struct JsonRelease {
    void operator()(json_t* value) const { json_decref(value); }
};
using JsonPointer = std::unique_ptr<json_t, JsonRelease>;

// The integer of a member, or none when the member is missing or not an integer.
std::optional<json_int_t> IntegerMember(const json_t* object, const char* key)
{
    const json_t* value = json_object_get(object, key);
    if (!json_is_integer(value))
        return std::nullopt;
    return json_integer_value(value);
}

std::int32_t Low32Bits(json_int_t value)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(value)));
}

std::optional<bool> BoolMember(const json_t* object, const char* key)
{
    const json_t* value = json_object_get(object, key);
    if (!json_is_boolean(value))
        return std::nullopt;
    return json_is_true(value);
}

std::optional<NotificationPriority> PriorityMember(const json_t* object, const char* key)
{
    const std::optional<json_int_t> value = IntegerMember(object, key);
    if (!value || *value < 0 || *value > 3)
        return std::nullopt;
    return to_priority(static_cast<int>(*value));
}

std::optional<std::chrono::minutes> MinutesMember(const json_t* object, const char* key)
{
    const std::optional<json_int_t> value = IntegerMember(object, key);
    if (!value || Low32Bits(*value) < 0)
        return std::nullopt;
    return std::chrono::minutes(Low32Bits(*value));
}

// The walk shared by every parser: `readElement(settings, element)` takes one array element
// whose "Settings" member is an object, and returns false when the element is not usable.
template <typename ReadElement>
bool ParseProfiles(const std::string& text, ReadElement readElement)
{
    const JsonPointer root(Util::ParseJson(text));
    if (!root || !json_is_array(root.get()))
        return false;
    bool failed = false;
    std::size_t index;
    json_t* element;
    json_array_foreach(root.get(), index, element) {
        const json_t* settings = json_object_get(element, "Settings");
        if (!json_is_object(settings) || !readElement(settings, element))
            failed = true;
    }
    return !failed;
}

template <typename Record, typename ReadKeys>
bool ParseFold(const std::string& text, Record& record, ReadKeys readKeys)
{
    return ParseProfiles(text, [&](const json_t* settings, const json_t* element) {
        readKeys(settings, record);
        GetJsonInt(element, "ProfileId", record.ProfileId);
        return true;
    });
}

template <typename Record, typename ReadKeys>
bool ParseList(const std::string& text, std::vector<Record>& list, ReadKeys readKeys)
{
    return ParseProfiles(text, [&](const json_t* settings, const json_t* element) {
        Record record;
        if (!readKeys(settings, record))
            return false;
        GetJsonInt(element, "ProfileId", record.ProfileId);
        list.push_back(std::move(record));
        return true;
    });
}

// A NotStartedAction: read as an int, taken only when it is 0 or 1.
void GetJsonNotStartedAction(const json_t* object, const char* key, NotStartedAction& field)
{
    std::int32_t value = static_cast<std::int32_t>(field);
    GetJsonInt(object, key, value);
    if (const std::optional<NotStartedAction> action = to_not_started_action(value))
        field = *action;
}

}  // namespace

void GetJsonOptionalBool(const json_t* object, const char* key, std::optional<bool>& field)
{
    if (const std::optional<bool> value = BoolMember(object, key))
        field = *value;
}

void GetJsonBool(const json_t* object, const char* key, bool& field)
{
    if (const std::optional<bool> value = BoolMember(object, key))
        field = *value;
}

void GetJsonOptionalInt(const json_t* object, const char* key, std::optional<std::int32_t>& field)
{
    if (const std::optional<json_int_t> value = IntegerMember(object, key))
        field = Low32Bits(*value);
}

void GetJsonInt(const json_t* object, const char* key, std::int32_t& field)
{
    if (const std::optional<json_int_t> value = IntegerMember(object, key))
        field = Low32Bits(*value);
}

void GetJsonString(const json_t* object, const char* key, std::string& field)
{
    const json_t* value = json_object_get(object, key);
    if (json_is_string(value))
        field.assign(json_string_value(value), json_string_length(value));
}

void GetJsonOptionalPort(const json_t* object, const char* key, std::optional<std::uint16_t>& field)
{
    const std::optional<json_int_t> value = IntegerMember(object, key);
    if (value && *value >= 1 && *value <= 65535)
        field = static_cast<std::uint16_t>(*value);
}

void GetJsonMinutes(const json_t* object, const char* key, std::chrono::minutes& field)
{
    if (const std::optional<std::chrono::minutes> value = MinutesMember(object, key))
        field = *value;
}

void GetJsonOptionalMinutes(const json_t* object, const char* key, std::optional<std::chrono::minutes>& field)
{
    if (const std::optional<std::chrono::minutes> value = MinutesMember(object, key))
        field = *value;
}

void GetJsonOptionalPriority(const json_t* object, const char* key, std::optional<NotificationPriority>& field)
{
    if (const std::optional<NotificationPriority> value = PriorityMember(object, key))
        field = *value;
}

void GetJsonPriority(const json_t* object, const char* key, NotificationPriority& field)
{
    if (const std::optional<NotificationPriority> value = PriorityMember(object, key))
        field = *value;
}

void GetJsonDecimalUnits(const json_t* object, const char* key, std::int64_t& field)
{
    const json_t* value = json_object_get(object, key);
    if (json_is_integer(value)) {
        field = json_integer_value(value);
    } else if (json_is_real(value)) {
        // Outside the range of int64 (2^63 is exact as a double) the number is not taken.
        const double number = std::trunc(json_real_value(value));
        if (number >= -9223372036854775808.0 && number < 9223372036854775808.0)
            field = static_cast<std::int64_t>(number);
    }
}

bool ParseGeneralSettings(const std::string& text, GeneralSettings& output)
{
    return ParseFold(text, output, [](const json_t* settings, GeneralSettings& record) { GENERAL_FIELDS(READ_FIELD) });
}

bool ParseDisplaySettings(const std::string& text, DisplaySettings& output)
{
    return ParseFold(text, output, [](const json_t* settings, DisplaySettings& record) { DISPLAY_FIELDS(READ_FIELD) });
}

bool ParseSyslogSettings(const std::string& text, SyslogSettings& output)
{
    return ParseFold(text, output, [](const json_t* settings, SyslogSettings& record) { SYSLOG_FIELDS(READ_FIELD) });
}

bool ParsePingSettings(const std::string& text, std::vector<PingSettings>& list)
{
    return ParseList(text, list, [](const json_t* settings, PingSettings& record) {
        PING_FIELDS(READ_FIELD)
        return true;
    });
}

bool ParseResourceNotificationSettings(const std::string& text, std::vector<ResourceNotificationSettings>& list)
{
    return ParseList(text, list, [](const json_t* settings, ResourceNotificationSettings& record) {
        RESOURCE_FIELDS(READ_FIELD)
        return true;
    });
}

bool ParseServiceNotificationSettings(const std::string& text, std::vector<ServiceNotificationSettings>& list)
{
    return ParseList(text, list, [](const json_t* settings, ServiceNotificationSettings& record) {
        READ_FIELD(OptionalBool, SendNotificationOnServiceStop)
        READ_FIELD(OptionalMinutes, NotificationOnServiceStopInterval)
        READ_FIELD(OptionalPriority, PrioritySendNotificationOnServiceStop)
        READ_FIELD(NotStartedAction, AutomaticallyStartedServicesNotStartedAction)
        READ_FIELD(OptionalBool, SendNotificationOnServiceMissed)
        READ_FIELD(OptionalPriority, PrioritySendNotificationOnServiceMissed)
        const json_t* services = json_object_get(settings, "Services");
        if (!json_is_array(services))
            return false;
        std::size_t index;
        const json_t* item;
        json_array_foreach(services, index, item) {
            PolicyService service;
            GetJsonString(item, "Name", service.Name);
            GetJsonString(item, "Description", service.Description);
            GetJsonNotStartedAction(item, "NotStartedAction", service.NotStartedAction);
            record.Services.push_back(std::move(service));
        }
        return true;
    });
}

bool ParseEventNotificationSettings(const std::string& text, std::vector<EventNotificationSettings>& list)
{
    return ParseList(text, list, [](const json_t* settings, EventNotificationSettings& record) {
        EVENT_SWITCHES(READ_EVENT_SINGLE, READ_EVENT_PAIR)
        return true;
    });
}

bool ParseStorageNotificationSettings(const std::string& text, std::vector<StorageNotificationSettings>& list)
{
    return ParseList(text, list, [](const json_t* settings, StorageNotificationSettings& record) {
        STORAGE_FIELDS(READ_FIELD)
        return true;
    });
}

void MergeGeneralSettings(GeneralSettings& target, const GeneralSettings& source)
{
    target.ProfileId = source.ProfileId;
    GENERAL_FIELDS(MERGE_SET_FIELD)
}

void MergeDisplaySettings(DisplaySettings& target, const DisplaySettings& source)
{
    target.ProfileId = source.ProfileId;
    DISPLAY_FIELDS(MERGE_SET_FIELD)
}

void MergeSyslogSettings(SyslogSettings& target, const SyslogSettings& source)
{
    if (source.EnableSyslog)
        target = source;
}

PingSettings MergePingSettings(const std::vector<PingSettings>& profiles, const PingSettings& configuration)
{
    if (profiles.empty())
        return configuration;
    for (const PingSettings& profile : profiles) {
        if (!profile.MonitorPing)
            return configuration;
    }
    return PingSettings();
}

ResourceNotificationSettings MergeResourceNotificationSettings(const std::vector<ResourceNotificationSettings>& profiles,
                                                               const ResourceNotificationSettings& configuration)
{
    if (profiles.empty())
        return configuration;
    const ResourceNotificationSettings& c = configuration;
    ResourceNotificationSettings result;
    for (const ResourceNotificationSettings& profile : profiles) {
        if (!profile.SendNotificationOnPortNotAccessible) {
            result.SendNotificationOnPortNotAccessible = c.SendNotificationOnPortNotAccessible;
            result.PortInterval = c.PortInterval;
            result.PrioritySendNotificationOnPortNotAccessible = c.PrioritySendNotificationOnPortNotAccessible;
        }
        if (!profile.SendNotificationOnLowMemory) {
            result.SendNotificationOnLowMemory = c.SendNotificationOnLowMemory;
            result.LowMemoryPercentage = c.LowMemoryPercentage;
            result.LowMemoryTimeInterval = c.LowMemoryTimeInterval;
            result.PrioritySendNotificationOnLowMemory = c.PrioritySendNotificationOnLowMemory;
        }
        if (!profile.SendNotificationOnCPUUsage) {
            result.SendNotificationOnCPUUsage = c.SendNotificationOnCPUUsage;
            result.CPUUsagePercentage = c.CPUUsagePercentage;
            result.CPUUsageTimeInterval = c.CPUUsageTimeInterval;
            result.PrioritySendNotificationOnCPUUsage = c.PrioritySendNotificationOnCPUUsage;
        }
        if (!profile.SendNotificationOnBelowCPUUsage) {
            result.SendNotificationOnBelowCPUUsage = c.SendNotificationOnBelowCPUUsage;
            result.BelowCPUUsagePercentage = c.BelowCPUUsagePercentage;
            result.BelowCPUUsageTimeInterval = c.BelowCPUUsageTimeInterval;
            result.PrioritySendNotificationOnBelowCPUUsage = c.PrioritySendNotificationOnBelowCPUUsage;
        }
    }
    return result;
}

EventNotificationSettings MergeEventNotificationSettings(const std::vector<EventNotificationSettings>& profiles,
                                                         const EventNotificationSettings& configuration)
{
    if (profiles.empty())
        return configuration;
    EventNotificationSettings result;
    for (const EventNotificationSettings& profile : profiles) {
#define MERGE_EVENT_SINGLE(field) \
    if (!profile.field)           \
        result.field = configuration.field;
#define MERGE_EVENT_PAIR(field, priority)           \
    if (!profile.field) {                           \
        result.field = configuration.field;         \
        result.priority = configuration.priority;   \
    }
        EVENT_SWITCHES(MERGE_EVENT_SINGLE, MERGE_EVENT_PAIR)
#undef MERGE_EVENT_SINGLE
#undef MERGE_EVENT_PAIR
    }
    return result;
}
