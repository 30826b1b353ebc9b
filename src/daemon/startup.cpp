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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "config/group_policy_loader.h"
#include "config/server_features.h"
#include "config/supported_features.h"
#include "daemon/daemon_notifications.h"
#include "daemon/dispatcher.h"
#include "daemon/environments.h"
#include "daemon/main_loop.h"
#include "daemon/monitors.h"
#include "daemon/registration.h"
#include "daemon/signals.h"
#include "daemon/status_report_thread.h"
#include "daemon/update_checks.h"
#include "daemon/user_commands.h"
#include "platform/background_threads.h"
#include "platform/daemonize.h"
#include "platform/descriptors.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/stop_line.h"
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
// The senders' exchanges end by the stop's grace, counted from the stop: the wait, which starts
// after it, outlasts them.
static_assert(kDeliveryGrace < kBackgroundThreadsBound);
// How often the start-up looks whether the collection pass has made its first pass.
constexpr auto kFirstPassCheck = std::chrono::milliseconds(100);

bool foreground_requested(int argc, char* argv[])
{
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], kNoDaemonize) == 0)
            return true;
    }
    return false;
}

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

// On systemd hosts: the watcher unit runs, else it is enabled and started.
void start_watcher_unit(Agent& agent)
{
    const std::unique_ptr<Util::IFileSystem> files = agent.utilFactory.CreateFileSystem();
    if (!files)
        return;
    const std::unique_ptr<Util::IProcessFactory> processes = agent.utilFactory.CreateProcessFactory();
    const bool systemd = files->Exists("/usr/lib/systemd") || files->Exists("/lib/systemd");
    if (systemd && processes)
        check_watcher_service(*processes);
}

// The marker of a computer going down is left over from before this start.
void remove_shutdown_marker(Agent& agent)
{
    const std::unique_ptr<Util::IFileSystem> files = agent.utilFactory.CreateFileSystem();
    if (files && files->Exists(kShutdownMarker))
        files->Remove(kShutdownMarker, false);
}

// The version marker, then the identifier, made when there is none.
bool read_identity(Agent& agent)
{
    Core::DeviceIdentity& identity = *agent.identity;
    SharedText& identifier = agent.registration.identifier;
    const std::optional<std::string> marker = identity.ReadVersionMarker();
    if (!marker || *marker != Version::kBuildNumberText) {
        if (!identity.WriteVersionMarker())
            syslog(LOG_WARNING, "Failed to store current Agent version");
        // Just updated: no start-up notification this run; a first installation sends one.
        agent.startupNotificationDone = marker.has_value();
    }
    identifier.set(identity.ReadDeviceId());
    if (!identifier.get().empty())
        return true;
    if (!identity.WriteNewDeviceId()) {
        syslog(LOG_ERR, "Could not create new id file");
        return false;
    }
    identifier.set(identity.ReadDeviceId());
    if (identifier.get().empty()) {
        syslog(LOG_ERR, "Could not read computer identifier");
        return false;
    }
    return true;
}

bool read_settings(Agent& agent)
{
    if (!read_configuration(agent))
        return false;
    syslog(LOG_INFO, "Configuration read successfully!");
    Core::EffectiveSettings::Instance().ResetToConfiguration(configuration().GetAgentSettings());
    agent.configurationTime = configuration().GetFileTime();
    if (!agent.configurationTime) {
        syslog(LOG_ERR, "Failed to access config");
        return false;
    }
    Log::Debug("Computer id: %s", agent.registration.identifier.get().c_str());
    return true;
}

// The custom endpoint is asked for with the identifier in force at each query.
std::optional<Core::AgentCommunicationReply> ask_agent_communication(const DaemonContext& context)
{
    const std::unique_ptr<Connection> connection = context.connect();
    return connection->getAgentCommunicationData(context.identifier());
}

// The computer name when none is configured: the host name, or the distribution's name.
void default_computer_name(Agent& agent)
{
    if (agent.dataSource->GetSystemCollector()) {
        if (const std::optional<std::string> host = agent.dataSource->GetSystemCollector()->GetHostname()) {
            configuration().SetComputerName(*host);
            return;
        }
    }
    const std::unique_ptr<Util::IProcessFactory> processes = agent.utilFactory.CreateProcessFactory();
    if (!processes)
        return;
    const std::unique_ptr<Util::IProcess> run = processes->CreateProcess(kPrettyNameCommand);
    if (run && run->Succeeded())
        configuration().SetComputerName(Util::Trim(run->GetOutput()));
}

