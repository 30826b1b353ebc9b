// Group-policy profile texts as the service sends them, through every section's parser and merge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "config/effective_settings.h"
#include "config/policy_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::map<int, std::string> profiles;
    for (int code : {1, 5, 6, 12, 13, 16, 18, 19})
        profiles[code] = text;
    Core::EffectiveSettings settings;
    settings.ApplyGroupPolicyProfiles(AgentSettings(), profiles);

    // A list section always ends in its base record; the others get no more records than profiles.
    if (settings.GetPingSettings().empty() || settings.GetEventNotificationSettings().empty() ||
        settings.GetResourceNotificationSettings().empty())
        std::abort();
    if (settings.GetStorageNotificationSettings().size() > size || settings.GetServiceNotificationSettings().size() > size)
        std::abort();

    // A storage priority never leaves its four values.
    for (const StorageNotificationSettings& storage : settings.GetStorageNotificationSettings()) {
        const int priority = static_cast<int>(storage.PrioritySendNotificationOnLowStorageSpaceSystem);
        if (priority < 0 || priority > 3)
            std::abort();
    }
    return 0;
}
