#include "daemon/startup.h"

#include <google/protobuf/stubs/common.h>
#include <malloc.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "config/effective_settings.h"
#include "config/group_policy_loader.h"
#include "config/supported_features.h"
#include "daemon/agent.h"
#include "daemon/daemon_notifications.h"
#include "daemon/daemon_state.h"
#include "daemon/main_loop.h"
#include "daemon/monitors.h"
#include "daemon/registration.h"
#include "daemon/remote_actions.h"
#include "daemon/signals.h"
#include "daemon/status_report_thread.h"
#include "daemon/update_checks.h"
#include "daemon/user_commands.h"
#include "daemon/workers.h"
#include "platform/background_threads.h"
#include "platform/daemonize.h"
#include "platform/live_groups.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "self_update/self_update.h"
#include "service/connection.h"
#include "service/group_policy_fetches.h"
#include "version.h"

namespace {

constexpr char kWorkingDirectory[] = "/var/vexholm";
constexpr char kNoDaemonize[] = "--no-daemonize";
// Free heap memory left in place between passes; beyond it the free pages go back to the system.
constexpr std::size_t kKeptFreeHeap = 1024 * 1024;

bool foreground_requested(int argc, char* argv[])
{
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], kNoDaemonize) == 0)
            return true;
    }
    return false;
}

constexpr char kPrettyNameCommand[] =
    "awk '/PRETTY_NAME=/' /etc/*[_-]release | sed 's/PRETTY_NAME=//' | sed 's/[.]0/./' | sed 's/\"//g'";

constexpr char kAgentDatabase[] = "/etc/vexholm/agent.db";
constexpr char kWatcherUnit[] = "vexholm-watcher";
constexpr auto kSamplingInterval = std::chrono::seconds(10);
constexpr auto kSystemFieldsLifetime = std::chrono::seconds(10);
constexpr auto kFirstReportCollectionDelay = std::chrono::seconds(300);
constexpr auto kReportCollectionPeriod = std::chrono::seconds(1800);
// Background threads may still use what the releases free: they get a bounded wait, and if one
// remains the process ends as on SIGTERM instead of freeing under it.
constexpr auto kBackgroundThreadsBound = std::chrono::seconds(10);

int exit_code(const std::unique_ptr<Util::IProcess>& run)
{
    return run ? run->GetExitCode() : -1;
}

bool succeeded(const std::unique_ptr<Util::IProcess>& run)
{
    return run && run->Succeeded();
}

// The watcher service must run beside the daemon; a failure here never stops the start-up.
void check_watcher_service(Util::IProcessFactory& processes)
{
    const std::string unit = kWatcherUnit;
    const std::unique_ptr<Util::IProcess> status = processes.CreateProcess("systemctl status " + unit);
    if (succeeded(status))
        return;
    syslog(LOG_ERR, "Service watcher check failed with code %d", exit_code(status));
    const std::unique_ptr<Util::IProcess> enable = processes.CreateProcess("systemctl enable " + unit);
    if (!succeeded(enable))
        syslog(LOG_ERR, "Failed to enable watcher setvice: %d", exit_code(enable));
    const std::unique_ptr<Util::IProcess> start = processes.CreateProcess("systemctl start " + unit);
    if (!succeeded(start))
        syslog(LOG_ERR, "Failed to start watcher setvice: %d", exit_code(start));
}

void prepare_host()
{
    const std::unique_ptr<Util::IFileSystem> files = util_factory.CreateFileSystem();
    if (!files)
        return;
    const std::unique_ptr<Util::IProcessFactory> processes = util_factory.CreateProcessFactory();
    const bool systemd = files->Exists("/usr/lib/systemd") || files->Exists("/lib/systemd");
    if (systemd && processes)
        check_watcher_service(*processes);
    if (files->Exists(kShutdownMarker))
        files->Remove(kShutdownMarker, false);
}

