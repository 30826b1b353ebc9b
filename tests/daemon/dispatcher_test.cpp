// The dispatcher: which handler a command reaches, inline or on a thread, and the lines it logs.
// Power actions and thread starts are recorded, never run.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "actions/automation_ad_hoc.h"
#include "config/device_identity.h"
#include "daemon/dispatcher.h"
#include "daemon/kill_process.h"
#include "daemon_fixtures.h"
#include "platform/background_threads.h"
#include "service/connection.h"
#include "soapStub.h"
#include "support/stop_line_capture.h"

namespace {

using DaemonTest::DaemonFixture;
using State = Core::ScriptExecutionState;
using Admission = Util::BackgroundThreads::Admission;

struct Line {
    int priority;
    std::string text;  // a trailing '*' matches any rest
    bool operator==(const Support::LogLine& logged) const
    {
        if (priority != logged.priority)
            return false;
        if (!text.empty() && text.back() == '*')
            return logged.text.compare(0, text.size() - 1, text, 0, text.size() - 1) == 0;
        return logged.text == text;
    }
};

std::ostream& operator<<(std::ostream& out, const Line& line)
{
    return out << line.priority << " " << line.text;
}

// A command record as a reply carries it; absent texts stay null.
class Record {
public:
    Record(int command, std::optional<std::string> arguments = std::nullopt,
           std::optional<std::string> device = std::nullopt)
        : arguments_(std::move(arguments)), device_(std::move(device))
    {
        record_.Command = static_cast<ns1__Command>(command);
        if (arguments_)
            record_.Arguments = &*arguments_;
        if (device_)
            record_.MobileDeviceIdentifier = &*device_;
    }
    Record(const Record&) = delete;
    ns1__Request* get() { return &record_; }

private:
    std::optional<std::string> arguments_;
    std::optional<std::string> device_;
    ns1__Request record_;
};

class DispatcherTest : public DaemonFixture {
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        recording_.powerAction = [this](const char* keyword) {
            actions_.push_back(std::string("power:") + keyword);
            return 0;
        };
        recording_.startThread = [this](const char* handler, const std::string& label, std::function<void()>) {
            actions_.push_back(std::string("thread:") + handler);
            labels_.push_back(label);
        };
        recording_.startRun = [this](const char* handler, const std::string& label, std::function<void()>) {
            actions_.push_back(std::string("run:") + handler);
            labels_.push_back(label);
            return Admission::Taken;
        };
        recording_.reloadGroupPolicy = [this] { actions_.push_back("group-policy"); };
        recording_.stopAutomationTask = [this](const Actions::TaskSerial& serial) {
            actions_.push_back("stop-task:" + std::to_string(serial.taskId) + "/" +
                               std::to_string(serial.taskExecutionId));
        };
    }

    void SetDebug(bool on)
    {
        WriteConfiguration(std::string("<debug>") + (on ? "true" : "false") +
                           R"(</debug><ComputerInformation Name="host-1" Group="Lab"/>)");
    }

    // The test daemon's dispatcher, made with the recording actions as they are at its first use.
    Dispatcher& Commands()
    {
        if (!dispatcher_)
            dispatcher_ = std::make_unique<Dispatcher>(context_, recording_);
        return *dispatcher_;
    }
    // One command, or a list; "register" is recorded when they asked for the full registration.
    bool Process(ns1__Request* record)
    {
        const bool goesOn = Commands().ProcessCommand(record);
        RecordRegistrationRequest();
        return goesOn;
    }
    void ProcessList(const std::vector<ns1__Request*>& records)
    {
        Commands().ProcessCommands(records);
        RecordRegistrationRequest();
    }
    void RecordRegistrationRequest()
    {
        if (Commands().TakeRegistrationRequest())
            actions_.push_back("register");
    }

    DispatcherActions recording_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::vector<std::string> actions_;
    std::vector<std::string> labels_;  // of what the starters were given, in order
};

void Allow(std::optional<bool> GeneralSettings::*permission, bool allowed)
{
    AgentSettings settings;
    settings.GeneralSettings.*permission = allowed;
    Core::EffectiveSettings::Instance().ResetToConfiguration(settings);
}