// A worker of the Agent's own, named; false (logged) when it could not be started.
bool start_worker(std::thread& thread, const char* name, const char* threadName, std::function<void()> body)
{
    try {
        thread = std::thread([threadName, body = std::move(body)] {
            Util::SetThreadName(threadName);
            body();
        });
        return true;
    } catch (const std::system_error& error) {
        syslog(LOG_ERR, "Could not start %s: %s", name, error.what());
        return false;
    }
}

void join(std::thread& thread)
{
    if (thread.joinable())
        thread.join();
}

// The collection pass on its thread, then the wait for its first pass (not without a data
// source; the wait ends on a stop request).
void start_collection_pass(const DaemonContext& context)
{
    Agent& agent = context.agent;
    agent.collector = std::make_unique<DataCollector>(collection_environment(context), agent.usageFigures);
    agent.collector->watchers = collection_watchers(context);
    if (!start_worker(agent.collectThread, "collect_data_thread", "collect",
                      [&context] { run_collection_loop(*context.agent.collector, worker_pacing(context)); }))
        return;
    if (!agent.dataSource) {
        syslog(LOG_WARNING, "No data source; the alert checks start without a first data collection");
        return;
    }
    while (!agent.usageFigures.FirstDataCollected() && agent.stop.WaitFor(kFirstPassCheck)) { }
}

// The alert pass on its thread, once the collection pass runs.
void start_alert_pass(const DaemonContext& context)
{
    Agent& agent = context.agent;
    AlertEnvironment env = alert_environment(context);
    agent.alertChecker = std::make_unique<AlertChecker>(env);
    agent.alertChecker->laterChecks = watcher_alert_checks(context, env);
    if (!agent.collectThread.joinable() || !agent.stop.Running())
        return;
    start_worker(agent.alertThread, "check_for_alerts_thread", "alerts",
                 [&context] { run_alert_loop(*context.agent.alertChecker, worker_pacing(context)); });
}

