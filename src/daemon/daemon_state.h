// The daemon's process-wide state: the computer identifier, the refresh intervals and the names
// of the agent's long-lived objects (its stop token and usage figures among them).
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
extern std::atomic<pid_t> main_pid;
extern const char* daemon_path;
// Seconds; the service's values once it answered. Main thread only.
extern int min_refresh_interval;
extern int max_refresh_interval;
// When the last full registration started. Main thread only.
extern std::time_t last_registration_time;
// Set once the shutdown notification went out (or must not go out).
extern std::atomic<bool> skip_shutdown_notification;

// The agent's long-lived objects (see daemon/agent.h), by the names the code uses.
// The run's stop: started once the start-up is done; a stop requested before wins.
extern Util::StopToken& stop_token;
// The collection pass's figures.
extern Monitoring::UsageFigures& usage_figures;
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
// What the remote actions use of the daemon: connections, the identifier in force, pauses
// that end on a stop request, counted threads.
Actions::Environment actions_environment();
// One report-statistics command at a time.
extern std::mutex report_statistics_mutex;
