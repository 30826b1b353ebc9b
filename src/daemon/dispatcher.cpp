#include "daemon/dispatcher.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "actions/ad_hoc_commands.h"
#include "actions/automation_tasks.h"
#include "actions/power.h"
#include "config/effective_settings.h"
#include "config/group_policy_loader.h"
#include "daemon/data_senders.h"
#include "daemon/monitoring_requests.h"
#include "daemon/daemon_state.h"
#include "daemon/monitors.h"
#include "daemon/registration.h"
#include "daemon/remote_actions.h"
#include "daemon/setting_commands.h"
#include "daemon/update_checks.h"
#include "daemon/user_commands.h"
#include "monitoring/notification_manager.h"
#include "daemon/report_statistics.h"
#include "platform/detached_thread.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "service/command_names.h"

namespace {

// Set by GET_COMPUTER_INFORMATION; the main loop registers once for any number of them.
std::atomic<bool> registration_requested{false};
// Set by RELOAD_GROUP_POLICY; one load is asked for at the end of the list.
std::atomic<bool> reload_requested{false};

// How long KILL_PROCESS and the log-offs let a process end on SIGTERM before SIGKILL.
constexpr auto kKillGracePeriod = Util::kStopGrace;

// Command threads are counted and share a bounded number of slots.
void start_detached(const char* handler, std::function<void()> body)
{
    if (!create_detached_thread(std::move(body), ThreadKind::Command))
        syslog(LOG_ERR, "Could not start %s", handler);
}

bool present(const std::string* text)
{
    return text && !text->empty();
}

struct PowerCommand {
    ns1__Command command;
    const char* keyword;
    std::optional<bool> GeneralSettings::*permission;
};

constexpr PowerCommand kPowerCommands[] = {
    {ns1__Command__SHUTDOWN, "SHUTDOWN", &GeneralSettings::AllowShutDown},
    {ns1__Command__RESTART, "RESTART", &GeneralSettings::AllowRestart},
    {ns1__Command__SUSPEND, "SUSPEND", &GeneralSettings::AllowSuspend},
    {ns1__Command__HIBERNATE, "HIBERNATE", &GeneralSettings::AllowHibernate},
    {ns1__Command__POWEROFF, "SHUTDOWN", &GeneralSettings::AllowPowerOff},
};

const PowerCommand* find_power_command(ns1__Command command)
{
    for (const PowerCommand& power : kPowerCommands) {
        if (power.command == command)
            return &power;
    }
    return nullptr;
}

// Runs an allowed power command and drops the rest of the list (false); a denied one is only
// logged.
bool run_power_command(ns1__Request* record, const PowerCommand& power)
{
    const GeneralSettings general = Core::EffectiveSettings::Instance().GetGeneralSettings();
    if (general.*power.permission != true) {
        log_command_request(record, "denied");
        return true;
    }
    log_command_request(record, nullptr);
    dispatcher_actions().powerAction(power.keyword);
    return false;
}

// A whole text of decimal digits with an optional sign, within 64 bits.
std::optional<long long> parse_decimal(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos)
        return std::nullopt;
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used, 10);
        if (used == text.size())
            return value;
    } catch (const std::logic_error&) {
    }
    return std::nullopt;
}

// KILL_PROCESS: the argument is the decimal process id.
void kill_process(ns1__Request* record)
{
    log_command_request(record, nullptr);
    const std::optional<long long> pid = record->Arguments ? parse_decimal(*record->Arguments) : std::nullopt;
    if (!pid || *pid < INT_MIN || *pid > INT_MAX) {
        syslog(LOG_ERR, "Unable to parse PID");
        return;
    }
    const int id = static_cast<int>(*pid);
    dispatcher_actions().startThread("kill_process_thread", [id] { kill_process_thread(new int(id)); });
}

// START_SERVICE, STOP_SERVICE, RESTART_SERVICE: the argument names the service; its thread
// takes a copy.
void service_command(ns1__Request* record, const char* handler, void (*body)(const std::string&))
{
    log_command_request(record, nullptr);
    if (!record->Arguments)
        return;
    const std::string text = *record->Arguments;
    dispatcher_actions().startThread(handler, [text, body] { body(text); });
}

