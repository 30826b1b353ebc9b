// The ping monitor: echo reply times of the policies' ping hosts (a history per host) and of
// the configured ping responses (a short history, the last status and the PING_ERROR,
// HIGH_PING_TIME and PING_RECOVERY notifications).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/agent_settings.h"
#include "config/monitored_items.h"
#include "monitoring/notification.h"
#include "platform/process.h"

struct PingResponseStatus {
    std::string name;
    std::string address;
    std::string key;
    int status = 0;  // 0 within the threshold, 1 slower, 2 no answer
    std::string text;
};

struct PingEnvironment {
    std::function<std::vector<PingSettings>()> pingSettings;
    std::function<std::vector<MonitoredPingResponse>()> pingResponses;
    std::function<std::string()> computerName;
    std::function<std::string()> groupName;
    // NotificationManager::Fire: 0 when refused; 0 as well without a manager.
    std::function<int(const Notification&)> fire;
    // The monotonic clock of how long a host has failed, been slow or answered again.
    std::function<std::chrono::steady_clock::time_point()> now;
    // False once a stop was requested: a pass ends between hosts (absent: never).
    std::function<bool()> running;
};

namespace Monitoring {

class Ping {
public:
    static constexpr std::size_t kHistoryLimit = 50;
    // Results that are no reply time.
    static constexpr std::int64_t kFailed = -1;
    static constexpr std::int64_t kExitStatus2 = -2;

    Ping(std::unique_ptr<Util::IProcessFactory> processFactory, PingEnvironment environment);

    bool HasEnabledMonitors() const;
    // Reply time in whole milliseconds, -1 on failure, -2 when ping exited with status 2.
    std::int64_t PingHost(const std::string& host);
    // One measuring pass over the policies' ping hosts.
    void CollectData();
    // Drops the histories of hosts that no policy names (the end of a measuring pass).
    void PruneHistory();
    // One measuring and alert pass over the configured ping responses.
    void CheckForPingResponses(const std::string& computerIdentifier);
    void EvaluatePingResponse(const MonitoredPingResponse& response, std::int64_t result,
                              const PingResponseStatus& status, const std::string& computerIdentifier);

    std::map<std::string, std::vector<std::int64_t>> GetPingHistory() const;
    std::map<std::string, std::vector<std::int64_t>> GetPingResponseHistory() const;
    std::map<std::string, PingResponseStatus> GetPingResponses() const;

private:
    bool Stopping() const { return m_env.running && !m_env.running(); }

    using TimePoint = std::chrono::steady_clock::time_point;

    std::unique_ptr<Util::IProcessFactory> m_processFactory;
    PingEnvironment m_env;
    mutable std::mutex m_mutex;
    bool m_collecting = false;
    bool m_checking = false;
    std::map<std::string, std::vector<std::int64_t>> m_pingHistory;
    std::map<std::string, std::vector<std::int64_t>> m_responseHistory;
    std::map<std::string, PingResponseStatus> m_responses;
    std::map<std::string, TimePoint> m_slowSince;
    std::map<std::string, TimePoint> m_successSince;
    std::map<std::string, TimePoint> m_errorSince;
    std::set<std::string> m_errorNotified;
};

}  // namespace Monitoring

// The reply time of ping's output ("time=12.9 ms" gives 12); -1 when no line has one.
std::int64_t parse_ping_time(const std::string& output);
