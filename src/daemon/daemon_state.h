// The daemon's process-wide state: the running flag with its wake-up, the computer identifier,
// the refresh intervals, the usage figures and the names of the agent's long-lived objects.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "daemon/agent.h"
#include "platform/util_factory.h"
#include "service/agent_communication_listener.h"

// A text that one thread replaces while others read it.
class SharedText {
public:
    std::string get() const
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void set(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        text_ = text;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

extern Util::UtilFactory util_factory;
extern Data::DataFactory data_factory;

// Key of the last full registration; empty before one and after a failed registration.
// Main thread only.
extern std::string registration_key;
// The device identifier that every service call sends.
extern SharedText computer_identifier;
// 1 while the daemon runs; 0 before the start and once a stop was requested.
extern std::atomic<int> is_running;
extern std::atomic<pid_t> main_pid;
extern const char* daemon_path;
// Seconds; the service's values once it answered. Main thread only.
extern int min_refresh_interval;
extern int max_refresh_interval;
// When the last full registration started. Main thread only.
extern std::time_t last_registration_time;
// Set once the shutdown notification went out (or must not go out).
extern std::atomic<bool> skip_shutdown_notification;
extern std::atomic<bool> first_data_collected;

// Usage figures of the data collection.
extern std::mutex cpu_usage_mutex;
extern int current_cpu_usage;  // percent
extern std::mutex memory_mutex;
extern std::uint64_t available_memory;  // bytes
extern std::uint64_t total_memory;      // bytes
// [0] CPU recent and [1] CPU day under cpu_usage_mutex; [2] memory recent and [3] memory day
// under memory_mutex. Percent samples, oldest first.
extern std::vector<int> usage_histories[4];
// Traffic rates per interface name, bytes per second, oldest first, at most 50 each:
// [0] sent, [1] received; under network_history_mutex.
extern std::mutex network_history_mutex;
extern std::map<std::string, std::vector<double>> network_usage_histories[2];
// The IPv4 broadcast addresses of the current adapters, under broadcast_addresses_mutex.
extern std::mutex broadcast_addresses_mutex;
extern std::vector<std::string> broadcast_addresses;
// Key of the network interfaces last registered; data-collection thread only.
extern std::string registered_interfaces_key;

// The agent's long-lived objects (see daemon/agent.h), by the names the code uses.
extern std::unique_ptr<Core::DeviceIdentity>& device_identity_store;
extern std::unique_ptr<Data::IDataSource>& data_source;
extern std::unique_ptr<Core::IPersistentStorage>& persistent_storage;
extern std::unique_ptr<Core::AgentCommunicationListener>& agent_communication_listener;
extern std::unique_ptr<NotificationManager>& notification_manager;
extern std::unique_ptr<Core::SystemFields>& system_fields;
extern std::shared_ptr<Actions::AutomationAdHoc>& automation_ad_hoc;
extern std::shared_ptr<Actions::AutomationTasks>& automation_tasks;
extern std::shared_ptr<Actions::InstallMerrowBackupAgentTask>& install_backup_agent_task;
extern std::unique_ptr<Monitoring::Services>& service_monitor;
extern std::unique_ptr<Monitoring::Ping>& ping_monitor;
// The operators' terminal sessions.
extern std::unique_ptr<Actions::Terminal>& terminal;
extern std::unique_ptr<Data::IReporting>& reporting;
// What the remote actions use of the daemon: connections, the identifier in force, the debug
// flag, pauses that end on a stop request, counted threads.
Actions::Environment actions_environment();
// One report-statistics command at a time.
extern std::mutex report_statistics_mutex;

// Sets is_running to 1, unless a stop was requested before; false then.
bool start_running();
// Sets is_running to 0 for good and wakes every wait_while_running.
void request_stop();
// True once a stop was requested, also before start_running.
bool stop_requested();
// Sleeps for the duration, or less when a stop is requested; false when the daemon is stopping.
bool wait_while_running(std::chrono::milliseconds duration);
// Forgets a stop request, so that start_running may start again (for tests).
void reset_stop_request();

// The configuration's debug flag: debug lines are written only while it is set.
bool debug_enabled();