// CHANGE_UNIQUE_IDENTIFIER: a new identifier for every later service call.
void change_unique_identifier(ns1__Request* record)
{
    log_command_request(record, nullptr);
    if (!device_identity_store || !device_identity_store->WriteNewDeviceId()) {
        syslog(LOG_ERR, "Could not write new id file");
        return;
    }
    computer_identifier.set(device_identity_store->ReadDeviceId());
    if (computer_identifier.get().empty())
        syslog(LOG_ERR, "Could not change computer identifier");
}

// STOP_AUTOMATION_TASK: the argument lists the task id and the task execution id.
void stop_automation_task_command(ns1__Request* record)
{
    log_command_request(record, nullptr);
    if (!record->Arguments)
        return;
    const bool debug = debug_enabled();
    if (debug)
        syslog(LOG_DEBUG, "Stop Automation task: Arguments :  %s", record->Arguments->c_str());
    const std::vector<std::string> items = Util::ParseLengthPrefixedList(*record->Arguments);
    if (items.empty())
        return;
    if (debug) {
        syslog(LOG_DEBUG, "Task Id: %s", items[0].c_str());
        if (items.size() > 1)
            syslog(LOG_DEBUG, "Task Execution Id: %s", items[1].c_str());
    }
    std::string error;
    const std::optional<Actions::TaskSerial> ids = Actions::ParseTaskSerial(items, error);
    if (!ids) {
        syslog(LOG_ERR, "Stop Automation Task error- Arguments Out of Range error: %s", error.c_str());
        return;
    }
    ns1__AutomationTaskSerialNumber serial;
    serial.TaskId = ids->taskId;
    serial.TaskExecutionId = ids->taskExecutionId;
    dispatcher_actions().stopAutomationTask(&serial);
}

// Automation commands whose handler takes its own copy of the argument text on a command thread;
// nothing happens without an argument. The debug line quotes the text first.
void start_with_arguments(ns1__Request* record, bool logged, const char* debugLine, const char* handler,
                          std::function<void(const std::string&)> body)
{
    if (logged)
        log_command_request(record, nullptr);
    if (!record->Arguments)
        return;
    if (debug_enabled())
        syslog(LOG_DEBUG, debugLine, record->Arguments->c_str());
    dispatcher_actions().startThread(handler, [body = std::move(body), arguments = *record->Arguments] { body(arguments); });
}

// Automation commands that register their run when they arrive: the preparation runs here, on
// the dispatching thread, and the body it returns (none: nothing to run) on a command thread.
void start_prepared(ns1__Request* record, const char* debugLine, const char* handler,
                    const std::function<std::function<void()>(const std::string&)>& prepare)
{
    log_command_request(record, nullptr);
    if (!record->Arguments)
        return;
    if (debug_enabled())
        syslog(LOG_DEBUG, debugLine, record->Arguments->c_str());
    if (std::function<void()> body = prepare(*record->Arguments))
        dispatcher_actions().startThread(handler, std::move(body));
}

