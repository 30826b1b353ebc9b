// Notification records: the kinds, the English message templates, the lines of a notification,
// their rendering as text and their form on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/enumerations.h"
#include "service/notification_records.h"

enum class NotificationType : int {
    WEB_SITE_ERROR = 0,
    HIGH_PING_TIME = 1,
    PING_RECOVERY = 2,
    PING_ERROR = 3,
    LOW_HDD_FREE_SPACE = 4,
    SERVICE_STOP = 5,
    SERVICE_MISSED = 6,
    PORT_NOT_AVAILABLE = 7,
    USER_LOGGED_IN = 8,
    USER_LOGGED_OUT = 9,
    LOW_MEMORY = 10,
    HIGH_CPU_USAGE = 11,
    LOW_CPU_USAGE = 12,
    SHUTDOWN = 13,
    STARTUP = 14,
    SSL_CERTIFICATE_HAS_EXPIRED = 15,
    SSL_CERTIFICATE_WILL_EXPIRE = 16,
};

enum class NotificationTemplate : int {
    ErrorMessage = 0,
    HDDLowSpacePercentage = 1,
    HDDLowSpaceMB = 2,
    HighCPUUsage = 3,
    HighPing = 4,
    HighPingNote = 5,
    LastPingTime = 6,
    LowCPUUsage = 7,
    LowMemory = 8,
    PingError = 9,
    PingSuccess = 10,
    PortClosed = 11,
    ProcessUsage = 12,
    ProcessUsagePercentage = 13,
    ServiceNotStarted = 14,
    ServiceStopped = 15,
    ServiceMissed = 16,
    Shutdown = 17,
    Startup = 18,
    SSLExpired = 19,
    SSLExpiredToday = 20,
    SSLExpiredYesterday = 21,
    SSLExpires = 22,
    SSLExpiresTomorrow = 23,
    TopProcesses = 24,
    UserLoggedIn = 25,
    UserLoggedOut = 26,
    WebsiteUnavailable = 27,
    PlainText = 28,
};

using MessageType = Core::MessageType;

// The name of a type ("LOW_MEMORY"); empty for a value outside the list.
std::string notification_type_name(NotificationType type);
// USER_LOGGED_IN, USER_LOGGED_OUT, SHUTDOWN and STARTUP go out even while the service holds
// the same identifier as active.
bool is_always_sent_type(NotificationType type);
// The template's text; "Unknown" for a number outside the list.
std::string template_text(int templateId);
// The service's code of a template; code 25 for a number outside the list.
int template_to_service_template(int templateId);

struct NotificationMessage {
    MessageType messageType = MessageType::Title;
    std::int32_t templateId = 0;  // a NotificationTemplate number
    std::int32_t controlValue = 0;
    bool newLine = false;
    std::vector<std::string> parameters;
    // Fill the placeholders left after the parameters in the agent's own text only; never sent.
    std::vector<std::string> textParameters;
};

// A Message line that starts a new line.
NotificationMessage message_line(NotificationTemplate templateId, std::int32_t controlValue,
                                 std::vector<std::string> parameters);

class Notification {
public:
    // The identifier is the type's name, "_" and the key.
    Notification(NotificationType type, const std::string& key, NotificationPriority priority,
                 const std::string& computerIdentifier);
    Notification(NotificationType type, long long key, NotificationPriority priority,
                 const std::string& computerIdentifier);

    void AddTitle(const NotificationMessage& line);
    void AddMessage(const NotificationMessage& line);
    void SetParameters(const std::string& text);
    // The Message lines, each filled by position (parameters, then text parameters) and ended by
    // a line feed.
    std::string GetText() const;

    NotificationType type;
    std::string identifier;
    std::chrono::system_clock::time_point createdAt;
    NotificationPriority priority;
    std::string computerIdentifier;
    std::string parameters;
    std::vector<NotificationMessage> messages;
};

// A notification in the service's record form.
Core::NotificationRecord notification_record(const Notification& notification);
