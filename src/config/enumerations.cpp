#include "config/enumerations.h"

std::optional<NotificationPriority> to_priority(int value)
{
    if (value < 0 || value > 3)
        return std::nullopt;
    return static_cast<NotificationPriority>(value);
}

std::optional<NotificationPriority> config_priority_to_priority(int value)
{
    if (value < 0 || value > 3)
        return std::nullopt;
    return static_cast<NotificationPriority>(3 - value);
}

std::optional<NotStartedAction> to_not_started_action(int value)
{
    if (value != 0 && value != 1)
        return std::nullopt;
    return static_cast<NotStartedAction>(value);
}

std::string priority_name(NotificationPriority priority)
{
    switch (priority) {
    case NotificationPriority::Low:
        return "Low";
    case NotificationPriority::Normal:
        return "Normal";
    case NotificationPriority::Elevated:
        return "Elevated";
    case NotificationPriority::Critical:
        return "Critical";
    }
    return "Unknown";
}
