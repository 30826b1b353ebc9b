// Policy messages as the service sends them in PolicyProtoBytes: parsed, converted and laid
// over a configuration as the loader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/effective_settings.h"
#include "config/group_policy_conversion.h"

namespace {

bool IsPriority(NotificationPriority priority)
{
    const int value = static_cast<int>(priority);
    return value >= 0 && value <= 3;
}

bool IsAction(NotStartedAction action)
{
    return action == NotStartedAction::None || action == NotStartedAction::Notify;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    AgentSettings policy;
    policy.PingSettings.PingServer = "untouched";
    if (!ParseGroupPolicyData(policy, bytes)) {
        // A failed parse leaves the target as it was.
        if (policy.PingSettings.PingServer != "untouched")
            std::abort();
        return 0;
    }

    // Out-of-range values never reach the record.
    const SyslogSettings& syslog = policy.SyslogSettings;
    if ((syslog.SyslogPort && *syslog.SyslogPort == 0) ||
        (syslog.SyslogReportCustomServerPort && *syslog.SyslogReportCustomServerPort == 0))
        std::abort();
    const StorageNotificationSettings& storage = policy.StorageNotificationSettings;
    if (!IsPriority(storage.PrioritySendNotificationOnLowStorageSpaceSystem) ||
        !IsPriority(storage.PrioritySendNotificationOnLowStorageSpaceOther))
        std::abort();
    const ServiceNotificationSettings& services = policy.ServiceNotificationSettings;
    if (!IsAction(services.AutomaticallyStartedServicesNotStartedAction))
        std::abort();
    for (const PolicyService& service : services.Services) {
        if (!IsAction(service.NotStartedAction))
            std::abort();
    }

    Core::EffectiveSettings settings;
    settings.ApplyGroupPolicy(AgentSettings(), policy);
    if (settings.GetServiceNotificationSettings().size() != 1)
        std::abort();
    return 0;
}