TEST_F(DispatcherTest, CommandsReachTheirHandlersWithTheirLogLines)
{
    constexpr int W = LOG_WARNING, E = LOG_ERR, D = LOG_DEBUG;
    struct Case {
        const char* what;
        int command;
        std::optional<std::string> arguments;
        std::optional<std::string> device;
        std::optional<bool> GeneralSettings::*permission;
        bool allowed;
        bool debug;
        bool goesOn;
        std::vector<std::string> actions;
        std::vector<Line> lines;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"allowed shutdown", 6, none, none, &GeneralSettings::AllowShutDown, true, false, false,
         {"power:SHUTDOWN"}, {{W, "Received request Shutdown"}}},
        {"shutdown without permission", 6, none, "phone-1", nullptr, false, false, true,
         {}, {{W, "Received request Shutdown from device Id: 'phone-1' - denied"}}},
        {"shutdown refused", 6, none, none, &GeneralSettings::AllowShutDown, false, false, true,
         {}, {{W, "Received request Shutdown - denied"}}},
        {"restart", 7, none, none, &GeneralSettings::AllowRestart, true, false, false,
         {"power:RESTART"}, {{W, "Received request Restart"}}},
        {"suspend", 13, none, none, &GeneralSettings::AllowSuspend, true, false, false,
         {"power:SUSPEND"}, {{W, "Received request Suspend"}}},
        {"hibernate", 14, none, none, &GeneralSettings::AllowHibernate, true, false, false,
         {"power:HIBERNATE"}, {{W, "Received request Hibernate"}}},
        {"power off", 15, none, none, &GeneralSettings::AllowPowerOff, true, false, false,
         {"power:SHUTDOWN"}, {{W, "Received request Power off"}}},
        {"power off needs its own permission", 15, none, none, &GeneralSettings::AllowShutDown, true, false, true,
         {}, {{W, "Received request Power off - denied"}}},
        {"kill a process", 12, "4321", none, nullptr, false, false, true,
         {"thread:kill_process_thread"}, {{W, "Received request Kill process"}}},
        {"kill with a text that is no number", 12, "12abc", none, nullptr, false, false, true,
         {}, {{W, "Received request Kill process"}, {E, "Unable to parse PID"}}},
        {"start a service", 3, "nginx", none, nullptr, false, false, true,
         {"thread:start_service_command_thread"}, {{W, "Received request Start service"}}},
        {"stop a service", 4, "nginx", none, nullptr, false, false, true,
         {"thread:stop_service_command_thread"}, {{W, "Received request Stop service"}}},
        {"restart a service", 26, "nginx", none, nullptr, false, false, true,
         {"thread:restart_service_command_thread"}, {{W, "Received request Restart service"}}},
        {"start a service without its name", 3, none, none, nullptr, false, false, true,
         {}, {{W, "Received request Start service"}}},
        {"kill without an argument", 12, none, none, nullptr, false, false, true,
         {}, {{W, "Received request Kill process"}, {E, "Unable to parse PID"}}},
        {"computer information", 69, none, none, nullptr, false, false, true, {"register"}, {}},
        {"check for updates", 42, none, none, nullptr, false, false, true,
         {"thread:check_for_updates_command_thread"}, {}},
        {"reload the group policy (asked for after the list)", 173, none, none, nullptr, false, false, true,
         {}, {{W, "Received request Reload group policy"}}},
        {"stop an automation task", 295, "1.51.7", none, nullptr, false, false, true,
         {"stop-task:5/7"}, {{W, "Received request Stop Automation Task"}}},
        {"task ids beyond 32 bits", 295, "10.50000000001.1", none, nullptr, false, false, true,
         {"stop-task:5000000000/1"}, {{W, "Received request Stop Automation Task"}}},
        {"task without its execution id", 295, "1.5", none, nullptr, false, false, true,
         {}, {{W, "Received request Stop Automation Task"},
              {E, "Stop Automation Task error- Arguments Out of Range error: *"}}},
        {"task list empty", 295, "", none, nullptr, false, false, true,
         {}, {{W, "Received request Stop Automation Task"}}},
        {"task debug lines", 295, "1.51.7", none, nullptr, false, true, true,
         {"stop-task:5/7"}, {{W, "Received request Stop Automation Task '1.51.7'  - debug"},
                             {W, "Received request Stop Automation Task '1.51.7' "},
                             {D, "Stop Automation task: Arguments :  1.51.7"},
                             {D, "Task Id: 5"},
                             {D, "Task Execution Id: 7"}}},
        {"computer details", 1, none, none, nullptr, false, false, true, {"thread:send_computer_details_thread"}, {}},
        {"services", 2, none, none, nullptr, false, false, true, {"thread:send_services_thread"}, {}},
        {"hard drives", 9, none, none, nullptr, false, false, true, {"thread:send_hard_drives_thread"}, {}},
        {"processes", 11, none, none, nullptr, false, false, true, {"thread:send_processes_thread"}, {}},
        {"network statuses", 20, none, none, nullptr, false, false, true, {"thread:send_network_statuses_thread"}, {}},
        {"cpu history", 37, none, none, nullptr, false, false, true, {"thread:send_cpu_history_thread"}, {}},
        {"memory history", 38, none, none, nullptr, false, false, true, {"thread:send_memory_history_thread"}, {}},
        {"network history", 39, "eth0", none, nullptr, false, false, true, {"thread:send_network_history_thread"}, {}},
        {"network history needs an id", 39, none, none, nullptr, false, false, true, {}, {}},
        {"ping history", 45, none, none, nullptr, false, false, true, {"thread:send_ping_history_thread"}, {}},
        {"applications", 111, none, none, nullptr, false, false, true, {"thread:send_installed_applications_thread"}, {}},
        {"all services", 328, none, none, nullptr, false, false, true, {"thread:send_all_services_thread"}, {}},
        {"system fields", 333, none, none, nullptr, false, false, true, {"thread:send_adapted_system_fields_thread"}, {}},
        {"custom communication", 336, none, none, nullptr, false, false, true, {"thread:reload_custom_communication_thread"}, {}},
        {"logged-in users", 10, none, none, nullptr, false, false, true, {"thread:get_logged_in_users_thread"}, {}},
        {"log off a user", 19, "4321", none, nullptr, false, false, true,
         {"thread:logoff_user_thread"}, {{W, "Received request Logoff user"}}},
        {"log off needs an id", 19, none, none, nullptr, false, false, true, {}, {{W, "Received request Logoff user"}}},
        {"message to a user", 70, "4321,Hi", none, nullptr, false, false, true,
         {"thread:send_message_to_logged_in_user_thread"}, {}},
        {"message to all users", 71, "Hi", none, nullptr, false, false, true,
         {"thread:send_message_to_all_logged_in_users_thread"}, {}},
        {"message needs a text", 71, none, none, nullptr, false, false, true, {}, {}},
        {"log off all users", 73, none, none, nullptr, false, false, true,
         {"thread:logoff_all_logged_in_users_thread"}, {{W, "Received request Logoff all users"}}},
        {"all statistics", 162, none, none, nullptr, false, false, true, {"thread:get_all_statistics_thread"}, {}},
        {"port status", 46, none, none, nullptr, false, false, true, {"thread:get_ports_status_thread"}, {}},
        {"certificates", 189, none, none, nullptr, false, false, true, {"thread:get_certificates_thread"}, {}},
        {"web sites", 199, none, none, nullptr, false, false, true, {"thread:get_urls_thread"}, {}},
        {"ping responses", 184, none, none, nullptr, false, false, true, {"thread:get_ping_responses_thread"}, {}},
        {"web-site history", 217, "a_b_GET", none, nullptr, false, false, true,
         {"thread:get_url_response_time_history_thread"}, {}},
        {"ping-response history", 185, "gw_200_5", none, nullptr, false, false, true,
         {"thread:get_ping_response_history_thread"}, {}},
        {"ping-response history needs a key", 185, none, none, nullptr, false, false, true, {}, {}},
        {"group", 316, "Servers", none, nullptr, false, false, true, {"thread:change_group_name_thread"}, {}},
        {"group without a name", 316, none, none, nullptr, false, false, true, {}, {}},
        {"disable with another argument", 22, "11111111-2222-3333-4444-555555555555", none, nullptr, false, false, true, {}, {}},
        {"disable without an argument", 22, none, none, nullptr, false, false, true, {}, {}},
        {"password without an argument", 36, none, none, nullptr, false, false, true,
         {}, {{W, "Received request Change password"}}},
        {"password of a token account cannot be written", 36, "12[>x1x2x3x4x5<]new", none, nullptr, false, false, true,
         {}, {{W, "Received request Change password"}, {E, "Exception during WritePassword: *"},
              {E, "Error changing password: the configuration file was not written"}}},
        {"token without a separator is stored unacknowledged", 315, "tok", none, nullptr, false, false, true,
         {}, {{W, "Received request Change token"}}},
        {"empty token", 315, "3[>x1x2x3x4x5<]", none, nullptr, false, false, true,
         {}, {{W, "Received request Change token"}, {E, "Error changing token: empty token"}}},
        {"token with a line break", 315, "3[>x1x2x3x4x5<]a\r\nX-Evil: 1", none, nullptr, false, false, true,
         {}, {{W, "Received request Change token"}, {E, "Error changing token: the token holds control characters"}}},
        {"enter maintenance", 141, none, none, nullptr, false, false, true, {}, {{W, "Received request Enter maintenance mode"}, {E, "Exception during WriteMaintenanceMode: *"}}},
        {"exit maintenance", 142, none, none, nullptr, false, false, true, {}, {{W, "Received request Exit maintenance mode"}, {E, "Exception during WriteMaintenanceMode: *"}}},
        {"execute a task without the tasks object", 294, "1.51.7", none, nullptr, false, true, true,
         {}, {{W, "Received request Execute Automation Task '1.51.7'  - debug"},
                                            {W, "Received request Execute Automation Task '1.51.7' "},
                                            {D, "Execute Automation task - Arguments :  1.51.7"}}},
        {"execute a task without arguments", 294, none, none, nullptr, false, false, true,
         {}, {{W, "Received request Execute Automation Task"}}},
        {"running tasks", 296, none, none, nullptr, false, false, true,
         {"thread:get_running_automation_tasks_thread"}, {}},
        {"ad-hoc executions", 297, "12", none, nullptr, false, false, true,
         {"thread:get_ad_hoc_executions_thread"}, {}},
        {"ad-hoc executions without an account", 297, none, none, nullptr, false, false, true, {}, {}},
        {"ad-hoc result", 298, "2.123.e1", none, nullptr, false, true, true,
         {"thread:get_ad_hoc_execution_result_thread"},
         {{W, "Received request Get Automation ad-hoc execution result '2.123.e1'  - debug"},
          {D, "Get automation ad-hoc execution result - Arguments:  2.123.e1"}}},
        {"stop an ad-hoc script without the ad-hoc object", 299, "1.u1.9", none, nullptr, false, false, true,
         {}, {{W, "Received request Stop Automation ad-hoc execution"}}},
        {"execute an ad-hoc script without the ad-hoc object", 300, "1.11.u2.e1.01.x", none, nullptr, false, true, true,
         {},
         {{W, "Received request Execute Automation ad-hoc script '1.11.u2.e1.01.x'  - debug"},
          {W, "Received request Execute Automation ad-hoc script '1.11.u2.e1.01.x' "},
          {D, "Execute automation ad-hoc script - Arguments :  1.11.u2.e1.01.x"}}},
        {"execute an ad-hoc script without arguments", 300, none, none, nullptr, false, false, true,
         {}, {{W, "Received request Execute Automation ad-hoc script"}}},
        {"run command without a device", 23, "ls", none, nullptr, false, false, true,
         {}, {{W, "Received request Run command"}, {E, "Got execute command with no id or args"}}},
        {"run command without a command line", 23, none, "phone", nullptr, false, false, true,
         {}, {{W, "Received request Run command from device Id: 'phone'"}, {E, "Got execute command with no id or args"}}},
        {"terminal state without a device", 24, none, none, nullptr, false, false, true,
         {}, {{E, "Got get command state with no id"}}},
        {"terminal close without a device", 25, none, none, nullptr, false, false, true,
         {}, {{E, "Got close command with no id"}}},
        {"wake-on-lan without a broadcast address", 27, "aabbccddeeff", none, nullptr, false, false, true,
         {}, {{W, "Received request Send wake on lan"}}},
        {"assets", 227, none, none, nullptr, false, false, true, {"thread:get_assets_thread"}, {}},
        {"folder content", 78, "/etc", none, nullptr, false, false, true, {"thread:get_folder_content_thread"}, {}},
        {"file content", 79, "/etc/hosts", none, nullptr, false, false, true, {"thread:get_file_content_thread"}, {}},
        {"file tail without a path", 188, none, none, nullptr, false, false, true, {"thread:get_file_tail_thread"}, {}},
        {"report statistics, not logged", 293, "1.11.3", none, nullptr, false, false, true,
         {"thread:get_reports_statistics_thread"}, {}},
        {"report statistics without arguments", 293, none, none, nullptr, false, false, true,
         {"thread:get_reports_statistics_thread"}, {}},
        {"pause service is not handled", 5, "x", none, nullptr, false, false, true, {}, {}},
        {"a value past the table", 363, none, none, nullptr, false, false, true, {}, {}},
        {"debug shows the argument", 5, "x", none, nullptr, false, true, true,
         {}, {{W, "Received request Pause service 'x'  - debug"}}},
        {"debug never shows a password", 36, "secret", "d", nullptr, false, true, true,
         {}, {{W, "Received request Change password from device Id: 'd' - debug"},
              {W, "Received request Change password from device Id: 'd'"},
              {E, "Could not find index in password command arguments"}}},
        {"debug never shows a token", 315, "7[>x1x2x3x4x5<]token", none, nullptr, false, true, true,
         {"thread:acknowledge_command_thread"}, {{W, "Received request Change token - debug"},
                                                 {W, "Received request Change token"},
                                                 {D, "Configuration file successfully updated."},
                                                 {D, "Updated configuration file with the new token."}}},
        {"debug with an empty device", 0, "a", "", nullptr, false, true, true,
         {}, {{W, "Received request Idle - debug"}}},
        {"debug line and the command's own", 6, "now", "d", &GeneralSettings::AllowShutDown, true, true, false,
         {"power:SHUTDOWN"}, {{W, "Received request Shutdown 'now'  from device Id: 'd' - debug"},
                              {W, "Received request Shutdown 'now'  from device Id: 'd'"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetDebug(c.debug);
        Core::EffectiveSettings::Instance().ResetToConfiguration(AgentSettings{});
        if (c.permission)
            Allow(c.permission, c.allowed);
        actions_.clear();
        Support::ClearLog();
        Record record(c.command, c.arguments, c.device);

        EXPECT_EQ(c.goesOn, Process(record.get()));
        EXPECT_EQ(c.actions, actions_);
        const std::vector<Support::LogLine> logged = Support::LoggedLines();
        ASSERT_EQ(c.lines.size(), logged.size());
        for (std::size_t i = 0; i < logged.size(); ++i)
            EXPECT_EQ(c.lines[i], logged[i]) << logged[i].text;
    }
}

// A command thread owns its argument: the reply's records are gone before the thread runs.
TEST_F(DispatcherTest, CommandThreadsOwnTheirArgumentOnceTheRecordIsGone)
{
    SetDebug(false);
    std::vector<std::function<void()>> bodies;
    recording_.startThread = [&bodies](const char*, const std::string&, std::function<void()> body) {
        bodies.push_back(std::move(body));
    };
    {
        Record kill(12, std::string("1"));
        Record logoff(19, std::string("0"));
        ProcessList({kill.get(), logoff.get()});
    }
    ASSERT_EQ(2u, bodies.size());
    Support::ClearLog();
    for (const std::function<void()>& body : bodies)
        body();
    EXPECT_TRUE(Logged(LOG_ERR, "Refusing to terminate process 1"));
    EXPECT_TRUE(Logged(LOG_ERR, "Refusing to terminate process 0"));
}

TEST_F(DispatcherTest, StopMonitoringServiceStopsTheDaemon)
{
    SetDebug(false);
    Record stop(21);
    EXPECT_TRUE(Process(stop.get()));
    EXPECT_FALSE(agent_.stop.Running());
    EXPECT_TRUE(Logged(LOG_WARNING, "Received request Stop monitoring service"));
}

TEST_F(DispatcherTest, StopAutomationTaskIsIgnoredWhileNothingCanStopTasks)
{
    SetDebug(false);
    recording_.stopAutomationTask = nullptr;
    Record stop(295, "1.51.7");
    EXPECT_TRUE(Process(stop.get()));
    EXPECT_TRUE(Support::LoggedLines().empty());
}

TEST_F(DispatcherTest, AllowedPowerCommandDropsTheRestOfTheList)
{
    Allow(&GeneralSettings::AllowShutDown, true);
    Record shutdown(6);
    Record information(69);
    ProcessList({shutdown.get(), information.get()});
    EXPECT_EQ((std::vector<std::string>{"power:SHUTDOWN"}), actions_);
    EXPECT_TRUE(Logged(LOG_DEBUG, "Received 2 command(s)."));

    actions_.clear();
    Allow(&GeneralSettings::AllowShutDown, false);
    ProcessList({shutdown.get(), information.get()});
    EXPECT_EQ((std::vector<std::string>{"register"}), actions_);
}

TEST_F(DispatcherTest, ListSkipsNullRecordsAndEverythingOnceStopping)
{
    Record information(69);
    Record stop(21);
    ProcessList({nullptr, information.get(), stop.get(), information.get()});
    EXPECT_EQ((std::vector<std::string>{"register"}), actions_);

    Support::ClearLog();
    ProcessList({});
    EXPECT_TRUE(Logged(LOG_DEBUG, "No commands received."));
}

// Each command goes to its starter with what names it to the service; what a stop in the list
// leaves unstarted is named in the stop's line by the same labels, in one item after the list.
TEST_F(DispatcherTest, AStopNamesTheCommandsOfItsListThatItLeavesUnstarted)
{
    SetDebug(false);
    Support::FlushStopLine();
    Record users(10);
    Record file(79, std::string("/etc/passwd"));
    Record tail(188, std::string("/var/log/syslog"));
    Record adHoc(300, std::string("1.53.u-13.e-118.6380000000000000001.x"));
    Record task(294, std::string("1.71.1"));
    Record stop(21);
    ProcessList({users.get(), file.get(), stop.get(), users.get(), file.get(), tail.get(), adHoc.get(), task.get(),
                 users.get(), stop.get()});
    EXPECT_EQ(labels_, (std::vector<std::string>{"GET_LOGGEDINUSERS", "GET_FILE_CONTENT /etc/passwd"}));
    EXPECT_EQ(
        Support::FlushStopLine(),
        std::vector<std::string>{"6 commands received as the daemon stopped were not run: GET_LOGGEDINUSERS (2 "
                                 "times), GET_FILE_CONTENT /etc/passwd, GET_FILE_TAIL /var/log/syslog, automation "
                                 "ad-hoc execution (uuid=u-1, executionId=e-1), automation task (TaskId: 7, "
                                 "TaskExecutionId: 1)"});
}

// A reply that keeps asking for the registration must not nest registrations inside their own
// replies: the requests of one list become one registration that the main loop runs after it.
TEST_F(DispatcherTest, RegistrationRequestsOfAListGiveOneRegistrationAfterIt)
{
    Dispatcher& dispatcher = Commands();
    Record information(69);
    dispatcher.ProcessCommands({information.get(), information.get(), information.get()});
    EXPECT_TRUE(actions_.empty()) << "nothing runs inside the list";
    EXPECT_TRUE(dispatcher.TakeRegistrationRequest());
    EXPECT_FALSE(dispatcher.TakeRegistrationRequest());

    // Reloads of one list ask the loader once, after the list.
    Record reload(173);
    dispatcher.ProcessCommands({reload.get(), information.get(), reload.get(), reload.get()});
    EXPECT_EQ((std::vector<std::string>{"group-policy"}), actions_);
    EXPECT_TRUE(dispatcher.TakeRegistrationRequest());
}

TEST_F(DispatcherTest, AnExceptionIsLoggedWithTheDisplayNameAndTheListGoesOn)
{
    recording_.stopAutomationTask = [](const Actions::TaskSerial&) { throw std::runtime_error("no such task"); };
    Record task(295, "1.31.7");
    Record information(69);
    ProcessList({task.get(), information.get()});
    EXPECT_TRUE(Logged(LOG_ERR, "Exception during processing Stop Automation Task - no such task"));
    EXPECT_EQ((std::vector<std::string>{"register"}), actions_);
}

TEST_F(DispatcherTest, ChangeUniqueIdentifierGivesEveryLaterCallTheNewOne)
{
    SetDebug(false);
    Record change(72);
    Process(change.get());
    EXPECT_TRUE(Logged(LOG_ERR, "Could not write new id file"));
    EXPECT_EQ("11111111-2222-3333-4444-555555555555", context_.identifier());

    agent_.identity = std::make_unique<Core::DeviceIdentity>(agent_.utilFactory, folder_ / "state");
    Support::ClearLog();
    Process(change.get());
    const std::string identifier = context_.identifier();
    EXPECT_NE("11111111-2222-3333-4444-555555555555", identifier);
    EXPECT_EQ(36u, identifier.size());
    EXPECT_EQ(identifier, agent_.identity->ReadDeviceId());
    EXPECT_TRUE(Logged(LOG_WARNING, "Received request Change computer unique identifier"));
}

TEST_F(DispatcherTest, ChangeDeviceNameStoresTheArgumentOrTheHostName)
{
    Record named(362, "renamed-box");
    Process(named.get());
    EXPECT_EQ("renamed-box", configuration().GetComputerName());

    Record unnamed(362);
    Process(unnamed.get());
    EXPECT_EQ("renamed-box", configuration().GetComputerName()) << "no data source, no host name";
    UseFakeDataSource().system.hostName = "board-9";
    Process(unnamed.get());
    EXPECT_EQ("board-9", configuration().GetComputerName());

    Core::Configuration file(agent_.utilFactory, ConfigPath());
    ASSERT_TRUE(file.Read());
    EXPECT_EQ("board-9", file.GetComputerName());
}

TEST(TerminateProcess, RefusesIdsThatReachGroupsOrTheDaemon)
{
    const Util::StopToken stop;
    for (int pid : {-1, 0, 1, static_cast<int>(getpid())})
        EXPECT_FALSE(may_terminate_process(pid)) << pid;
    EXPECT_TRUE(may_terminate_process(2));
    EXPECT_FALSE(terminate_process(getpid(), stop));

    std::promise<pid_t> threadId;
    std::promise<void> release;
    std::thread worker([&] {
        threadId.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        release.get_future().wait();
    });
    const pid_t tid = threadId.get_future().get();
    EXPECT_FALSE(may_terminate_process(tid)) << "a thread of this process";
    EXPECT_FALSE(terminate_process(tid, stop));
    release.set_value();
    worker.join();
}

TEST(TerminateProcess, KillsAProcessThatIgnoresSigterm)
{
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
        signal(SIGTERM, SIG_IGN);
        close(ready[0]);
        const ssize_t written = write(ready[1], "r", 1);
        (void)written;
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);

    EXPECT_TRUE(terminate_process(child, Util::StopToken()));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

}  // namespace

namespace {

// The notification commands reach the manager; without one they do nothing.
TEST_F(DispatcherTest, NotificationCommandsSteerTheManager)
{
    Record resume(44, std::string("LOW_MEMORY_-1_20_5")), resumeAll(55), block(182, std::string("30")),
        blockForever(182, std::string("30x")), allow(183), resumeNothing(44);
    EXPECT_TRUE(Process(resume.get()));
    EXPECT_TRUE(Process(block.get()));

    NotificationEnvironment env = default_notification_environment();
    env.startThread = [](std::function<void()>) { return false; };
    agent_.notifications = std::make_unique<NotificationManager>(env);
    NotificationManager& manager = *agent_.notifications;
    manager.AddActiveNotifications({"LOW_MEMORY_-1_20_5", "PING_ERROR_1"});
    Process(resumeNothing.get());
    EXPECT_TRUE(manager.IsActive("LOW_MEMORY_-1_20_5"));
    Process(resume.get());
    EXPECT_FALSE(manager.IsActive("LOW_MEMORY_-1_20_5"));
    EXPECT_TRUE(manager.IsActive("PING_ERROR_1"));
    Process(resumeAll.get());
    EXPECT_FALSE(manager.IsActive("PING_ERROR_1"));

    Process(block.get());
    EXPECT_FALSE(manager.IsSendingAllowed());
    Process(allow.get());
    EXPECT_TRUE(manager.IsSendingAllowed());
    Process(blockForever.get());
    EXPECT_FALSE(manager.IsSendingAllowed());
    Process(allow.get());
    EXPECT_TRUE(manager.IsSendingAllowed());
    EXPECT_TRUE(actions_.empty());
}

}  // namespace

namespace {

// The automation commands against real ad-hoc and task objects that reach no service: what a
// list registers, what its stops reach, and what a refused run leaves.
class RunCommands : public DispatcherTest {
protected:
    void SetUp() override
    {
        DispatcherTest::SetUp();
        recording_.stopAutomationTask = real_dispatcher_actions(context_).stopAutomationTask;
        recording_.startThread = [this](const char* handler, const std::string&, std::function<void()> body) {
            bodies_.emplace_back(handler, std::move(body));
        };
        recording_.startRun = [this](const char* handler, const std::string&, std::function<void()> body) {
            if (admission_ == Admission::Taken)
                bodies_.emplace_back(handler, std::move(body));
            return admission_;
        };
        Actions::Environment offline;
        offline.connect = [] { return std::unique_ptr<Connection>(); };
        offline.startThread = [](std::function<void()>) { return true; };
        agent_.automationAdHoc = std::make_shared<Actions::AutomationAdHoc>(agent_.utilFactory, offline);
        agent_.automationTasks = std::make_shared<Actions::AutomationTasks>(offline);
    }
    void TearDown() override
    {
        bodies_.clear();
        DispatcherTest::TearDown();
    }

    // Runs the bodies started for the handler, in the order they were started.
    void RunStarted(const std::string& handler)
    {
        for (const auto& [name, body] : bodies_) {
            if (name == handler)
                body();
        }
    }

    Admission admission_ = Admission::Taken;
    std::vector<std::pair<std::string, std::function<void()>>> bodies_;
};

// A stop reaches only the runs announced before it, however late its thread runs: a stop and a
// start of the same script or task in one list leave the new run alone, a start and a stop end it.
TEST_F(RunCommands, AStopReachesOnlyRunsAnnouncedBeforeIt)
{
    struct Case {
        const char* what;
        bool stopFirst;
        State expected;
    };
    const Case cases[] = {
        {"stop, then start", true, State::Running},
        {"start, then stop", false, State::Stopped},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string uuid = "u" + std::to_string(++n);
        Record stop(299, "2." + uuid + "18.638000000100000000");
        Record execute(300, "1.52." + uuid + "2.e" + std::to_string(n) + "18.6380000000000000001.x");
        ProcessList(c.stopFirst ? std::vector<ns1__Request*>{stop.get(), execute.get()}
                                : std::vector<ns1__Request*>{execute.get(), stop.get()});
        RunStarted("stop_ad_hoc_execution_thread");
        const auto executions = agent_.automationAdHoc->Executions(uuid);
        ASSERT_EQ(executions.size(), 1u);
        EXPECT_EQ(executions[0].state, c.expected);
    }

    // Tasks: the stop is done in the list itself, before the start registers the new run.
    Record stopTask(295, "1.71.1"), executeTask(294, "1.71.1");
    ProcessList({stopTask.get(), executeTask.get()});
    ASSERT_EQ(agent_.automationTasks->RunningTasks().size(), 1u);
    ProcessList({stopTask.get()});
    ASSERT_EQ(agent_.automationTasks->RunningTasks().size(), 1u);  // listed until its run ends
}

// A run that finds no place is refused at once: logged, and reported as failed with the reason.
// Once the daemon stops, a run is dropped as the waiting ones are: nothing of it is kept or sent.
TEST_F(RunCommands, ARefusedRunIsLoggedAndReportedAsFailedWithItsReason)
{
    const struct {
        Admission admission;
        const char* reason;  // none: dropped without a word
        const char* adHocOutput;
        const char* taskOutput;
    } cases[] = {
        {Admission::QueueFull, "too many runs at once", "Too many automation runs at once: execution refused",
         "Too many automation runs at once: task refused"},
        {Admission::NoThread, "no thread could be made", "No thread could be made for the run: execution refused",
         "No thread could be made for the run: task refused"},
        {Admission::Closed, nullptr, nullptr, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = std::to_string(++n);
        SCOPED_TRACE(id);
        admission_ = c.admission;
        Support::ClearLog();
        const std::size_t queuedBefore = agent_.automationAdHoc->QueuedResults();
        Record execute(300, "1.52.u" + id + "2.e" + id + "18.6380000000000000001.x"), task(294, "1.71." + id);
        ProcessList({execute.get(), task.get()});
        EXPECT_TRUE(bodies_.empty());
        EXPECT_TRUE(agent_.automationTasks->RunningTasks().empty());
        const auto executions = agent_.automationAdHoc->Executions("u" + id);
        const auto records = agent_.automationTasks->QueuedProgressRecords();
        if (!c.reason) {
            EXPECT_TRUE(executions.empty());
            EXPECT_EQ(agent_.automationAdHoc->QueuedResults(), queuedBefore);
            EXPECT_TRUE(records.empty() || records.back().serial->taskExecutionId != n);
            for (const Support::LogLine& line : Support::LoggedLines())
                EXPECT_NE(line.text.rfind("Refused automation", 0), 0u) << line.text;
            continue;
        }
        ASSERT_EQ(executions.size(), 1u);
        EXPECT_EQ(executions[0].state, State::Failed);
        EXPECT_EQ(executions[0].exitCode, -1);
        EXPECT_EQ(executions[0].output.Text(), c.adHocOutput);
        EXPECT_EQ(agent_.automationAdHoc->QueuedResults(), queuedBefore + 1);
        EXPECT_TRUE(Logged(
            LOG_ERR, "Refused automation ad-hoc script (uuid=u" + id + ", executionId=e" + id + "): " + c.reason));

        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().serial->taskExecutionId, n);
        EXPECT_TRUE(records.back().taskEnded);
        EXPECT_EQ(records.back().exitCode, 255 << 8);
        EXPECT_EQ(records.back().output.Text(), c.taskOutput);
        EXPECT_TRUE(Logged(LOG_ERR, "Refused automation task (TaskId: 7, TaskExecutionId: " + id + "): " + c.reason));
    }
}

}  // namespace
