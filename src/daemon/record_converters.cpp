#include "daemon/record_converters.h"

#include <chrono>
#include <cstdint>

#include "platform/strings.h"

namespace {

std::time_t to_time_t(std::chrono::system_clock::time_point time)
{
    return std::chrono::system_clock::to_time_t(time);
}

}  // namespace

Core::ServiceControllerStatus convert_service_state(int state)
{
    using Status = Core::ServiceControllerStatus;
    switch (state) {
    case 1:
        return Status::StartPending;
    case 2:
        return Status::StopPending;
    case 3:
        return Status::Running;
    case 4:
        return Status::ContinuePending;
    case 5:
        return Status::PausePending;
    case 6:
        return Status::Paused;
    default:
        return Status::Stopped;
    }
}

std::vector<Core::InstalledServiceRecord> convert_services(const std::vector<Data::ServiceData>& services)
{
    std::vector<Core::InstalledServiceRecord> records;
    for (const Data::ServiceData& service : services) {
        Core::InstalledServiceRecord& record = records.emplace_back();
        record.name = service.name;
        record.displayName = service.displayName;
        record.status = convert_service_state(static_cast<int>(service.state));
        record.isMissed = service.missed;
    }
    return records;
}

std::vector<Core::LoggedInUserRecord> convert_logged_in_users(const std::vector<Data::SessionData>& sessions)
{
    std::vector<Core::LoggedInUserRecord> records;
    for (const Data::SessionData& session : sessions) {
        Core::LoggedInUserRecord& record = records.emplace_back();
        record.sessionId = session.sessionId;
        record.username = Util::SanitizeUtf8(session.displayName);
        record.clientIpAddress = Util::SanitizeUtf8(session.clientName);
        record.connectionState = Util::SanitizeUtf8(session.state);
        record.loginTime = session.logonTime ? elapsed_time_text(to_time_t(*session.logonTime)) : "?";
        record.idleTime = "?";
        if (session.lastInputTime) {
            const std::time_t input = to_time_t(*session.lastInputTime);
            char buffer[64];
            if (ctime_r(&input, buffer))
                record.idleTime = buffer;
        }
    }
    return records;
}

std::string elapsed_time_text(std::time_t since)
{
    return elapsed_time_text(since, std::time(nullptr));
}

std::string elapsed_time_text(std::time_t since, std::time_t now)
{
    const std::int64_t s = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(since);
    const std::int64_t days = s / 86400;
    const std::int64_t hours = (s / 3600) % 24;
    const std::int64_t minutes = (s % 3600) / 60;
    const std::int64_t seconds = s % 60;
    std::string text;
    if (days != 0)
        text += std::to_string(days) + " days, ";
    if (hours != 0)
        text += std::to_string(hours) + " hours, ";
    if (minutes != 0)
        text += std::to_string(minutes) + " minutes, ";
    return text + std::to_string(seconds) + " seconds";
}