// The custom endpoint is asked for with the identifier in force at each query.
std::optional<Core::AgentCommunicationReply> ask_agent_communication(const std::string&)
{
    const ConnectionPointer connection(new_connection());
    return connection->getAgentCommunicationData(computer_identifier.get());
}

// The version marker, then the identifier, made when there is none.
bool read_identity(Agent& agent)
{
    const std::optional<std::string> marker = agent.device_identity_store->ReadVersionMarker();
    if (!marker || *marker != Version::kBuildNumberText) {
        if (!agent.device_identity_store->WriteVersionMarker())
            syslog(LOG_WARNING, "Failed to store current Agent version");
        // Just updated: no start-up notification this run; a first installation sends one.
        agent.startupNotificationDone = marker.has_value();
    }
    computer_identifier.set(agent.device_identity_store->ReadDeviceId());
    if (!computer_identifier.get().empty())
        return true;
    if (!agent.device_identity_store->WriteNewDeviceId()) {
        syslog(LOG_ERR, "Could not create new id file");
        return false;
    }
    computer_identifier.set(agent.device_identity_store->ReadDeviceId());
    if (computer_identifier.get().empty()) {
        syslog(LOG_ERR, "Could not read computer identifier");
        return false;
    }
    return true;
}

bool read_settings(Agent& agent)
{
    if (!read_configuration())
        return false;
    syslog(LOG_INFO, "Configuration read successfully!");
    Core::EffectiveSettings::Instance().ResetToConfiguration(configuration().GetAgentSettings());
    agent.configurationTime = configuration().GetFileTime();
    if (!agent.configurationTime) {
        syslog(LOG_ERR, "Failed to access config");
        return false;
    }
    Log::Debug("Computer id: %s", computer_identifier.get().c_str());
    return true;
}

void wait_for_background_threads(Agent& agent)
{
    Util::BackgroundThreads& threads = Util::BackgroundThreads::Instance();
    threads.Close();
    if (threads.WaitIdle(kBackgroundThreadsBound))
        return;
    syslog(LOG_WARNING, "%zu background thread(s) still running; exiting", threads.Running());
    agent.Abandon();
}

// Each exchange is bounded; a stop requested meanwhile ends the start-up after it.
void exchange_with_service(Agent& agent)
{
    refresh_server_features();
    if (!agent.stop.Requested())
        request_group_policy_load([] { return computer_identifier.get(); });
    if (!agent.stop.Requested()) {
        const ConnectionPointer connection(new_connection());
        agent.serverStartTime = get_server_info(*connection);
    }
    start_current_notifications_fetch();
}

void close_log()
{
    closelog();
}

// The computer name when none is configured: the host name, or the distribution's name.
void default_computer_name()
{
    if (data_source->GetSystemCollector()) {
        if (const std::optional<std::string> host = data_source->GetSystemCollector()->GetHostname()) {
            configuration().SetComputerName(*host);
            return;
        }
    }
    const std::unique_ptr<Util::IProcessFactory> processes = util_factory.CreateProcessFactory();
    if (!processes)
        return;
    const std::unique_ptr<Util::IProcess> run = processes->CreateProcess(kPrettyNameCommand);
    if (run && run->Succeeded())
        configuration().SetComputerName(Util::Trim(run->GetOutput()));
}

}  // namespace

bool read_configuration()
{
    Core::Configuration& config = configuration();
    if (!config.Read())
        return false;
    if (config.GetComputerName().empty() && data_source)
        default_computer_name();
    else
        config.TruncateComputerName();
    if (config.GetGroupName().empty())
        config.SetGroupName("Default");
    return true;
}

