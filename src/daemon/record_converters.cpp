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

int convert_service_state(int state)
{
    switch (state) {
    case 1:
        return ns1__ServiceControllerStatus__StartPending;
    case 2:
        return ns1__ServiceControllerStatus__StopPending;
    case 3:
        return ns1__ServiceControllerStatus__Running;
    case 4:
        return ns1__ServiceControllerStatus__ContinuePending;
    case 5:
        return ns1__ServiceControllerStatus__PausePending;
    case 6:
        return ns1__ServiceControllerStatus__Paused;
    default:
        return ns1__ServiceControllerStatus__Stopped;
    }
}

ConvertedServices convert_services(const std::vector<Data::ServiceData>& services)
{
    ConvertedServices converted;
    for (const Data::ServiceData& service : services) {
        ns1__InstalledService& record = converted.records.emplace_back();
        record.Name = const_cast<std::string*>(&service.name);
        record.DisplayName = const_cast<std::string*>(&service.displayName);
        record.Status = static_cast<ns1__ServiceControllerStatus>(convert_service_state(static_cast<int>(service.state)));
        record.CanStop = false;
        record.CanPauseAndContinue = false;
        record.IsDisabled = false;
        record.IsMissed = const_cast<bool*>(&service.missed);
    }
    return converted;
}

std::vector<ns1__InstalledService*> make_array_of_installed_service(ConvertedServices& converted)
{
    std::vector<ns1__InstalledService*> array;
    for (ns1__InstalledService& record : converted.records)
        array.push_back(&record);
    return array;
}

ConvertedLoggedInUsers convert_logged_in_users(const std::vector<Data::SessionData>& sessions)
{
    ConvertedLoggedInUsers converted;
    converted.sessions = sessions;
    std::string* unknown = &converted.texts.emplace_back("?");
    for (Data::SessionData& session : converted.sessions) {
        session.displayName = Util::SanitizeUtf8(session.displayName);
        session.clientName = Util::SanitizeUtf8(session.clientName);
        session.state = Util::SanitizeUtf8(session.state);
        ns1__LoggedInUser& record = converted.records.emplace_back();
        record.SessionId = session.sessionId;
        record.Username = &session.displayName;
        record.ClientIPAddress = &session.clientName;
        record.ConnectionState = &session.state;
        record.LoginTime = unknown;
        if (session.logonTime)
            record.LoginTime = &converted.texts.emplace_back(elapsed_time_text(to_time_t(*session.logonTime)));
        record.IdleTime = unknown;
        if (session.lastInputTime) {
            const std::time_t input = to_time_t(*session.lastInputTime);
            char buffer[64];
            if (ctime_r(&input, buffer))
                record.IdleTime = &converted.texts.emplace_back(buffer);
        }
    }
    return converted;
}

std::vector<ns1__LoggedInUser*> make_array_of_logged_in_user(ConvertedLoggedInUsers& converted)
{
    std::vector<ns1__LoggedInUser*> array;
    for (ns1__LoggedInUser& record : converted.records)
        array.push_back(&record);
    return array;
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
