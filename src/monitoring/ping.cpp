#include "monitoring/ping.h"

#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <chrono>
#include <cmath>
#include <regex>

#include "monitoring/pass_guard.h"
#include "monitoring/resource_alerts.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace {

constexpr std::size_t kOutputLimit = 64 * 1024;
// One ping waits about 10 s for its answer: past this its group is killed.
constexpr auto kPingTimeLimit = std::chrono::seconds(30);

const char* ping_program()
{
    return ::access("/usr/bin/ping", X_OK) == 0 ? "/usr/bin/ping" : "/bin/ping";
}

std::int32_t whole_minutes(std::chrono::seconds duration)
{
    const long long minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
    return minutes > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(minutes);
}

template <typename Map>
void trim_to(Map& history, const std::string& key, std::int64_t value)
{
    std::vector<std::int64_t>& values = history[key];
    values.push_back(value);
    if (values.size() > Monitoring::Ping::kHistoryLimit)
        values.erase(values.begin());
}

bool enabled(const PingSettings& settings)
{
    return settings.MonitorPing.value_or(false) && !settings.PingServer.empty();
}

}  // namespace

std::int64_t parse_ping_time(const std::string& output)
{
    static const std::regex kTime("time=([0-9.]+) ms");
    try {
        for (const std::string& text : Util::Split(output, '\n')) {
            std::smatch match;
            if (!std::regex_search(text, match, kTime))
                continue;
            const std::optional<double> value = Util::ToDouble(match[1].str());
            if (!value || !(*value >= 0) || *value > 9.2e18)
                return Monitoring::Ping::kFailed;
            return static_cast<std::int64_t>(std::trunc(*value));
        }
    } catch (...) {
    }
    return Monitoring::Ping::kFailed;
}

namespace Monitoring {

Ping::Ping(std::unique_ptr<Util::IProcessFactory> processFactory, PingEnvironment environment)
    : m_processFactory(std::move(processFactory)), m_env(std::move(environment))
{
}

bool Ping::HasEnabledMonitors() const
{
    for (const PingSettings& settings : m_env.pingSettings()) {
        if (enabled(settings))
            return true;
    }
    return false;
}

std::int64_t Ping::PingHost(const std::string& host)
{
    Util::RunOptions options;
    options.outputLimit = kOutputLimit;
    options.standardOutputOnly = true;
    options.timeLimit = kPingTimeLimit;
    const std::unique_ptr<Util::IProcess> process =
        m_processFactory->CreateProcess(ping_program(), {"-c", "1", "--", host}, options);
    if (!process || !process->Succeeded())
        return process && process->GetExitCode() == 2 ? kExitStatus2 : kFailed;
    return parse_ping_time(process->GetOutput());
}

void Ping::CollectData()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_collecting)
            return;
        m_collecting = true;
    }
    const PassGuard guard(m_mutex, m_collecting);
    const std::vector<PingSettings> list = m_env.pingSettings();
    for (const PingSettings& settings : list) {
        if (Stopping())
            return;
        if (!enabled(settings))
            continue;
        const std::int64_t result = PingHost(settings.PingServer);
        if (result >= 0)
            Log::Debug("Ping round trip time '%s': %" PRId64 " ms", settings.PingServer.c_str(), result);
        std::lock_guard lock(m_mutex);
        trim_to(m_pingHistory, settings.PingServer, result);
    }
    PruneHistory();
}

void Ping::PruneHistory()
{
    std::set<std::string> configured;
    for (const PingSettings& settings : m_env.pingSettings())
        configured.insert(settings.PingServer);
    std::lock_guard lock(m_mutex);
    for (auto it = m_pingHistory.begin(); it != m_pingHistory.end();)
        it = configured.count(it->first) ? std::next(it) : m_pingHistory.erase(it);
}

void Ping::CheckForPingResponses(const std::string& computerIdentifier)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_checking)
            return;
        m_checking = true;
    }
    const PassGuard guard(m_mutex, m_checking);
    Log::Debug("Ping::CheckForPingResponses");
    const std::vector<MonitoredPingResponse> responses = m_env.pingResponses();
    if (responses.empty())
        return;
    std::map<std::string, PingResponseStatus> statuses;
    for (const MonitoredPingResponse& response : responses) {
        if (Stopping())
            return;
        const std::int64_t result = PingHost(response.Address);
        PingResponseStatus status;
        if (result < 0) {
            Log::Debug("Error while pinging %s: %" PRId64, response.Address.c_str(), result);
            status.status = 2;
            status.text = result == kExitStatus2 ? "No packets received, 100.0% packet loss" : "Error";
        } else {
            status.text = std::to_string(result) + " ms";
            status.status = result > response.Milliseconds.count() ? 1 : 0;
        }
        EvaluatePingResponse(response, result, status, computerIdentifier);
        const std::string key = ping_response_key(response);
        std::lock_guard lock(m_mutex);
        trim_to(m_responseHistory, key, result);
        statuses[key] = status;
    }
    std::lock_guard lock(m_mutex);
    m_responses = std::move(statuses);
}

