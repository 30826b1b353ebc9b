#include "daemon/dispatcher.h"

#include <syslog.h>

#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "actions/ad_hoc_commands.h"
#include "actions/automation_tasks.h"
#include "actions/file_views.h"
#include "actions/power.h"
#include "actions/wake_and_assets.h"
#include "config/configuration.h"
#include "config/effective_settings.h"
#include "config/group_policy_loader.h"
#include "daemon/data_senders.h"
#include "daemon/environments.h"
#include "daemon/kill_process.h"
#include "daemon/monitoring_requests.h"
#include "daemon/monitors.h"
#include "daemon/remote_actions.h"
#include "daemon/report_statistics.h"
#include "daemon/setting_commands.h"
#include "daemon/update_checks.h"
#include "daemon/user_commands.h"
#include "monitoring/notification_manager.h"
#include "platform/background_threads.h"
#include "platform/log.h"
#include "platform/mount_gates.h"
#include "platform/stop_line.h"
#include "platform/stop_token.h"
#include "platform/strings.h"
#include "service/command_names.h"
#include "soapStub.h"

namespace {

using Admission = Util::BackgroundThreads::Admission;
using Lane = Util::BackgroundThreads::Lane;

// A label is cut to this: a view's path may be long.
constexpr unsigned kMaxLabelBytes = 512;

// A body that the stop's closing of the threads refused is named in the stop's line.
void name_refused_at_stop(const std::string& label)
{
    Util::StopLine::Name("%s not run: the daemon was stopping", label.c_str());
}

// Anything else that drops a body is an error.
void not_started(const char* handler, const std::string& label, Admission admission)
{
    if (admission == Admission::Closed)
        name_refused_at_stop(label);
    else
        syslog(LOG_ERR, "Could not start %s", handler);
}

// Command threads are counted and share a bounded number of slots.
void start_detached(const char* handler, const std::string& label, std::function<void()> body)
{
    const Admission admission = Util::BackgroundThreads::Instance().Submit(std::move(body), Lane::Commands, {}, label);
    if (admission != Admission::Taken)
        not_started(handler, label, admission);
}

// Views wait for the file system on slots of their own, in their turn, never on a command's, and
// views of one file system never on those of another.
void start_view(const char* handler, const std::string& label, Util::BackgroundThreads::Place place,
                std::function<void()> body)
{
    const Admission admission =
        Util::BackgroundThreads::Instance().Submit(std::move(body), Lane::Views, std::move(place), label);
    if (admission != Admission::Taken)
        not_started(handler, label, admission);
}

// Runs have slots and a queue of their own, which no command waits behind; the caller refuses a
// run that finds no place, and one the stop refused is named.
Admission start_run(const char*, const std::string& label, std::function<void()> body)
{
    const Admission admission = Util::BackgroundThreads::Instance().Submit(std::move(body), Lane::Runs, {}, label);
    if (admission == Admission::Closed)
        name_refused_at_stop(label);
    return admission;
}

// A command that a stop leaves unstarted is named, but for the stop itself and the empty command.
bool named_when_left(ns1__Command command)
{
    return command != ns1__Command__UNKNOWN && command != ns1__Command__STOP_USCOREMONITORING_USCORESERVICE;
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
bool run_power_command(const DispatcherActions& actions, ns1__Request* record, const PowerCommand& power)
{
    const GeneralSettings general = Core::EffectiveSettings::Instance().GetGeneralSettings();
    if (general.*power.permission != true) {
        log_command_request(record, "denied");
        return true;
    }
    log_command_request(record, nullptr);
    actions.powerAction(power.keyword);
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

// What a command's thread takes from its request: nothing; a copy of the argument text
// (nothing starts without one); a copy of the text when there is one (it starts either way);
// the text read as a decimal process id ("Unable to parse PID" and no start otherwise).
enum class Takes { Nothing, Text, TextOrNone, ProcessId };

// The argument as its row's kind took it; the started thread owns it.
struct CommandArgument {
    std::optional<std::string> text;
    int processId = 0;
};

// Logged::Yes: "Received request ..." before the argument is taken.
enum class Logged : bool { No, Yes };

using Ctx = const DaemonContext&;
using Arg = const CommandArgument&;

// A command that starts a thread of its own, of one of four kinds (the constructors below). The
// thread's name is the one that "Could not start %s" writes; the debug line quotes the argument
// text before the start.
struct CommandThread {
    ns1__Command command;
    const char* name;
    Takes takes;
    Logged logged;
    const char* debugLine;
    // Runs on a command thread, or a view thread when `view` is set.
    void (*body)(Ctx, Arg);
    bool view;
    // Runs here, so that what it binds (a stop to the runs registered so far) is bound before the
    // next command; what it returns runs on a command thread (nothing: nothing starts).
    std::function<void()> (*prepare)(Ctx, Arg);
    // Registers a run here, so that a stop later in the list finds it; the run starts on a run
    // thread, and is refused when none takes it (nothing returned: nothing starts).
    Actions::PreparedRun (*prepareRun)(Ctx, Arg);
};

constexpr CommandThread Threaded(ns1__Command command, const char* name, Takes takes, void (*body)(Ctx, Arg),
                                 Logged logged = Logged::No, const char* debugLine = nullptr)
{
    return {command, name, takes, logged, debugLine, body, false, nullptr, nullptr};
}

constexpr CommandThread Viewed(ns1__Command command, const char* name, void (*body)(Ctx, Arg))
{
    return {command, name, Takes::TextOrNone, Logged::No, nullptr, body, true, nullptr, nullptr};
}

constexpr CommandThread Prepared(ns1__Command command, const char* name, Takes takes,
                                 std::function<void()> (*prepare)(Ctx, Arg), Logged logged, const char* debugLine)
{
    return {command, name, takes, logged, debugLine, nullptr, false, prepare, nullptr};
}

constexpr CommandThread Run(ns1__Command command, const char* name, Takes takes,
                            Actions::PreparedRun (*prepareRun)(Ctx, Arg), Logged logged, const char* debugLine)
{
    return {command, name, takes, logged, debugLine, nullptr, false, nullptr, prepareRun};
}

// The long-lived objects a command thread shares while it uses them.
std::shared_ptr<Actions::AutomationTasks> shared_tasks(Ctx context)
{
    return context.agent.automationTasks;
}

std::shared_ptr<Actions::AutomationAdHoc> shared_ad_hoc(Ctx context)
{
    return context.agent.automationAdHoc;
}

// Listed as running from here, so that a stop later in the list finds the task.
Actions::PreparedRun register_automation_task(Ctx context, Arg argument)
{
    const std::shared_ptr<Actions::AutomationTasks> tasks = shared_tasks(context);
    if (!tasks)
        return {};
    Actions::PreparedRun prepared = tasks->prepareAutomationTask(*argument.text);
    if (!prepared.body)
        return {};
    // The object stays while either is held.
    prepared.body = [tasks, body = std::move(prepared.body)] { body(); };
    prepared.refuse = [tasks, refuse = std::move(prepared.refuse)](Actions::RunRefusal why) { refuse(why); };
    return prepared;
}

// Registered as starting from here, so that a stop later in the list finds the execution.
Actions::PreparedRun register_ad_hoc_script(Ctx context, Arg argument)
{
    return Actions::prepare_ad_hoc_script(shared_ad_hoc(context), *argument.text);
}

// Bound here to the executions registered so far: a start later in the list is not its.
std::function<void()> bind_ad_hoc_stop(Ctx context, Arg argument)
{
    return Actions::prepare_ad_hoc_stop(shared_ad_hoc(context), *argument.text);
}

void send_running_tasks(Ctx context, Arg)
{
    if (const std::shared_ptr<Actions::AutomationTasks> tasks = shared_tasks(context))
        tasks->send_running_automation_tasks();
}

// Nothing while the backup-agent task does not exist.
void install_backup_agent(Ctx context, Arg argument)
{
    if (const std::shared_ptr<Actions::InstallMerrowBackupAgentTask> task = context.agent.backupAgentTask)
        task->InstallAgent(*argument.text);
}

// Every command that runs on a thread of its own, by command value.
constexpr CommandThread kCommandThreads[] = {
    Threaded(ns1__Command__GET_USCORESERVICES, "send_services_thread", Takes::Nothing,
             [](Ctx c, Arg) { send_services_thread(c); }),
    Threaded(
        ns1__Command__START_USCORESERVICE, "start_service_command_thread", Takes::Text,
        [](Ctx c, Arg a) { start_service_command_thread(c, *a.text); }, Logged::Yes),
    Threaded(
        ns1__Command__STOP_USCORESERVICE, "stop_service_command_thread", Takes::Text,
        [](Ctx c, Arg a) { stop_service_command_thread(c, *a.text); }, Logged::Yes),
    Threaded(ns1__Command__GET_USCOREHARDDRIVES, "send_hard_drives_thread", Takes::Nothing,
             [](Ctx c, Arg) { send_hard_drives_thread(c); }),
    Threaded(ns1__Command__GET_USCORELOGGEDINUSERS, "get_logged_in_users_thread", Takes::Nothing,
             [](Ctx c, Arg) { get_logged_in_users_thread(c); }),
    Threaded(ns1__Command__GET_USCOREPROCESSES, "send_processes_thread", Takes::Nothing,
             [](Ctx c, Arg) { send_processes_thread(c); }),
    Threaded(
        ns1__Command__KILL_USCOREPROCESS, "kill_process_thread", Takes::ProcessId,
        [](Ctx c, Arg a) { terminate_process(a.processId, c.agent.stop); }, Logged::Yes),
    Threaded(
        ns1__Command__LOGOFF_USCOREUSER, "logoff_user_thread", Takes::Text,
        [](Ctx c, Arg a) { logoff_user_thread(c, *a.text); }, Logged::Yes),
    Threaded(ns1__Command__GET_USCORENETWORKSTATUS, "send_network_statuses_thread", Takes::Nothing,
             [](Ctx c, Arg) { send_network_statuses_thread(c); }),
    Threaded(
        ns1__Command__RESTART_USCORESERVICE, "restart_service_command_thread", Takes::Text,
        [](Ctx c, Arg a) { restart_service_command_thread(c, *a.text); }, Logged::Yes),
    Threaded(ns1__Command__GET_USCORECPU_USCOREHISTORY, "send_cpu_history_thread", Takes::Nothing,
             [](Ctx c, Arg) { send_cpu_history_thread(c); }),
    Threaded(ns1__Command__GET_USCOREMEMORY_USCOREHISTORY, "send_memory_history_thread", Takes::Nothing,
             [](Ctx c, Arg) { send_memory_history_thread(c); }),
    Threaded(ns1__Command__GET_USCORENETWORK_USCOREHISTORY, "send_network_history_thread", Takes::Text,
             [](Ctx c, Arg a) { send_network_history_thread(c, *a.text); }),
    Threaded(ns1__Command__CHECK_USCOREFOR_USCOREUPDATES, "check_for_updates_command_thread", Takes::Nothing,
             [](Ctx c, Arg) { check_for_updates_command_thread(c); }),
    Threaded(ns1__Command__GET_USCOREPING_USCOREHISTORY, "send_ping_history_thread", Takes::Nothing,
             [](Ctx c, Arg) { send_ping_history_thread(c); }),
    Threaded(ns1__Command__GET_USCOREPORT_USCORESTATUS, "get_ports_status_thread", Takes::Nothing,
             [](Ctx c, Arg) { get_ports_status_thread(c); }),
    Threaded(ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCORELOGGED_USCOREIN_USCOREUSER,
             "send_message_to_logged_in_user_thread", Takes::Text,
             [](Ctx c, Arg a) { send_message_to_logged_in_user_thread(c, *a.text); }),
    Threaded(ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCOREALL_USCORELOGGED_USCOREIN_USCOREUSERS,
             "send_message_to_all_logged_in_users_thread", Takes::Text,
             [](Ctx c, Arg a) { send_message_to_all_logged_in_users_thread(c, *a.text); }),
    Threaded(
        ns1__Command__LOGOFF_USCOREALL_USCOREUSERS, "logoff_all_logged_in_users_thread", Takes::Nothing,
        [](Ctx c, Arg) { logoff_all_logged_in_users_thread(c); }, Logged::Yes),
    Viewed(ns1__Command__GET_USCOREFOLDER_USCORECONTENT, "get_folder_content_thread",
           [](Ctx c, Arg a) { Actions::get_folder_content_thread(actions_environment(c), a.text); }),
    Viewed(ns1__Command__GET_USCOREFILE_USCORECONTENT, "get_file_content_thread",
           [](Ctx c, Arg a) { Actions::get_file_content_thread(actions_environment(c), a.text); }),
    Threaded(ns1__Command__GET_USCOREINSTALLED_USCOREAPPLICATIONS, "send_installed_applications_thread", Takes::Nothing,
             [](Ctx c, Arg) { send_installed_applications_thread(c); }),
    Threaded(ns1__Command__GET_USCOREALL_USCORESTATISTICS, "get_all_statistics_thread", Takes::Nothing,
             [](Ctx c, Arg) { get_all_statistics_thread(c); }),
    Threaded(ns1__Command__GET_USCOREPING_USCORERESPONSES, "get_ping_responses_thread", Takes::Nothing,
             [](Ctx c, Arg) { get_ping_responses_thread(c); }),
    Threaded(ns1__Command__GET_USCOREPING_USCORERESPONSE_USCOREHISTORY, "get_ping_response_history_thread", Takes::Text,
             [](Ctx c, Arg a) { get_ping_response_history_thread(c, *a.text); }),
    Viewed(ns1__Command__GET_USCOREFILE_USCORETAIL, "get_file_tail_thread",
           [](Ctx c, Arg a) { Actions::get_file_tail_thread(actions_environment(c), a.text); }),
    Threaded(ns1__Command__GET_USCORESSL_USCORECERTIFICATES, "get_certificates_thread", Takes::Nothing,
             [](Ctx c, Arg) { get_certificates_thread(c); }),
    Threaded(ns1__Command__GET_USCOREURLS, "get_urls_thread", Takes::Nothing, [](Ctx c, Arg) { get_urls_thread(c); }),
    Threaded(ns1__Command__GET_USCOREURL_USCORERESPONSE_USCORETIME_USCOREHISTORY,
             "get_url_response_time_history_thread", Takes::Text,
             [](Ctx c, Arg a) { get_url_response_time_history_thread(c, *a.text); }),
    Threaded(
        ns1__Command__GET_USCOREASSETS, "get_assets_thread", Takes::Nothing,
        [](Ctx c, Arg) { Actions::get_assets_thread(actions_environment(c), [&c] { return asset_rows(c.agent); }); }),
    Threaded(ns1__Command__GET_USCOREREPORTS_USCORESTATISTICS, "get_reports_statistics_thread", Takes::TextOrNone,
             [](Ctx c, Arg a) { get_reports_statistics_thread(c, a.text); }),
    Run(ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK, "getAutomationTaskData", Takes::Text,
        register_automation_task, Logged::Yes, "Execute Automation task - Arguments :  %s"),
    Threaded(ns1__Command__GET_USCORERUNNING_USCOREAUTOMATION_USCORETASKS, "get_running_automation_tasks_thread",
             Takes::Nothing, send_running_tasks),
    Threaded(
        ns1__Command__GET_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTIONS, "get_ad_hoc_executions_thread",
        Takes::Text, [](Ctx c, Arg a) { Actions::send_ad_hoc_executions_thread(shared_ad_hoc(c), *a.text); },
        Logged::No, "Get automation ad-hoc executions - Arguments:  %s"),
    Threaded(
        ns1__Command__GET_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION_USCORERESULT,
        "get_ad_hoc_execution_result_thread", Takes::Text,
        [](Ctx c, Arg a) { Actions::send_ad_hoc_execution_result_thread(shared_ad_hoc(c), *a.text); }, Logged::No,
        "Get automation ad-hoc execution result - Arguments:  %s"),
    Prepared(ns1__Command__STOP_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION, "stop_ad_hoc_execution_thread",
             Takes::Text, bind_ad_hoc_stop, Logged::Yes, "Stop automation ad-hoc script - Arguments :  %s"),
    Run(ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT, "execute_ad_hoc_script_thread",
        Takes::Text, register_ad_hoc_script, Logged::Yes, "Execute automation ad-hoc script - Arguments :  %s"),
    Threaded(ns1__Command__CHANGE_USCOREGROUP, "change_group_name_thread", Takes::Text,
             [](Ctx, Arg a) { change_group_name_thread(*a.text); }),
    Threaded(ns1__Command__GET_USCOREALL_USCORESERVICES, "send_all_services_thread", Takes::Nothing,
             [](Ctx c, Arg) { send_all_services_thread(c); }),
    Threaded(ns1__Command__GET_USCORESYSTEM_USCOREFIELDS, "send_adapted_system_fields_thread", Takes::Nothing,
             [](Ctx c, Arg) { send_adapted_system_fields_thread(c); }),
    Threaded(ns1__Command__RELOAD_USCORECUSTOM_USCORECOMMUNICATION_USCOREDATA, "reload_custom_communication_thread",
             Takes::Nothing, [](Ctx c, Arg) { reload_custom_communication_thread(c); }),
    Threaded(ns1__Command__INSTALL_USCOREMERROW_USCOREBACKUP_USCOREAGENT, "install_backup_agent_thread", Takes::Text,
             install_backup_agent),
};

const CommandThread* find_command_thread(ns1__Command command)
{
    for (const CommandThread& row : kCommandThreads) {
        if (row.command == command)
            return &row;
    }
    return nullptr;
}

// What the row's kind takes from the request; none when the command does not start.
std::optional<CommandArgument> take_argument(Takes takes, const ns1__Request& record)
{
    CommandArgument argument;
    switch (takes) {
    case Takes::Nothing:
        break;
    case Takes::Text:
        if (!record.Arguments)
            return std::nullopt;
        argument.text = *record.Arguments;
        break;
    case Takes::TextOrNone:
        if (record.Arguments)
            argument.text = *record.Arguments;
        break;
    case Takes::ProcessId: {
        const std::optional<long long> pid = record.Arguments ? parse_decimal(*record.Arguments) : std::nullopt;
        if (!pid || *pid < INT_MIN || *pid > INT_MAX) {
            syslog(LOG_ERR, "Unable to parse PID");
            return std::nullopt;
        }
        argument.processId = static_cast<int>(*pid);
        break;
    }
    }
    return argument;
}

// The one starter of the command threads: the thread owns its copy of the argument.
void start_command_thread(Ctx context, const DispatcherActions& actions, const CommandThread& row, ns1__Request* record)
{
    if (row.logged == Logged::Yes)
        log_command_request(record, nullptr);
    std::optional<CommandArgument> argument = take_argument(row.takes, *record);
    if (!argument)
        return;
    if (row.debugLine && argument->text)
        Log::Debug(row.debugLine, argument->text->c_str());
    const std::string label = command_label(*record);
    if (row.prepareRun) {
        const Actions::PreparedRun prepared = row.prepareRun(context, *argument);
        if (!prepared.body)
            return;
        // The body is handed over as a copy: what it registered lives on until the refusal. Once
        // the daemon stops, a run is dropped as those waiting for a slot are: the stop names it.
        const Admission admission = actions.startRun(row.name, label, prepared.body);
        if ((admission == Admission::QueueFull || admission == Admission::NoThread) && prepared.refuse)
            prepared.refuse(admission == Admission::NoThread ? Actions::RunRefusal::NoThread
                                                             : Actions::RunRefusal::TooManyRuns);
        return;
    }
    if (row.prepare) {
        if (std::function<void()> work = row.prepare(context, *argument))
            actions.startThread(row.name, label, std::move(work));
        return;
    }
    auto work = [&context, body = row.body, argument = *argument] { body(context, argument); };
    if (row.view && actions.startView) {
        Util::BackgroundThreads::Place place{0, ""};
        if (argument->text) {
            const Util::Mount mount =
                Actions::ViewedMount(*argument->text, row.command == ns1__Command__GET_USCOREFOLDER_USCORECONTENT);
            place = {Util::FileSystemOf(mount), mount.point};
        }
        actions.startView(row.name, label, std::move(place), std::move(work));
        return;
    }
    actions.startThread(row.name, label, std::move(work));
}

// CHANGE_UNIQUE_IDENTIFIER: a new identifier for every later service call.
void change_unique_identifier(Agent& agent, ns1__Request* record)
{
    log_command_request(record, nullptr);
    if (!agent.identity || !agent.identity->WriteNewDeviceId()) {
        syslog(LOG_ERR, "Could not write new id file");
        return;
    }
    agent.registration.identifier.set(agent.identity->ReadDeviceId());
    if (agent.registration.identifier.get().empty())
        syslog(LOG_ERR, "Could not change computer identifier");
}

// STOP_AUTOMATION_TASK: the argument lists the task id and the task execution id.
void stop_automation_task_command(const DispatcherActions& actions, ns1__Request* record)
{
    log_command_request(record, nullptr);
    if (!record->Arguments)
        return;
    Log::Debug("Stop Automation task: Arguments :  %s", record->Arguments->c_str());
    const std::vector<std::string> items = Util::ParseLengthPrefixedList(*record->Arguments);
    if (items.empty())
        return;
    Log::Debug("Task Id: %s", items[0].c_str());
    if (items.size() > 1)
        Log::Debug("Task Execution Id: %s", items[1].c_str());
    std::string error;
    const std::optional<Actions::TaskSerial> ids = Actions::ParseTaskSerial(items, error);
    if (!ids) {
        syslog(LOG_ERR, "Stop Automation Task error- Arguments Out of Range error: %s", error.c_str());
        return;
    }
    actions.stopAutomationTask(*ids);
}

// The acknowledgement of a changed password or token, on a command thread of its own.
void acknowledge(Ctx context, const DispatcherActions& actions, std::optional<int> requestId)
{
    if (requestId)
        actions.startThread("acknowledge_command_thread",
                            "AcknowledgeCommandRequest of request " + std::to_string(*requestId),
                            [&context, id = *requestId] { acknowledge_command_thread(context, id); });
}

// CHANGE_DEVICE_NAME: the argument, or else the host name, becomes the computer name.
void change_device_name(const Agent& agent, ns1__Request* record)
{
    if (record->Arguments) {
        configuration().SetComputerName(*record->Arguments);
        return;
    }
    if (!agent.dataSource || !agent.dataSource->GetSystemCollector())
        return;
    if (const std::optional<std::string> host = agent.dataSource->GetSystemCollector()->GetHostname())
        configuration().SetComputerName(*host);
}

// DISABLE_MONITORING_SERVICE is accepted only with "<identifier>-<identifier>".
void disable_monitoring_command(Ctx context, ns1__Request* record)
{
    const std::string identifier = context.identifier();
    if (!record->Arguments || identifier.empty() || *record->Arguments != identifier + "-" + identifier)
        return;
    log_command_request(record, nullptr);
    disable_monitoring(context.agent);
}

}  // namespace

DispatcherActions real_dispatcher_actions(const DaemonContext& context)
{
    Agent& agent = context.agent;
    DispatcherActions actions;
    actions.powerAction = [&agent](const char* keyword) { return execute_power_action(keyword, agent.stop); };
    actions.startThread = start_detached;
    actions.startView = start_view;
    actions.startRun = start_run;
    actions.reloadGroupPolicy = [&context] { request_group_policy_load([&context] { return context.identifier(); }); };
    actions.stopAutomationTask = [&agent](const Actions::TaskSerial& serial) {
        if (agent.automationTasks)
            agent.automationTasks->stop_automation_task(serial);
    };
    return actions;
}

Dispatcher::Dispatcher(const DaemonContext& context, DispatcherActions actions)
    : context_(context), actions_(std::move(actions))
{
}

std::string command_label(const ns1__Request& record)
{
    const int command = static_cast<int>(record.Command);
    std::optional<std::string> label;
    if (record.Arguments) {
        switch (record.Command) {
        case ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT:
            label = Actions::AdHocRunLabel(*record.Arguments);
            break;
        case ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK: {
            std::string error;
            const std::optional<Actions::TaskSerial> ids =
                Actions::ParseTaskSerial(Util::ParseLengthPrefixedList(*record.Arguments), error);
            if (ids)
                label = Actions::TaskRunLabel(*ids);
            break;
        }
        case ns1__Command__GET_USCOREFOLDER_USCORECONTENT:
        case ns1__Command__GET_USCOREFILE_USCORECONTENT:
        case ns1__Command__GET_USCOREFILE_USCORETAIL:
            label = command_wire_name(command) + " " + Util::SanitizeUtf8(*record.Arguments);
            break;
        default:
            break;
        }
    }
    return Util::TruncateUtf8(label.value_or(command_wire_name(command)), kMaxLabelBytes);
}

void log_command_request(const ns1__Request* record, const char* note)
{
    if (!record)
        return;
    const ns1__Command command = record->Command;
    std::string text = "request " + command_display_name(static_cast<int>(command));
    // Passwords and tokens are never logged.
    if (Log::Debugging() && command != ns1__Command__UNKNOWN && command != ns1__Command__CHANGE_USCOREPASSWORD &&
        command != ns1__Command__CHANGE_USCORETOKEN && present(record->Arguments))
        text += " '" + *record->Arguments + "' ";
    if (present(record->MobileDeviceIdentifier))
        text += " from device Id: '" + *record->MobileDeviceIdentifier + "'";
    if (note && *note)
        text += std::string(" - ") + note;
    syslog(LOG_WARNING, "Received %s", text.c_str());
}

bool Dispatcher::ProcessCommand(ns1__Request* record)
{
    if (!record)
        return false;
    if (Log::Debugging())
        log_command_request(record, "debug");

    if (const PowerCommand* power = find_power_command(record->Command))
        return run_power_command(actions_, record, *power);

    if (const CommandThread* thread = find_command_thread(record->Command)) {
        start_command_thread(context_, actions_, *thread, record);
        return true;
    }

    Agent& agent = context_.agent;
    NotificationManager* notifications = agent.notifications.get();
    // Commands whose handlers are not part of this daemon are ignored like unknown ones.
    switch (record->Command) {
    case ns1__Command__GET_USCORECOMPUTER_USCOREDETAILS: {
        const std::shared_ptr<Core::ComputerDetails> details = build_computer_details(context_);
        actions_.startThread("send_computer_details_thread", command_label(*record),
                             [&context = context_, details] { send_computer_details_thread(context, details); });
        break;
    }
    case ns1__Command__STOP_USCOREMONITORING_USCORESERVICE:
        log_command_request(record, nullptr);
        agent.stop.Request();
        break;
    case ns1__Command__DISABLE_USCOREMONITORING_USCORESERVICE:
        disable_monitoring_command(context_, record);
        break;
    case ns1__Command__RUN_USCORECOMMAND:
        log_command_request(record, nullptr);
        terminal_command(context_, record);
        break;
    case ns1__Command__GET_USCORECOMMANDPROMPTSTATE:
    case ns1__Command__STOP_USCORECOMMANDPROMPT:
        terminal_command(context_, record);
        break;
    case ns1__Command__SEND_USCOREWAKEONLAN:
        log_command_request(record, nullptr);
        wake_on_lan_command(agent, record);
        break;
    case ns1__Command__CHANGE_USCOREPASSWORD:
        log_command_request(record, nullptr);
        acknowledge(context_, actions_, change_password(record->Arguments));
        break;
    case ns1__Command__RESUME_USCORENOTIFICATION:
        if (notifications && record->Arguments)
            notifications->ResumeNotification(*record->Arguments);
        break;
    case ns1__Command__RESUME_USCOREALL_USCORENOTIFICATIONS:
        if (notifications)
            notifications->ResumeAllNotifications();
        break;
    case ns1__Command__GET_USCORECOMPUTER_USCOREINFORMATION:
        registrationRequested_ = true;
        break;
    case ns1__Command__CHANGE_USCOREUNIQUE_USCOREIDENTIFIER:
        change_unique_identifier(agent, record);
        break;
    case ns1__Command__ERASE_USCORESERVICE_USCORESETTINGS:
        log_command_request(record, nullptr);
        erase_settings(agent);
        break;
    case ns1__Command__ENTER_USCOREMAINTENANCE_USCOREMODE:
        log_command_request(record, nullptr);
        set_maintenance_mode(true);
        break;
    case ns1__Command__EXIT_USCOREMAINTENANCE_USCOREMODE:
        log_command_request(record, nullptr);
        set_maintenance_mode(false);
        break;
    case ns1__Command__RELOAD_USCOREGROUP_USCOREPOLICY:
        log_command_request(record, nullptr);
        reloadRequested_ = true;
        break;
    case ns1__Command__BLOCK_USCORENOTIFICATIONS:
        block_notifications(notifications, record->Arguments);
        break;
    case ns1__Command__ALLOW_USCORENOTIFICATIONS:
        if (notifications)
            notifications->AllowNotifications();
        break;
    case ns1__Command__STOP_USCOREAUTOMATION_USCORETASK:
        if (actions_.stopAutomationTask)
            stop_automation_task_command(actions_, record);
        break;
    case ns1__Command__CHANGE_USCORETOKEN:
        log_command_request(record, nullptr);
        acknowledge(context_, actions_, change_token(record->Arguments));
        break;
    case ns1__Command__CHANGE_USCOREDEVICE_USCORENAME:
        change_device_name(agent, record);
        break;
    default:
        break;
    }
    return true;
}

void Dispatcher::ProcessCommands(const std::vector<ns1__Request*>& commands)
{
    if (commands.empty())
        Log::Debug("No commands received.");
    else
        Log::Debug("Received %d command(s).", static_cast<int>(commands.size()));
    const Util::StopToken& stop = context_.agent.stop;
    // What the stop leaves unstarted, named at the end of the list.
    std::vector<std::string> left;
    for (ns1__Request* record : commands) {
        if (!record)
            continue;
        if (!stop.Running()) {
            if (stop.Requested() && named_when_left(record->Command))
                left.push_back(command_label(*record));
            continue;
        }
        try {
            if (!ProcessCommand(record))
                break;
        } catch (const std::exception& error) {
            syslog(LOG_ERR, "Exception during processing %s - %s",
                   command_display_name(static_cast<int>(record->Command)).c_str(), error.what());
        }
    }
    Util::StopLine::NameAll(std::to_string(left.size()) + " commands received as the daemon stopped were not run",
                            left);
    // However many reloads the list asked for, one load is asked for after it.
    if (reloadRequested_.exchange(false))
        actions_.reloadGroupPolicy();
}

bool Dispatcher::TakeRegistrationRequest()
{
    return registrationRequested_.exchange(false);
}
