#include "daemon/daemon_state.h"

#include "daemon/main_loop.h"
#include "platform/background_threads.h"
#include "service/connection.h"

Util::UtilFactory util_factory;
Data::DataFactory data_factory;

std::string registration_key;
SharedText computer_identifier;
std::atomic<pid_t> main_pid{-1};
const char* daemon_path = nullptr;
int min_refresh_interval = 5;
int max_refresh_interval = 15;
std::time_t last_registration_time = 0;
std::atomic<bool> skip_shutdown_notification{false};

Util::StopToken& stop_token = agent().stop;
Monitoring::UsageFigures& usage_figures = agent().usageFigures;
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

Actions::Environment actions_environment()
{
    Actions::Environment environment;
    environment.connect = [] { return std::unique_ptr<Connection>(new_connection()); };
    environment.computerIdentifier = [] { return computer_identifier.get(); };
    environment.pause = [](std::chrono::milliseconds duration) { return stop_token.WaitFor(duration); };
    environment.stop = &stop_token;
    // The senders: one that cannot start now starts once a thread has ended.
    environment.startThread = [](std::function<void()> body) {
        return Util::BackgroundThreads::Instance().StartWhenPossible(std::move(body), "action");
    };
    return environment;
}
