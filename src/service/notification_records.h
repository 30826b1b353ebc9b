// A notification as the service takes it (SendNotification), in plain values; the call makes
// its wire form.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/enumerations.h"

namespace Core {

enum class MessageType : int {
    Title = 0,
    Message = 1,
};

struct NotificationLine {
    MessageType messageType = MessageType::Title;
    int templateCode = 0;  // the service's code of the line's template
    int controlValue = 0;
    bool newLine = false;
    std::vector<std::string> parameters;
};

// Priorities go to the service reversed; Normal and unknown values as NORMAL. A record without
// lines goes without the list.
struct NotificationRecord {
    std::string identifier;
    NotificationPriority priority = NotificationPriority::Normal;
    std::time_t dateTime = 0;
    std::string computerIdentifier;
    std::string parameters;
    std::vector<NotificationLine> lines;
};

// GetCurrentNotificationsForComputer: one entry per listed notification, its identifier if it
// has one.
using CurrentNotifications = std::vector<std::optional<std::string>>;

}  // namespace Core