// The automation rows: 294 and 296 to 300 (295 is stop_automation_task_command).
bool dispatch_automation(ns1__Request* record)
{
    const std::shared_ptr<Actions::AutomationAdHoc> adHoc = automation_ad_hoc;
    const std::shared_ptr<Actions::AutomationTasks> tasks = automation_tasks;
    switch (record->Command) {
    case ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK:
        // Listed as running from here, so that a stop later in the list finds the task.
        start_prepared(record, "Execute Automation task - Arguments :  %s", "getAutomationTaskData",
                       [tasks](const std::string& arguments) -> std::function<void()> {
                           if (!tasks)
                               return {};
                           std::function<void()> body = tasks->prepareAutomationTask(arguments);
                           if (!body)
                               return {};
                           return [tasks, body] { body(); };
                       });
        return true;
    case ns1__Command__GET_USCORERUNNING_USCOREAUTOMATION_USCORETASKS:
        dispatcher_actions().startThread("get_running_automation_tasks_thread", [tasks] {
            if (tasks)
                tasks->send_running_automation_tasks();
        });
        return true;
    case ns1__Command__GET_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTIONS:
        start_with_arguments(record, false, "Get automation ad-hoc executions - Arguments:  %s",
                             "get_ad_hoc_executions_thread", [adHoc](const std::string& arguments) {
                                 Actions::send_ad_hoc_executions_thread(adHoc, arguments);
                             });
        return true;
    case ns1__Command__GET_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION_USCORERESULT:
        start_with_arguments(record, false, "Get automation ad-hoc execution result - Arguments:  %s",
                             "get_ad_hoc_execution_result_thread", [adHoc](const std::string& arguments) {
                                 Actions::send_ad_hoc_execution_result_thread(adHoc, arguments);
                             });
        return true;
    case ns1__Command__STOP_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION:
        start_with_arguments(record, true, "Stop automation ad-hoc script - Arguments :  %s",
                             "stop_ad_hoc_execution_thread", [adHoc](const std::string& arguments) {
                                 Actions::stop_ad_hoc_execution_thread(adHoc, arguments);
                             });
        return true;
    case ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT:
        // Registered as starting from here, so that a stop later in the list finds the execution.
        start_prepared(record, "Execute automation ad-hoc script - Arguments :  %s", "execute_ad_hoc_script_thread",
                       [adHoc](const std::string& arguments) { return Actions::prepare_ad_hoc_script(adHoc, arguments); });
        return true;
    default:
        return false;
    }
}

// CHANGE_DEVICE_NAME: the argument, or else the host name, becomes the computer name.
void change_device_name(ns1__Request* record)
{
    if (record->Arguments) {
        configuration().SetComputerName(*record->Arguments);
        return;
    }
    if (!data_source || !data_source->GetSystemCollector())
        return;
    if (const std::optional<std::string> host = data_source->GetSystemCollector()->GetHostname())
        configuration().SetComputerName(*host);
}

void start_thread(const char* handler, void (*body)())
{
    dispatcher_actions().startThread(handler, body);
}

// DISABLE_MONITORING_SERVICE is accepted only with "<identifier>-<identifier>".
void disable_monitoring_command(ns1__Request* record)
{
    const std::string identifier = computer_identifier.get();
    if (!record->Arguments || identifier.empty() || *record->Arguments != identifier + "-" + identifier)
        return;
    log_command_request(record, nullptr);
    disable_monitoring();
}

// Starts a handler that takes the command's argument; nothing without one.
void start_with_argument(const char* handler, ns1__Request* record, void (*body)(const std::string&))
{
    if (!record->Arguments)
        return;
    const std::string argument = *record->Arguments;
    dispatcher_actions().startThread(handler, [body, argument] { body(argument); });
}

}  // namespace

DispatcherActions& dispatcher_actions()
{
    static DispatcherActions actions{
        [](const char* keyword) { return execute_power_action(keyword); },
        start_detached,
        [] { registration_requested = true; },
        [] { request_group_policy_load([] { return computer_identifier.get(); }); },
        [](ns1__AutomationTaskSerialNumber* serial) {
            if (automation_tasks && serial)
                automation_tasks->stop_automation_task({serial->TaskId, serial->TaskExecutionId});
        },
    };
    return actions;
}

void log_command_request(const ns1__Request* record, const char* note)
{
    if (!record)
        return;
    const ns1__Command command = record->Command;
    std::string text = "request " + command_display_name(static_cast<int>(command));
    // Passwords and tokens are never logged.
    if (debug_enabled() && command != ns1__Command__UNKNOWN && command != ns1__Command__CHANGE_USCOREPASSWORD &&
        command != ns1__Command__CHANGE_USCORETOKEN && present(record->Arguments))
        text += " '" + *record->Arguments + "' ";
    if (present(record->MobileDeviceIdentifier))
        text += " from device Id: '" + *record->MobileDeviceIdentifier + "'";
    if (note && *note)
        text += std::string(" - ") + note;
    syslog(LOG_WARNING, "Received %s", text.c_str());
}