// The daemon's stages in start order; each walks back in reverse.
std::vector<Agent::Stage> daemon_stages(const DaemonContext& context)
{
    Agent& a = context.agent;
    std::vector<Agent::Stage> stages;
    // TLS is set up before any other thread exists.
    stages.emplace_back("service client and its policy fetches").Starts([&a] {
        InitializeServiceClient();
        Connection::stopWith(&a.stop);
        UseGroupPolicyFetches(ServiceGroupPolicyFetches());
        return true;
    });
    stages.emplace_back("fatal-signal handlers").Starts([&a] {
        install_fatal_signal_handlers(a.identity);
        return true;
    });
    // SIGTERM's handler uses what the releases free: it ends before them.
    stages.emplace_back("signal thread")
        .Starts([&context] {
            if (!start_signal_handling(context)) {
                std::perror("pthread_sigmask");
                return false;
            }
            context.agent.mainPid = ::getpid();
            return true;
        })
        .Halts([&a] { stop_signal_handling(a); });
    // The instance lock comes before anything of a running instance is touched: a second
    // instance ends here having changed nothing.
    stages.emplace_back("instance lock")
        .Starts([&a] {
            a.identity = std::make_unique<Core::DeviceIdentity>(a.utilFactory);
            std::string refused;
            std::string holder;
            if (a.identity->Lock(&refused, &holder))
                return true;
            const int error = errno;
            if (!refused.empty())
                syslog(LOG_ERR, "The instance lock file %s is refused: %s", a.identity->IdFile().c_str(),
                       refused.c_str());
            else
                Util::LogLockNotTaken(a.identity->IdFile(), error, holder);
            a.identity.reset();
            return false;
        })
        .Releases([&a] {
            if (a.stopStatus == 0)
                Log::Debug("Application finished");
            a.identity->Unlock();
            closelog();
            a.identity.reset();
        })
        .Abandons([&a] {
            a.identity->Unlock();
            closelog();
        });
    // The stop's warning line, once everything else has ended (also when the wait for the threads
    // gives up): before "Application finished", which the instance lock's release logs.
    stages.emplace_back("stop line").Releases([] { Util::StopLine::Log(); }).Abandons([] { Util::StopLine::Log(); });
    stages.emplace_back("wait for the background threads").Halts([&a] { a.WaitForBackgroundThreads(kBackgroundThreadsBound); });
    stages.emplace_back("watcher unit").Starts([&a] {
        start_watcher_unit(a);
        return true;
    });
    stages.emplace_back("shutdown marker").Starts([&a] {
        remove_shutdown_marker(a);
        return true;
    });
    // Only the instance that holds the lock clears what an earlier update staged.
    stages.emplace_back("update folder").Starts([] {
        prepare_update_directory();
        return true;
    });
    stages.emplace_back("identity").Starts([&a] { return read_identity(a); });
    stages.emplace_back("data source and system fields")
        .Starts([&a] {
            a.dataSource = a.dataFactory.CreateDataSource(a.utilFactory, kSamplingInterval);
            if (a.dataSource)
                a.systemFields =
                    std::make_unique<Core::SystemFields>(a.utilFactory, *a.dataSource, kSystemFieldsLifetime);
            return true;
        })
        .Halts([&a] {
            if (a.dataSource)
                a.dataSource->Stop();
        })
        .Releases([&a] {
            a.systemFields.reset();
            a.dataSource.reset();
        });
    stages.emplace_back("configuration").Starts([&a] { return read_settings(a); });
    stages.emplace_back("persistent storage")
        .Starts([&a] {
            a.storage = std::make_unique<Core::PersistentStorage>(kAgentDatabase);
            return true;
        })
        .Releases([&a] { a.storage.reset(); });
    // What the updater left after the last hand-over: whether that package was installed.
    stages.emplace_back("update result").Starts([&a] {
        take_update_result(a.storage.get());
        return true;
    });
    stages.emplace_back("backup agent task")
        .Starts([&context] {
            Agent& agent = context.agent;
            if (std::strcmp(kBuildBrand, kProductWord) == 0)
                agent.backupAgentTask = std::make_shared<Actions::InstallMerrowBackupAgentTask>(
                    actions_environment(context), *agent.storage);
            return true;
        })
        .Releases([&a] { a.backupAgentTask.reset(); });
    stages.emplace_back("agent communication listener")
        .Starts([&context] {
            Agent& agent = context.agent;
            agent.communicationListener = std::make_unique<Core::AgentCommunicationListener>(
                agent.utilFactory, context.identifier(),
                [&context](const std::string&) { return ask_agent_communication(context); });
            return true;
        })
        .Halts([&a] {
            if (a.communicationListener)
                a.communicationListener->Stop();
        })
        .Releases([&a] { a.communicationListener.reset(); });
    stages.emplace_back("notification manager")
        .Starts([&context] {
            context.agent.notifications = std::make_unique<NotificationManager>(notification_environment(context));
            return true;
        })
        .Releases([&a] { a.notifications.reset(); });
    stages.emplace_back("automation")
        .Starts([&context] {
            Agent& agent = context.agent;
            agent.automationAdHoc =
                std::make_shared<Actions::AutomationAdHoc>(agent.utilFactory, actions_environment(context));
            agent.automationTasks = std::make_shared<Actions::AutomationTasks>(actions_environment(context));
            return true;
        })
        .Releases([&a] {
            a.automationTasks.reset();
            a.automationAdHoc.reset();
        });
    stages.emplace_back("service and ping monitors, watcher tables")
        .Starts([&context] {
            create_monitors(context);
            return true;
        })
        .Releases([&a] {
            release_monitors(a);
            release_watcher_tables();
        });
    // Its halt closes every terminal session and waits, within a bound, for its shell to end.
    stages.emplace_back("terminal")
        .Starts([&context] {
            context.agent.terminal = std::make_unique<Actions::Terminal>(actions_environment(context));
            return true;
        })
        .Halts([&a] { a.terminal.reset(); });
    stages.emplace_back("reporting")
        .Starts([&a] {
            if (a.dataSource)
                a.reporting = a.dataFactory.CreateReporting(a.utilFactory, *a.dataSource, kFirstReportCollectionDelay,
                                                            kReportCollectionPeriod);
            return true;
        })
        .Halts([&a] {
            if (a.reporting)
                a.reporting->Stop();
        })
        .Releases([&a] { a.reporting.reset(); });
    // The exchanges with the service are each bounded; a stop requested meanwhile ends the
    // start-up after the one under way.
    stages.emplace_back("server features").Starts([] {
        refresh_server_features();
        return true;
    });
    stages.emplace_back("group policy load").Starts([&context] {
        if (!context.agent.stop.Requested())
            request_group_policy_load([&context] { return context.identifier(); });
        return true;
    });
    stages.emplace_back("server info").Starts([&context] {
        Agent& agent = context.agent;
        if (!agent.stop.Requested()) {
            const std::unique_ptr<Connection> connection = context.connect();
            agent.serverStartTime = get_server_info(agent, *connection);
        }
        return true;
    });
    stages.emplace_back("held notifications fetch").Starts([&context] {
        start_current_notifications_fetch(context);
        return true;
    });
    stages.emplace_back("running").Starts([&a] {
        if (a.stop.Start())
            return true;
        a.failStatus = 0;
        return false;
    });
    // Its watchers' workers end with their runs; shutdown waits for them as for every counted thread.
    stages.emplace_back("collection pass")
        .Starts([&context] {
            start_collection_pass(context);
            return true;
        })
        .Halts([&a] {
            join(a.collectThread);
            if (a.collector)
                a.collector->StopWatchers();
        })
        .Releases([&a] { a.collector.reset(); });
    stages.emplace_back("alert pass")
        .Starts([&context] {
            start_alert_pass(context);
            return true;
        })
        .Halts([&a] { join(a.alertThread); })
        .Releases([&a] { a.alertChecker.reset(); });
    // Halted before the passes are joined: a stop ends their waits on the mounts' sizes at once,
    // once the lists that answer commands have been made (within the stop's grace; each list waits
    // two of its bounds at most).
    stages.emplace_back("drive sizes").Halts([&a] {
        a.driveAnswers.WaitUntil(a.stop.GraceEnd());
        if (a.dataSource && a.dataSource->GetDriveCollector())
            a.dataSource->GetDriveCollector()->Stop();
    });
    stages.emplace_back("login watcher").Starts([&context] {
        if (context.agent.stop.Running() && context.agent.dataSource)
            start_user_login_watcher(context);
        return true;
    });
    // Its halt ends the run, so that no command thread waits on it.
    stages.emplace_back("backup agent processor")
        .Starts([&a] {
            if (a.backupAgentTask)
                a.backupAgentTask->StartProcessor();
            return true;
        })
        .Halts([&a] {
            if (a.backupAgentTask)
                a.backupAgentTask->StopProcessor();
        });
    stages.emplace_back("report collection").Starts([&a] {
        if (a.reporting)
            a.reporting->StartPeriodicalCollection();
        return true;
    });
    return stages;
}

}  // namespace

