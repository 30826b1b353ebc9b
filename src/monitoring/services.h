// The service monitor: the states of the services and processes the configuration and the
// policies watch, the stopped and missing notifications, and the operators' start, stop and
// restart commands.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/init_system.h"
#include "config/agent_settings.h"
#include "config/monitored_items.h"
#include "monitoring/notification.h"
#include "platform/process.h"

enum class ServiceStatus : int {
    Unknown = 0,
    Running = 1,
    Stopped = 2,
    Nonexistent = 3,
};

const char* service_status_text(ServiceStatus status);
// The status from a status command's output under the init system (stopped words first).
ServiceStatus parse_service_status(Data::InitSystem initSystem, const std::string& output);
// A name that may be handed to the init system's tools: starts with a letter or digit and holds
// only letters, digits and "._+-@:".
bool is_safe_service_name(const std::string& name);

struct ServiceEnvironment {
    std::function<std::vector<ServiceNotificationSettings>()> policies;
    std::function<std::vector<MonitoredService>()> configured;
    std::function<bool()> stoppedEnabled;
    std::function<std::chrono::minutes()> stoppedMinutes;
    std::function<NotificationPriority()> stoppedPriority;
    std::function<std::string()> computerName;
    std::function<std::string()> groupName;
    // NotificationManager::Fire when the manager exists.
    std::function<void(const Notification&)> fire;
    // Ids of the processes with this command name; none when they cannot be listed.
    std::function<std::optional<std::vector<int>>(const std::string&)> findPids;
    // SIGTERM, then SIGKILL 2 s later.
    std::function<bool(int pid)> terminate;
    // The monotonic clock of the refresh gate and the stop grace.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Full path of "service", "systemctl", "status", "start", "stop", "restart".
    std::function<std::string(const std::string& tool)> toolPath;
    // False once a stop was requested: a pass ends between services (absent: never).
    std::function<bool()> running;
};

// Where the init system's tools are on this computer.
std::string init_tool_path(const std::string& tool);

namespace Monitoring {

struct ServiceState {
    MonitoredService service;
    bool running = false;
    bool missing = false;  // policy services only
    // When the first refresh that found it not running after the last one that found it running
    // asked; none while it runs. The stop alert counts its grace from it.
    std::optional<std::chrono::steady_clock::time_point> stoppedSince;
};

class Services {
public:
    static constexpr auto kRefreshGate = std::chrono::minutes(1);
    static constexpr std::size_t kOutputLimit = 64 * 1024;
    // The init system's tools and a service's own start line: past this their group is killed.
    static constexpr auto kToolTimeLimit = std::chrono::minutes(2);

    Services(Data::InitSystem initSystem, std::unique_ptr<Util::IProcessFactory> processFactory,
             ServiceEnvironment environment);

    // One refresh pass; returns at once within a minute of the last one or while one runs.
    void CollectData();
    // True when a policy or the configuration names a service that a refresh pass would query.
    bool HasTargets() const;
    // Forgets the states of the last pass unless one runs (nothing is watched any more).
    void ClearStates();
    std::vector<MonitoredService> GetServices() const;
    std::vector<ServiceState> GetServiceStates() const;
    // The stopped and missing notifications; a stopped service has been so since its state's
    // stoppedSince.
    void CheckForStoppedServices(const std::string& computerIdentifier);

    void StartService(const std::string& text);
    void StopService(const std::string& text);
    void RestartService(const std::string& text);

    ServiceStatus GetDaemonStatus(Data::InitSystem initSystem, const std::string& name);

private:
    struct Command {
        std::string program;
        std::vector<std::string> arguments;
        std::string Text() const;
    };

    // The tool and arguments for a verb on a daemon; none for an unknown init system or a refused
    // name.
    std::optional<Command> DaemonCommand(Data::InitSystem initSystem, const std::string& name,
                                         const std::string& verb) const;
    bool CheckService(const ServiceState& state, const std::string& computerIdentifier, const std::string& key,
                      bool checkStop, bool checkMissed, long long graceSeconds, NotificationPriority stopPriority,
                      std::optional<NotificationPriority> missedPriority);
    bool RunServiceCommand(const std::string& name, const char* verb);
    std::string RunForOutput(const Command& command);
    void StopDaemon(const std::string& text);
    void StartDaemon(const std::string& text);
    bool Stopping() const { return m_env.running && !m_env.running(); }

    Data::InitSystem m_initSystem;
    std::unique_ptr<Util::IProcessFactory> m_processFactory;
    ServiceEnvironment m_env;
    mutable std::mutex m_mutex;
    bool m_collecting = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastCollection;
    std::map<std::string, ServiceState> m_services;
    std::set<std::string> m_stoppedByCommand;
};

}  // namespace Monitoring