bool process_command(ns1__Request* record)
{
    if (!record)
        return false;
    if (debug_enabled())
        log_command_request(record, "debug");

    if (const PowerCommand* power = find_power_command(record->Command))
        return run_power_command(record, *power);

    if (dispatch_automation(record))
        return true;

    // Commands whose handlers are not part of this daemon are ignored like unknown ones.
    switch (record->Command) {
    case ns1__Command__KILL_USCOREPROCESS:
        kill_process(record);
        break;
    case ns1__Command__START_USCORESERVICE:
        service_command(record, "start_service_command_thread", start_service_command_thread);
        break;
    case ns1__Command__STOP_USCORESERVICE:
        service_command(record, "stop_service_command_thread", stop_service_command_thread);
        break;
    case ns1__Command__RESTART_USCORESERVICE:
        service_command(record, "restart_service_command_thread", restart_service_command_thread);
        break;
    case ns1__Command__STOP_USCOREMONITORING_USCORESERVICE:
        log_command_request(record, nullptr);
        stop_token.Request();
        break;
    case ns1__Command__GET_USCORECOMPUTER_USCOREINFORMATION:
        dispatcher_actions().requestRegistration();
        break;
    case ns1__Command__CHANGE_USCOREUNIQUE_USCOREIDENTIFIER:
        change_unique_identifier(record);
        break;
    case ns1__Command__CHECK_USCOREFOR_USCOREUPDATES:
        dispatcher_actions().startThread("check_for_updates_command_thread", [] { check_for_updates_command_thread(); });
        break;
    case ns1__Command__RELOAD_USCOREGROUP_USCOREPOLICY:
        log_command_request(record, nullptr);
        reload_requested = true;
        break;
    case ns1__Command__STOP_USCOREAUTOMATION_USCORETASK:
        if (dispatcher_actions().stopAutomationTask)
            stop_automation_task_command(record);
        break;
    case ns1__Command__CHANGE_USCOREDEVICE_USCORENAME:
        change_device_name(record);
        break;
    case ns1__Command__RESUME_USCORENOTIFICATION:
        if (notification_manager && record->Arguments)
            notification_manager->ResumeNotification(*record->Arguments);
        break;
    case ns1__Command__RESUME_USCOREALL_USCORENOTIFICATIONS:
        if (notification_manager)
            notification_manager->ResumeAllNotifications();
        break;
    case ns1__Command__BLOCK_USCORENOTIFICATIONS:
        block_notifications(notification_manager.get(), record->Arguments);
        break;
    case ns1__Command__ALLOW_USCORENOTIFICATIONS:
        if (notification_manager)
            notification_manager->AllowNotifications();
        break;
    case ns1__Command__GET_USCORECOMPUTER_USCOREDETAILS:
        collect_computer_details();
        break;
    case ns1__Command__GET_USCORESERVICES:
        start_thread("send_services_thread", send_services_thread);
        break;
    case ns1__Command__GET_USCOREHARDDRIVES:
        start_thread("send_hard_drives_thread", send_hard_drives_thread);
        break;
    case ns1__Command__GET_USCOREPROCESSES:
        start_thread("send_processes_thread", send_processes_thread);
        break;
    case ns1__Command__GET_USCORENETWORKSTATUS:
        start_thread("send_network_statuses_thread", send_network_statuses_thread);
        break;
    case ns1__Command__GET_USCORECPU_USCOREHISTORY:
        start_thread("send_cpu_history_thread", send_cpu_history_thread);
        break;
    case ns1__Command__GET_USCOREMEMORY_USCOREHISTORY:
        start_thread("send_memory_history_thread", send_memory_history_thread);
        break;
    case ns1__Command__GET_USCORENETWORK_USCOREHISTORY:
        if (record->Arguments) {
            const std::string id = *record->Arguments;
            dispatcher_actions().startThread("send_network_history_thread", [id] { send_network_history_thread(id); });
        }
        break;
    case ns1__Command__GET_USCOREPING_USCOREHISTORY:
        start_thread("send_ping_history_thread", send_ping_history_thread);
        break;
    case ns1__Command__GET_USCOREINSTALLED_USCOREAPPLICATIONS:
        start_thread("send_installed_applications_thread", send_installed_applications_thread);
        break;
    case ns1__Command__GET_USCOREALL_USCORESERVICES:
        start_thread("send_all_services_thread", send_all_services_thread);
        break;
    case ns1__Command__GET_USCORESYSTEM_USCOREFIELDS:
        start_thread("send_adapted_system_fields_thread", send_adapted_system_fields_thread);
        break;
    case ns1__Command__INSTALL_USCOREMERROW_USCOREBACKUP_USCOREAGENT:
        start_install_backup_agent(record);
        break;
    case ns1__Command__RELOAD_USCORECUSTOM_USCORECOMMUNICATION_USCOREDATA:
        start_thread("reload_custom_communication_thread", reload_custom_communication_thread);
        break;
    case ns1__Command__GET_USCORELOGGEDINUSERS:
        start_thread("get_logged_in_users_thread", get_logged_in_users_thread);
        break;
    case ns1__Command__LOGOFF_USCOREUSER:
        log_command_request(record, nullptr);
        start_with_argument("logoff_user_thread", record, logoff_user_thread);
        break;
    case ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCORELOGGED_USCOREIN_USCOREUSER:
        start_with_argument("send_message_to_logged_in_user_thread", record, send_message_to_logged_in_user_thread);
        break;
    case ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCOREALL_USCORELOGGED_USCOREIN_USCOREUSERS:
        start_with_argument("send_message_to_all_logged_in_users_thread", record,
                            send_message_to_all_logged_in_users_thread);
        break;
    case ns1__Command__LOGOFF_USCOREALL_USCOREUSERS:
        log_command_request(record, nullptr);
        start_thread("logoff_all_logged_in_users_thread", logoff_all_logged_in_users_thread);
        break;
    case ns1__Command__GET_USCOREALL_USCORESTATISTICS:
        start_thread("get_all_statistics_thread", get_all_statistics_thread);
        break;
    case ns1__Command__GET_USCOREPORT_USCORESTATUS:
        start_thread("get_ports_status_thread", get_ports_status_thread);
        break;
    case ns1__Command__GET_USCORESSL_USCORECERTIFICATES:
        start_thread("get_certificates_thread", get_certificates_thread);
        break;
    case ns1__Command__GET_USCOREURLS:
        start_thread("get_urls_thread", get_urls_thread);
        break;
    case ns1__Command__GET_USCOREURL_USCORERESPONSE_USCORETIME_USCOREHISTORY:
        start_with_argument("get_url_response_time_history_thread", record, get_url_response_time_history_thread);
        break;
    case ns1__Command__GET_USCOREPING_USCORERESPONSES:
        start_thread("get_ping_responses_thread", get_ping_responses_thread);
        break;
    case ns1__Command__GET_USCOREPING_USCORERESPONSE_USCOREHISTORY:
        start_with_argument("get_ping_response_history_thread", record, get_ping_response_history_thread);
        break;
    case ns1__Command__DISABLE_USCOREMONITORING_USCORESERVICE:
        disable_monitoring_command(record);
        break;
    case ns1__Command__CHANGE_USCOREPASSWORD:
        log_command_request(record, nullptr);
        change_password(record->Arguments);
        break;
    case ns1__Command__CHANGE_USCORETOKEN:
        log_command_request(record, nullptr);
        change_token(record->Arguments);
        break;
    case ns1__Command__CHANGE_USCOREGROUP:
        if (record->Arguments) {
            const std::string name = *record->Arguments;
            dispatcher_actions().startThread("change_group_name_thread", [name] { change_group_name_thread(name); });
        }
        break;
    case ns1__Command__ENTER_USCOREMAINTENANCE_USCOREMODE:
        log_command_request(record, nullptr);
        set_maintenance_mode(true);
        break;
    case ns1__Command__EXIT_USCOREMAINTENANCE_USCOREMODE:
        log_command_request(record, nullptr);
        set_maintenance_mode(false);
        break;
    case ns1__Command__RUN_USCORECOMMAND:
    case ns1__Command__GET_USCORECOMMANDPROMPTSTATE:
    case ns1__Command__STOP_USCORECOMMANDPROMPT:
        terminal_command(record);
        break;
    case ns1__Command__SEND_USCOREWAKEONLAN:
        wake_on_lan_command(record);
        break;
    case ns1__Command__GET_USCOREASSETS:
        start_assets_command();
        break;
    case ns1__Command__GET_USCOREFOLDER_USCORECONTENT:
    case ns1__Command__GET_USCOREFILE_USCORECONTENT:
    case ns1__Command__GET_USCOREFILE_USCORETAIL:
        start_file_view(record);
        break;
    case ns1__Command__ERASE_USCORESERVICE_USCORESETTINGS:
        log_command_request(record, nullptr);
        erase_settings();
        break;
    case ns1__Command__GET_USCOREREPORTS_USCORESTATISTICS: {
        std::optional<std::string> argument;
        if (record->Arguments)
            argument = *record->Arguments;
        dispatcher_actions().startThread("get_reports_statistics_thread", [argument] {
            get_reports_statistics_thread(argument ? new std::string(*argument) : nullptr);
        });
        break;
    }
    default:
        break;
    }
    return true;
}