std::vector<Agent::Stage> daemon_stages(Agent& a)
{
    std::vector<Agent::Stage> stages;
    // TLS is set up before any other thread exists.
    stages.push_back({"service client", [&a] {
                          InitializeServiceClient();
                          Connection::stopRetriesWith(&a.stop);
                          UseGroupPolicyFetches(ServiceGroupPolicyFetches());
                          install_fatal_signal_handlers();
                          return true;
                      }});
    stages.push_back({"signals",
                      [] {
                          if (!start_signal_handling()) {
                              std::perror("pthread_sigmask");
                              return false;
                          }
                          main_pid = ::getpid();
                          return true;
                      },
                      // SIGTERM's handler uses what the releases free: it ends before them.
                      stop_signal_handling});
    // The instance lock comes before anything of a running instance is touched: a second
    // instance ends here having changed nothing.
    stages.push_back({"instance lock",
                      [&a] {
                          a.device_identity_store = std::make_unique<Core::DeviceIdentity>(util_factory);
                          if (a.device_identity_store->Lock())
                              return true;
                          const int error = errno;
                          syslog(LOG_ERR, "Error acquiring unique lock. Another process may use the file. Code: %d, %s",
                                 error, std::strerror(error));
                          a.device_identity_store.reset();
                          return false;
                      },
                      nullptr,
                      [&a] {
                          if (a.stopStatus == 0)
                              Log::Debug("Application finished");
                          a.device_identity_store->Unlock();
                          close_log();
                          a.device_identity_store.reset();
                      },
                      [&a] {
                          a.device_identity_store->Unlock();
                          close_log();
                      }});
    stages.push_back({"background threads", [] { return true; }, [&a] { wait_for_background_threads(a); }});
    stages.push_back({"identity", [&a] {
                          prepare_host();
                          // Only the instance that holds the lock clears what an earlier update staged.
                          prepare_update_directory();
                          return read_identity(a);
                      }});
    stages.push_back({"data source",
                      [&a] {
                          a.data_source = data_factory.CreateDataSource(util_factory, kSamplingInterval);
                          if (a.data_source)
                              a.system_fields = std::make_unique<Core::SystemFields>(util_factory, *a.data_source,
                                                                                     kSystemFieldsLifetime);
                          return true;
                      },
                      [&a] {
                          if (a.data_source)
                              a.data_source->Stop();
                      },
                      [&a] {
                          a.system_fields.reset();
                          a.data_source.reset();
                      }});
    stages.push_back({"configuration", [&a] { return read_settings(a); }});
    stages.push_back({"persistent storage",
                      [&a] {
                          a.persistent_storage = std::make_unique<Core::PersistentStorage>(kAgentDatabase);
                          return true;
                      },
                      nullptr, [&a] { a.persistent_storage.reset(); }});
    stages.push_back({"backup agent task",
                      [&a] {
                          if (std::strcmp(kBuildBrand, kProductWord) == 0)
                              a.install_backup_agent_task = std::make_shared<Actions::InstallMerrowBackupAgentTask>(
                                  remote_environment(), *a.persistent_storage);
                          return true;
                      },
                      nullptr, [&a] { a.install_backup_agent_task.reset(); }});
    stages.push_back({"agent communication listener",
                      [&a] {
                          a.agent_communication_listener = std::make_unique<Core::AgentCommunicationListener>(
                              util_factory, computer_identifier.get(), ask_agent_communication);
                          return true;
                      },
                      [&a] {
                          if (a.agent_communication_listener)
                              a.agent_communication_listener->Stop();
                      },
                      [&a] { a.agent_communication_listener.reset(); }});
    stages.push_back({"notification manager",
                      [&a] {
                          a.notification_manager =
                              std::make_unique<NotificationManager>(daemon_notification_environment());
                          return true;
                      },
                      nullptr, [&a] { a.notification_manager.reset(); }});
    stages.push_back({"automation",
                      [&a] {
                          a.automation_ad_hoc =
                              std::make_shared<Actions::AutomationAdHoc>(util_factory, actions_environment());
                          a.automation_tasks = std::make_shared<Actions::AutomationTasks>(actions_environment());
                          return true;
                      },
                      nullptr,
                      [&a] {
                          a.automation_tasks.reset();
                          a.automation_ad_hoc.reset();
                      }});
    stages.push_back({"monitors",
                      [] {
                          create_monitors();
                          return true;
                      },
                      nullptr,
                      [] {
                          release_monitors();
                          release_watcher_tables();
                      }});
    // Its halt closes every terminal session and waits, within a bound, for its shell to end.
    stages.push_back({"terminal",
                      [&a] {
                          a.terminal = std::make_unique<Actions::Terminal>(remote_environment());
                          return true;
                      },
                      [&a] { a.terminal.reset(); }});
    stages.push_back({"reporting",
                      [&a] {
                          if (a.data_source)
                              a.reporting = data_factory.CreateReporting(
                                  util_factory, *a.data_source, kFirstReportCollectionDelay, kReportCollectionPeriod);
                          return true;
                      },
                      [&a] {
                          if (a.reporting)
                              a.reporting->Stop();
                      },
                      [&a] { a.reporting.reset(); }});
    stages.push_back({"service exchanges", [&a] {
                          exchange_with_service(a);
                          return true;
                      }});
    stages.push_back({"running", [&a] {
                          if (a.stop.Start())
                              return true;
                          a.failStatus = 0;
                          return false;
                      }});
    stages.push_back({"workers",
                      [] {
                          start_workers();
                          return true;
                      },
                      join_workers});
    stages.push_back({"user login watcher", [&a] {
                          if (a.stop.Running() && a.data_source)
                              start_user_login_watcher();
                          return true;
                      }});
    // Its halt ends the run, so that no command thread waits on it.
    stages.push_back({"backup agent processor",
                      [&a] {
                          if (a.install_backup_agent_task)
                              a.install_backup_agent_task->StartProcessor();
                          return true;
                      },
                      [&a] {
                          if (a.install_backup_agent_task)
                              a.install_backup_agent_task->StopProcessor();
                      }});
    stages.push_back({"report collection", [&a] {
                          if (a.reporting)
                              a.reporting->StartPeriodicalCollection();
                          return true;
                      }});
    return stages;
}