bool read_configuration(Agent& agent)
{
    Core::Configuration& config = configuration();
    if (!config.Read())
        return false;
    if (config.GetComputerName().empty() && agent.dataSource)
        default_computer_name(agent);
    else
        config.TruncateComputerName();
    if (config.GetGroupName().empty())
        config.SetGroupName("Default");
    return true;
}

int vexholm_main(Agent& agent, int argc, char* argv[])
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    agent.programPath = argc > 0 && argv[0] ? argv[0] : "";

    openlog("vexholm", 0, LOG_DAEMON);
    syslog(LOG_INFO, "Starting Vexholm Daemon version %s (%d)", Version::kVersionText, Version::kBuildNumber);

    if (const std::unique_ptr<Util::IProcessFactory> processes = agent.utilFactory.CreateProcessFactory())
        processes->CreateProcess("chmod 755 /usr/sbin/vexholm-registration");

    if (!foreground_requested(argc, argv))
        daemonize(kWorkingDirectory);
    // The views hold a part of the descriptor limit in force; the programs the daemon runs get the
    // limit it found.
    if (!Util::RaiseDescriptorLimit())
        syslog(LOG_WARNING, "Could not raise the descriptor limit: %s", std::strerror(errno));

    // Everything the run starts is handed this context, which lives until the run has ended.
    const DaemonContext context = daemon_context(agent);
    const int failed = agent.Start(daemon_stages(context));
    if (failed >= 0)
        return failed;

    Dispatcher dispatcher(context, real_dispatcher_actions(context));
    MainLoopSteps steps;
    steps.now = [] { return std::chrono::steady_clock::now(); };
    steps.wallTime = [] { return std::time(nullptr); };
    steps.sleep = [&agent](std::chrono::steady_clock::duration pause) {
        // Between passes the heap's free pages go back to the system once they add up: giving
        // back and touching again the few of every pass would cost more than they weigh.
        if (pause > std::chrono::seconds(1) && mallinfo2().fordblks > kKeptFreeHeap)
            malloc_trim(0);
        agent.stop.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(pause));
    };
    steps.publish = [&context, &dispatcher, now = steps.now] { return publish(context, dispatcher, now); };
    steps.sendStartupNotification = [&context] { send_startup_notification(context); };
    steps.startStatusReport = [&context] { start_status_report(context); };
    steps.configurationFileTime = [] { return configuration().GetFileTime(); };
    steps.configurationChanged = [&agent] {
        if (read_configuration(agent))
            refresh_server_features();
    };
    steps.startUpdateCheck = [&context](bool firstPass) {
        if (!Util::BackgroundThreads::Instance().Start(
                [&context, firstPass] { check_for_update_thread(context, firstPass); }, "update-check"))
            syslog(LOG_ERR, "Could not start %s", "check_for_update_thread");
    };
    MainLoop loop(agent, std::move(steps), agent.serverStartTime, agent.startupNotificationDone,
                  agent.configurationTime);
    const int status = loop.Run();

    agent.Stop(status);
    return status;
}
