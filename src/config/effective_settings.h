// The settings in force: the configuration's overridable settings with the group policy last
// applied laid over them. Every reader gets a copy; every writer rebuilds everything from the
// configuration it is handed.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/agent_settings.h"

namespace Core {

class EffectiveSettings {
public:
    // The process-wide instance.
    static EffectiveSettings& Instance();

    // Empty serial, default single records, empty lists.
    EffectiveSettings() = default;
    EffectiveSettings(const EffectiveSettings&) = delete;
    EffectiveSettings& operator=(const EffectiveSettings&) = delete;

    // The configuration alone; the serial stays.
    void ResetToConfiguration(const AgentSettings& configuration);
    // The configuration with a policy message's settings laid over it.
    void ApplyGroupPolicy(const AgentSettings& configuration, const AgentSettings& policy);
    // The configuration with policy profiles laid over it: JSON profile texts keyed by the
    // PolicySettingsType code; unknown codes are ignored.
    void ApplyGroupPolicyProfiles(const AgentSettings& configuration, const std::map<int, std::string>& profiles);

    void SetGroupPolicySerial(const std::string& serial);
    std::string GetGroupPolicySerial() const;

    GeneralSettings GetGeneralSettings() const;
    SyslogSettings GetSyslogSettings() const;
    DisplaySettings GetDisplaySettings() const;
    // One record per source: the configuration, a policy, or each policy profile.
    std::vector<PingSettings> GetPingSettings() const;
    std::vector<ResourceNotificationSettings> GetResourceNotificationSettings() const;
    std::vector<ServiceNotificationSettings> GetServiceNotificationSettings() const;
    std::vector<EventNotificationSettings> GetEventNotificationSettings() const;
    std::vector<StorageNotificationSettings> GetStorageNotificationSettings() const;

private:
    // Called with the exclusive lock held.
    void LoadConfiguration(const AgentSettings& configuration);

    template <typename T>
    T Copy(const T EffectiveSettings::*member) const
    {
        std::shared_lock lock(lock_);
        return this->*member;
    }

    std::string groupPolicySerial_;
    GeneralSettings general_;
    SyslogSettings syslog_;
    DisplaySettings display_;
    std::vector<PingSettings> ping_;
    std::vector<ResourceNotificationSettings> resourceNotifications_;
    std::vector<ServiceNotificationSettings> serviceNotifications_;
    std::vector<EventNotificationSettings> eventNotifications_;
    std::vector<StorageNotificationSettings> storageNotifications_;
    mutable std::shared_mutex lock_;  // guards everything above
};

}  // namespace Core