void Ping::EvaluatePingResponse(const MonitoredPingResponse& response, std::int64_t result,
                                const PingResponseStatus& status, const std::string& computerIdentifier)
{
    std::lock_guard lock(m_mutex);
    const std::string key = ping_response_key(response);
    const std::string name = ping_response_display_name(response);
    const TimePoint now = m_env.now();
    const std::chrono::seconds interval = response.Minutes;
    const std::int32_t minutes = whole_minutes(response.Minutes);
    const std::string parameters = "{\"pingUrl\" : " + json_string(name) + "}";
    if (result < 0) {
        const auto found = m_errorSince.find(key);
        if (found == m_errorSince.end()) {
            m_errorSince.emplace(key, now);
            return;
        }
        if (interval.count() <= 0 || !held_for(now - found->second, interval))
            return;
        Notification notification(NotificationType::PING_ERROR, key, response.PriorityOnNoResponse, computerIdentifier);
        notification.SetParameters(parameters);
        const NotificationMessage first = message_line(NotificationTemplate::PingError, minutes,
                                               {name, m_env.computerName(), m_env.groupName(), std::to_string(minutes)});
        notification.AddTitle(first);
        notification.AddMessage(first);
        if (status.status == 2)
            notification.AddMessage(message_line(NotificationTemplate::ErrorMessage, 0, {status.text}));
        if (m_env.fire(notification) != 0) {
            m_errorNotified.insert(key);
            m_slowSince.erase(key);
            m_errorSince.erase(key);
            m_successSince.erase(key);
        }
        return;
    }
    m_errorSince.erase(key);
    if (result <= response.Milliseconds.count()) {
        m_slowSince.erase(key);
    } else {
        const auto found = m_slowSince.find(key);
        if (found == m_slowSince.end()) {
            m_slowSince.emplace(key, now);
        } else if (interval.count() > 0 && held_for(now - found->second, interval)) {
            Notification notification(NotificationType::HIGH_PING_TIME, key, response.PriorityOnSlowResponse,
                                      computerIdentifier);
            notification.SetParameters(parameters);
            const NotificationMessage first =
                message_line(NotificationTemplate::HighPing, minutes,
                     {name, m_env.computerName(), m_env.groupName(),
                      std::to_string(static_cast<long long>(response.Milliseconds.count())), std::to_string(minutes)});
            notification.AddTitle(first);
            notification.AddMessage(first);
            notification.AddMessage(message_line(NotificationTemplate::LastPingTime, 0, {std::to_string(result)}));
            notification.AddMessage(message_line(NotificationTemplate::HighPingNote, 0, {}));
            m_env.fire(notification);
            m_slowSince.erase(key);
        }
    }
    const auto success = m_successSince.find(key);
    if (success == m_successSince.end() || !m_errorNotified.count(key)) {
        m_successSince[key] = now;
        return;
    }
    if (!held_for(now - success->second, std::chrono::minutes(1)))
        return;
    Notification notification(NotificationType::PING_RECOVERY, key, NotificationPriority::Normal, computerIdentifier);
    const NotificationMessage first = message_line(NotificationTemplate::PingSuccess, 0,
                                           {name, m_env.computerName(), m_env.groupName(), std::to_string(result)});
    notification.AddTitle(first);
    notification.AddMessage(first);
    if (m_env.fire(notification) != 0) {
        m_errorNotified.erase(key);
        m_successSince.erase(key);
    }
}

std::map<std::string, std::vector<std::int64_t>> Ping::GetPingHistory() const
{
    std::lock_guard lock(m_mutex);
    return m_pingHistory;
}

std::map<std::string, std::vector<std::int64_t>> Ping::GetPingResponseHistory() const
{
    std::lock_guard lock(m_mutex);
    return m_responseHistory;
}

std::map<std::string, PingResponseStatus> Ping::GetPingResponses() const
{
    std::lock_guard lock(m_mutex);
    return m_responses;
}

}  // namespace Monitoring
