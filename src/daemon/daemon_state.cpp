#include "daemon/daemon_state.h"

#include <condition_variable>

#include "daemon/main_loop.h"
#include "platform/detached_thread.h"
#include "service/connection.h"

Util::UtilFactory util_factory;
Data::DataFactory data_factory;

std::string registration_key;
SharedText computer_identifier;
std::atomic<int> is_running{0};
std::atomic<pid_t> main_pid{-1};
const char* daemon_path = nullptr;
int min_refresh_interval = 5;
int max_refresh_interval = 15;
std::time_t last_registration_time = 0;
std::atomic<bool> skip_shutdown_notification{false};
std::atomic<bool> first_data_collected{false};

std::mutex cpu_usage_mutex;
int current_cpu_usage = 0;
std::mutex memory_mutex;
std::uint64_t available_memory = 0;
std::uint64_t total_memory = 0;
std::vector<int> usage_histories[4];
std::mutex network_history_mutex;
std::map<std::string, std::vector<double>> network_usage_histories[2];
std::mutex broadcast_addresses_mutex;
std::vector<std::string> broadcast_addresses;
std::string registered_interfaces_key;

std::unique_ptr<Core::DeviceIdentity>& device_identity_store = agent().device_identity_store;
std::unique_ptr<Data::IDataSource>& data_source = agent().data_source;
std::unique_ptr<Core::IPersistentStorage>& persistent_storage = agent().persistent_storage;
std::unique_ptr<Core::AgentCommunicationListener>& agent_communication_listener = agent().agent_communication_listener;
std::unique_ptr<NotificationManager>& notification_manager = agent().notification_manager;
std::unique_ptr<Core::SystemFields>& system_fields = agent().system_fields;
std::shared_ptr<Actions::AutomationAdHoc>& automation_ad_hoc = agent().automation_ad_hoc;
std::shared_ptr<Actions::AutomationTasks>& automation_tasks = agent().automation_tasks;
std::shared_ptr<Actions::InstallMerrowBackupAgentTask>& install_backup_agent_task = agent().install_backup_agent_task;
std::unique_ptr<Monitoring::Services>& service_monitor = agent().service_monitor;
std::unique_ptr<Monitoring::Ping>& ping_monitor = agent().ping_monitor;
std::unique_ptr<Actions::Terminal>& terminal = agent().terminal;
std::unique_ptr<Data::IReporting>& reporting = agent().reporting;
std::mutex report_statistics_mutex;

namespace {

struct StopRequest {
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;
};

StopRequest& Stop()
{
    static StopRequest stop;
    return stop;
}

}  // namespace

bool start_running()
{
    StopRequest& stop = Stop();
    std::lock_guard lock(stop.mutex);
    if (stop.requested)
        return false;
    is_running = 1;
    return true;
}

void request_stop()
{
    StopRequest& stop = Stop();
    {
        std::lock_guard lock(stop.mutex);
        stop.requested = true;
        is_running = 0;
    }
    stop.changed.notify_all();
}

bool stop_requested()
{
    StopRequest& stop = Stop();
    std::lock_guard lock(stop.mutex);
    return stop.requested;
}

bool wait_while_running(std::chrono::milliseconds duration)
{
    StopRequest& stop = Stop();
    std::unique_lock lock(stop.mutex);
    return !stop.changed.wait_for(lock, duration, [&stop] { return stop.requested || is_running != 1; });
}

void reset_stop_request()
{
    StopRequest& stop = Stop();
    std::lock_guard lock(stop.mutex);
    stop.requested = false;
}

bool debug_enabled()
{
    return configuration().GetDebug();
}

Actions::Environment actions_environment()
{
    Actions::Environment environment;
    environment.connect = [] { return std::unique_ptr<Connection>(new_connection()); };
    environment.computerIdentifier = [] { return computer_identifier.get(); };
    environment.debug = [] { return debug_enabled(); };
    environment.pause = [](std::chrono::milliseconds duration) { return wait_while_running(duration); };
    environment.startThread = [](std::function<void()> body) {
        return create_detached_thread(std::move(body), ThreadKind::Worker, "action");
    };
    return environment;
}