void process_commands(const std::vector<ns1__Request*>& commands)
{
    if (debug_enabled()) {
        if (commands.empty())
            syslog(LOG_DEBUG, "No commands received.");
        else
            syslog(LOG_DEBUG, "Received %d command(s).", static_cast<int>(commands.size()));
    }
    for (ns1__Request* record : commands) {
        if (!record || !stop_token.Running())
            continue;
        try {
            if (!process_command(record))
                break;
        } catch (const std::exception& error) {
            syslog(LOG_ERR, "Exception during processing %s - %s",
                   command_display_name(static_cast<int>(record->Command)).c_str(), error.what());
        }
    }
    // However many reloads the list asked for, one load is asked for after it.
    if (reload_requested.exchange(false))
        dispatcher_actions().reloadGroupPolicy();
}

bool take_registration_request()
{
    return registration_requested.exchange(false);
}

bool may_terminate_process(int pid)
{
    if (pid < 2 || pid == static_cast<int>(::getpid()))
        return false;
    // kill() with the id of one of the daemon's threads signals the whole daemon.
    const std::string task = "/proc/self/task/" + std::to_string(pid);
    return ::access(task.c_str(), F_OK) != 0;
}

std::size_t terminate_processes(const std::vector<int>& pids)
{
    // Each process is signalled through a descriptor opened before the first signal, so the
    // SIGKILL after the grace never reaches another process that took over its id.
    std::vector<Util::UniqueFd> handles;
    std::vector<int> bare;  // kernels without process descriptors
    std::size_t accepted = 0;
    for (const int pid : pids) {
        if (!may_terminate_process(pid)) {
            syslog(LOG_ERR, "Refusing to terminate process %d", pid);
            continue;
        }
        ++accepted;
        Util::UniqueFd handle = Util::OpenProcessHandle(pid);
        if (handle.Get() >= 0) {
            Util::SignalProcessHandle(handle.Get(), SIGTERM);
            handles.push_back(std::move(handle));
        } else if (errno == ENOSYS) {
            ::kill(pid, SIGTERM);
            bare.push_back(pid);
        }
    }
    // The grace ends early once every process has ended.
    const auto deadline = std::chrono::steady_clock::now() + kKillGracePeriod;
    for (const Util::UniqueFd& handle : handles) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        Util::WaitForProcessEnd(handle.Get(), std::max(left, std::chrono::milliseconds(0)));
    }
    // A stop of the daemon cuts the grace period short; the processes are still killed.
    if (!bare.empty())
        stop_token.WaitFor(kKillGracePeriod);
    for (const Util::UniqueFd& handle : handles)
        Util::SignalProcessHandle(handle.Get(), SIGKILL);
    for (const int pid : bare)
        ::kill(pid, SIGKILL);
    return accepted;
}

bool terminate_process(int pid)
{
    return terminate_processes({pid}) == 1;
}

void kill_process_thread(int* pid)
{
    terminate_process(*pid);
    delete pid;
}
