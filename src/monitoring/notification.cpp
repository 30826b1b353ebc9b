#include "monitoring/notification.h"

#include <cstddef>
#include <iterator>

namespace {

constexpr const char* kTypeNames[] = {
    "WEB_SITE_ERROR",   "HIGH_PING_TIME",  "PING_RECOVERY", "PING_ERROR",
    "LOW_HDD_FREE_SPACE", "SERVICE_STOP",  "SERVICE_MISSED", "PORT_NOT_AVAILABLE",
    "USER_LOGGED_IN",   "USER_LOGGED_OUT", "LOW_MEMORY",    "HIGH_CPU_USAGE",
    "LOW_CPU_USAGE",    "SHUTDOWN",        "STARTUP",       "SSL_CERTIFICATE_HAS_EXPIRED",
    "SSL_CERTIFICATE_WILL_EXPIRE",
};

struct TemplateEntry {
    const char* text;
    int code;
};

constexpr TemplateEntry kTemplates[] = {
    {"Error Message: {}", 77},
    {"The free space on disk drive {0} on the computer '{1}' in group '{2}' is below {3}% ({4} free of {5})", 131},
    {"The free space on disk drive {0} on the computer '{1}' in group '{2}' is below {3} MB ({4} free of {5})", 130},
    {"The CPU usage on computer '{0}' in group '{1}' is above {2}% for the last {3} minutes", 132},
    {"The ping round trip time to {0} on computer '{1}' in group '{2}' is above {3}ms for the last {4} minutes", 114},
    {"Note: The same ping notification will not be sent again until this notification is deleted", 116},
    {"Last ping round trip time was {0}ms", 115},
    {"The CPU usage on computer '{0}' in group '{1}' is below {2}% for the last {3} minutes", 17},
    {"The free memory on the computer '{0}' in group '{1}' is below {2}% ({3} free of {4}) for the last {5} minutes",
     128},
    {"Pinging {0} ended with an error on computer '{1}' in group '{2}' for the last {3} minutes", 118},
    {"Pinging {0} succeeded on computer '{1}' in group '{2}', last result was {3}ms", 117},
    {"The port {0} on computer '{1}' in group '{2}' is closed", 51},
    {"{0} ({1}): {2}", 127},
    {"{0} ({1}): {2}%", 133},
    {"{0} service has not started on the computer '{1}' in group '{2}'", 37},
    {"{0} service has stopped on the computer '{1}' in group '{2}'", 39},
    {"'{0}' service is missing on the computer '{1}' in group '{2}'", 304},
    {"The computer '{0}' in group '{1}' is shutting down", 6},
    {"The computer '{0}' in group '{1}' is up and running", 18},
    {"The certificate for {0} has expired {1} days ago", 7},
    {"The certificate for {0} has expired today", 8},
    {"The certificate for {0} has expired yesterday", 9},
    {"The certificate for {0} will expire in {1} days", 12},
    {"The certificate for {0} expires tomorrow", 11},
    {"Top Processes:", 129},
    {"The user {0} logged in on the computer '{1}' in group '{2}' from IP: {3}", 21},
    {"The user {0} logged out from the computer '{1}' in group '{2}' from IP: {3}", 32},
    {"The web site {0} ({1}) is not available from computer '{2}' in group '{3}': {4}", 13},
    {"{0}", 25},
};

constexpr int kUnknownTemplateCode = 25;

const TemplateEntry* find_template(int templateId)
{
    if (templateId < 0 || templateId >= static_cast<int>(std::size(kTemplates)))
        return nullptr;
    return &kTemplates[templateId];
}

}  // namespace

std::string notification_type_name(NotificationType type)
{
    const int value = static_cast<int>(type);
    if (value < 0 || value >= static_cast<int>(std::size(kTypeNames)))
        return {};
    return kTypeNames[value];
}

bool is_always_sent_type(NotificationType type)
{
    return type == NotificationType::USER_LOGGED_IN || type == NotificationType::USER_LOGGED_OUT ||
           type == NotificationType::SHUTDOWN || type == NotificationType::STARTUP;
}

std::string template_text(int templateId)
{
    const TemplateEntry* entry = find_template(templateId);
    return entry ? entry->text : "Unknown";
}

int template_to_service_template(int templateId)
{
    const TemplateEntry* entry = find_template(templateId);
    return entry ? entry->code : kUnknownTemplateCode;
}

Notification::Notification(NotificationType type, const std::string& key, NotificationPriority priority,
                           const std::string& computerIdentifier)
    : type(type),
      identifier(notification_type_name(type) + "_" + key),
      createdAt(std::chrono::system_clock::now()),
      priority(priority),
      computerIdentifier(computerIdentifier)
{
}

Notification::Notification(NotificationType type, long long key, NotificationPriority priority,
                           const std::string& computerIdentifier)
    : Notification(type, std::to_string(key), priority, computerIdentifier)
{
}

NotificationMessage message_line(NotificationTemplate templateId, std::int32_t controlValue,
                                 std::vector<std::string> parameters)
{
    NotificationMessage message;
    message.messageType = MessageType::Message;
    message.templateId = static_cast<int>(templateId);
    message.controlValue = controlValue;
    message.newLine = true;
    message.parameters = std::move(parameters);
    return message;
}

void Notification::AddTitle(const NotificationMessage& line)
{
    messages.push_back(line);
    messages.back().messageType = MessageType::Title;
}

void Notification::AddMessage(const NotificationMessage& line)
{
    messages.push_back(line);
    messages.back().messageType = MessageType::Message;
}

void Notification::SetParameters(const std::string& text)
{
    parameters = text;
}

std::string Notification::GetText() const
{
    std::string result;
    for (const NotificationMessage& line : messages) {
        if (line.messageType != MessageType::Message)
            continue;
        std::string text = template_text(line.templateId);
        // Placeholders are filled by position; the search goes on after the inserted value, so
        // a "{" inside a value is left alone.
        std::size_t from = 0;
        for (const std::vector<std::string>* values : {&line.parameters, &line.textParameters}) {
            for (const std::string& parameter : *values) {
                const std::size_t at = text.find('{', from);
                if (at == std::string::npos)
                    break;
                text.replace(at, 3, parameter);
                from = at + parameter.size();
            }
        }
        result += text;
        result += '\n';
    }
    return result;
}

Core::NotificationRecord notification_record(const Notification& notification)
{
    Core::NotificationRecord record;
    record.identifier = notification.identifier;
    record.priority = notification.priority;
    record.dateTime = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(notification.createdAt));
    record.computerIdentifier = notification.computerIdentifier;
    record.parameters = notification.parameters;
    for (const NotificationMessage& line : notification.messages) {
        Core::NotificationLine& wire = record.lines.emplace_back();
        wire.messageType = line.messageType;
        wire.templateCode = template_to_service_template(line.templateId);
        wire.controlValue = line.controlValue;
        wire.newLine = line.newLine;
        wire.parameters = line.parameters;
    }
    return record;
}