int vexholm_main(int argc, char* argv[])
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    daemon_path = argc > 0 ? argv[0] : nullptr;

    openlog("vexholm", 0, LOG_DAEMON);
    syslog(LOG_INFO, "Starting Vexholm Daemon version %s (%d)", Version::kVersionText, Version::kBuildNumber);

    if (const std::unique_ptr<Util::IProcessFactory> processes = util_factory.CreateProcessFactory())
        processes->CreateProcess("chmod 755 /usr/sbin/vexholm-registration");

    if (!foreground_requested(argc, argv))
        daemonize(kWorkingDirectory);

    Agent& owner = agent();
    const int failed = owner.Start(daemon_stages(owner));
    if (failed >= 0)
        return failed;

    MainLoopSteps steps;
    steps.now = [] { return std::time(nullptr); };
    steps.sleep = [](int seconds) {
        // Between passes the heap's free pages go back to the system once they add up: giving
        // back and touching again the few of every pass would cost more than they weigh.
        if (seconds > 1 && mallinfo2().fordblks > kKeptFreeHeap)
            malloc_trim(0);
        stop_token.WaitFor(std::chrono::seconds(seconds));
    };
    steps.publish = publish;
    steps.sendStartupNotification = [] { send_startup_notification(); };
    steps.startStatusReport = start_status_report;
    steps.configurationFileTime = [] { return configuration().GetFileTime(); };
    steps.configurationChanged = [] {
        if (read_configuration())
            refresh_server_features();
    };
    steps.startUpdateCheck = [](bool) {
        if (!Util::BackgroundThreads::Instance().Start(check_for_update_thread, "update-check"))
            syslog(LOG_ERR, "Could not start %s", "check_for_update_thread");
    };
    MainLoop loop(std::move(steps), owner.serverStartTime, owner.startupNotificationDone, owner.configurationTime);
    const int status = loop.Run();

    owner.Stop(status);
    return status;
}
