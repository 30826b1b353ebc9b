#include "config/effective_settings.h"

#include <mutex>

#include "config/policy_profiles.h"

namespace Core {

namespace {

// A list section with a base record: the parsed profiles replace the list when the parse
// succeeded; the base record, built from whatever profiles were read, is appended in any case.
template <typename Record>
void ApplyProfilesWithBase(std::vector<Record>& inForce, const std::string& text, const Record& configuration,
                           bool (*parse)(const std::string&, std::vector<Record>&),
                           Record (*merge)(const std::vector<Record>&, const Record&))
{
    std::vector<Record> profiles;
    const bool parsed = parse(text, profiles);
    Record base = merge(profiles, configuration);
    if (parsed)
        inForce = std::move(profiles);
    inForce.push_back(std::move(base));
}

}  // namespace

EffectiveSettings& EffectiveSettings::Instance()
{
    static EffectiveSettings settings;
    return settings;
}

void EffectiveSettings::LoadConfiguration(const AgentSettings& configuration)
{
    general_ = configuration.GeneralSettings;
    syslog_ = configuration.SyslogSettings;
    display_ = configuration.DisplaySettings;
    ping_ = {configuration.PingSettings};
    resourceNotifications_ = {configuration.ResourceNotificationSettings};
    eventNotifications_ = {configuration.EventNotificationSettings};
    // The configuration's service and storage records never enter the settings in force.
    serviceNotifications_.clear();
    storageNotifications_.clear();
}

void EffectiveSettings::ResetToConfiguration(const AgentSettings& configuration)
{
    std::unique_lock lock(lock_);
    LoadConfiguration(configuration);
}

void EffectiveSettings::ApplyGroupPolicy(const AgentSettings& configuration, const AgentSettings& policy)
{
    std::unique_lock lock(lock_);
    LoadConfiguration(configuration);
    MergeGeneralSettings(general_, policy.GeneralSettings);
    MergeSyslogSettings(syslog_, policy.SyslogSettings);
    MergeDisplaySettings(display_, policy.DisplaySettings);
    ping_.push_back(policy.PingSettings);
    resourceNotifications_.push_back(policy.ResourceNotificationSettings);
    serviceNotifications_.push_back(policy.ServiceNotificationSettings);
    eventNotifications_.push_back(policy.EventNotificationSettings);
    storageNotifications_.push_back(policy.StorageNotificationSettings);
}

void EffectiveSettings::ApplyGroupPolicyProfiles(const AgentSettings& configuration,
                                                 const std::map<int, std::string>& profiles)
{
    std::unique_lock lock(lock_);
    LoadConfiguration(configuration);
    for (const auto& [code, text] : profiles) {
        switch (static_cast<PolicySettingsType>(code)) {
        case PolicySettingsType::General: {
            GeneralSettings parsed;
            if (ParseGeneralSettings(text, parsed))
                MergeGeneralSettings(general_, parsed);
            break;
        }
        case PolicySettingsType::Display: {
            DisplaySettings parsed;
            if (ParseDisplaySettings(text, parsed))
                MergeDisplaySettings(display_, parsed);
            break;
        }
        case PolicySettingsType::Syslog: {
            SyslogSettings parsed;
            if (ParseSyslogSettings(text, parsed))
                MergeSyslogSettings(syslog_, parsed);
            break;
        }
        case PolicySettingsType::Ping:
            ApplyProfilesWithBase(ping_, text, configuration.PingSettings, ParsePingSettings, MergePingSettings);
            break;
        case PolicySettingsType::ResourceNotifications:
            ApplyProfilesWithBase(resourceNotifications_, text, configuration.ResourceNotificationSettings,
                                  ParseResourceNotificationSettings, MergeResourceNotificationSettings);
            break;
        case PolicySettingsType::ServiceNotifications: {
            std::vector<ServiceNotificationSettings> parsed;
            if (ParseServiceNotificationSettings(text, parsed))
                serviceNotifications_ = std::move(parsed);
            break;
        }
        case PolicySettingsType::EventNotifications:
            ApplyProfilesWithBase(eventNotifications_, text, configuration.EventNotificationSettings,
                                  ParseEventNotificationSettings, MergeEventNotificationSettings);
            break;
        case PolicySettingsType::StorageNotifications: {
            std::vector<StorageNotificationSettings> parsed;
            if (ParseStorageNotificationSettings(text, parsed))
                storageNotifications_ = std::move(parsed);
            break;
        }
        default:
            break;
        }
    }
}

void EffectiveSettings::SetGroupPolicySerial(const std::string& serial)
{
    std::unique_lock lock(lock_);
    groupPolicySerial_ = serial;
}

std::string EffectiveSettings::GetGroupPolicySerial() const { return Copy(&EffectiveSettings::groupPolicySerial_); }
GeneralSettings EffectiveSettings::GetGeneralSettings() const { return Copy(&EffectiveSettings::general_); }
SyslogSettings EffectiveSettings::GetSyslogSettings() const { return Copy(&EffectiveSettings::syslog_); }
DisplaySettings EffectiveSettings::GetDisplaySettings() const { return Copy(&EffectiveSettings::display_); }

std::vector<PingSettings> EffectiveSettings::GetPingSettings() const { return Copy(&EffectiveSettings::ping_); }

std::vector<ResourceNotificationSettings> EffectiveSettings::GetResourceNotificationSettings() const
{
    return Copy(&EffectiveSettings::resourceNotifications_);
}

std::vector<ServiceNotificationSettings> EffectiveSettings::GetServiceNotificationSettings() const
{
    return Copy(&EffectiveSettings::serviceNotifications_);
}

std::vector<EventNotificationSettings> EffectiveSettings::GetEventNotificationSettings() const
{
    return Copy(&EffectiveSettings::eventNotifications_);
}

std::vector<StorageNotificationSettings> EffectiveSettings::GetStorageNotificationSettings() const
{
    return Copy(&EffectiveSettings::storageNotifications_);
}

}  // namespace Core
