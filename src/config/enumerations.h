// Enumerations shared by the settings records, the configuration file and the notifications.
#pragma once

#include <optional>
#include <string>

// Priority of a notification. The configuration file stores it reversed (0 = Critical).
enum class NotificationPriority : int {
    Low = 0,
    Normal = 1,
    Elevated = 2,
    Critical = 3,
};

// What a policy asks for when a listed service is not running: 1 notifies.
enum class NotStartedAction : int {
    None = 0,
    Notify = 1,
};

// 0 to 3 as they stand; anything else gives nothing.
std::optional<NotificationPriority> to_priority(int value);
// A configuration-file priority: 0 Critical, 1 Elevated, 2 Normal, 3 Low; anything else nothing.
std::optional<NotificationPriority> config_priority_to_priority(int value);
// 0 and 1 as they stand; anything else gives nothing.
std::optional<NotStartedAction> to_not_started_action(int value);
// "Low", "Normal", "Elevated", "Critical", or "Unknown".
std::string priority_name(NotificationPriority priority);
// Section names of the system fields, 1 to 3; anything else an empty text.
std::string system_field_name(int section);
