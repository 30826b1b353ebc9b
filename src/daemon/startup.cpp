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

#include "config/effective_settings.h"
#include "config/group_policy_loader.h"
#include "config/supported_features.h"
#include "daemon/daemon_notifications.h"
#include "daemon/daemon_state.h"
#include "platform/daemonize.h"
#include "daemon/main_loop.h"
#include "daemon/monitors.h"
#include "daemon/remote_actions.h"
#include "daemon/signals.h"
#include "daemon/status_report_thread.h"
#include "daemon/update_checks.h"
#include "daemon/user_commands.h"
#include "daemon/workers.h"
#include "platform/background_threads.h"
#include "platform/live_groups.h"
#include "self_update/self_update.h"
#include "service/connection.h"
#include "service/group_policy_fetches.h"

namespace {

constexpr int kBuildNumber = 2024041801;
constexpr char kBuildNumberText[] = "2024041801";
constexpr char kWorkingDirectory[] = "/var/vexholm";
constexpr char kAgentDatabase[] = "/etc/vexholm/agent.db";
constexpr char kWatcherUnit[] = "vexholm-watcher";
constexpr char kNoDaemonize[] = "--no-daemonize";
constexpr auto kSamplingInterval = std::chrono::seconds(10);
// Free heap memory left in place between passes; beyond it the free pages go back to the system.
constexpr std::size_t kKeptFreeHeap = 1024 * 1024;
constexpr auto kSystemFieldsLifetime = std::chrono::seconds(10);
constexpr auto kFirstReportCollectionDelay = std::chrono::seconds(300);
constexpr auto kReportCollectionPeriod = std::chrono::seconds(1800);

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

void prepare_host(Util::IFileSystem* files, Util::IProcessFactory* processes)
{
    if (!files)
        return;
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
    const ns1__AgentCommunicationData* data = connection->getAgentCommunicationData(computer_identifier.get());
    if (!data)
        return std::nullopt;
    Core::AgentCommunicationReply reply;
    if (data->Url)
        reply.url = *data->Url;
    if (data->Jwt)
        reply.jwt = *data->Jwt;
    reply.ttl = data->Ttl;
    return reply;
}

// Ends a failed start-up: everything made so far goes, the lock is released, the log closed.
int fail_start()
{
    Util::LiveGroups::EndAll(Util::kStopGrace);
    release_monitors();
    notification_manager.reset();
    reporting.reset();
    system_fields.reset();
    data_source.reset();
    stop_signal_handling();
    if (device_identity_store)
        device_identity_store->Unlock();
    closelog();
    device_identity_store.reset();
    return 1;
}

// Background threads may still use what shut_down releases: they get a bounded wait, and if one
// remains the process ends as on SIGTERM instead of freeing under it.
constexpr auto kBackgroundThreadsBound = std::chrono::seconds(10);

void wait_for_background_threads()
{
    Util::BackgroundThreads& threads = Util::BackgroundThreads::Instance();
    threads.Close();
    if (threads.WaitIdle(kBackgroundThreadsBound))
        return;
    syslog(LOG_WARNING, "%zu background thread(s) still running; exiting", threads.Running());
    // The groups had their grace when the shutdown began: what is left of them is killed.
    Util::LiveGroups::EndAll(std::chrono::milliseconds(0));
    if (device_identity_store)
        device_identity_store->Unlock();
    closelog();
    std::fflush(nullptr);
    ::_exit(0);
}

void shut_down(int status)
{
    // The loop may also end on an unreadable configuration: every waiting thread wakes now.
    request_stop();
    // What the daemon started ends first (SIGTERM, the grace, SIGKILL); no group starts after.
    Util::LiveGroups::EndAll(Util::kStopGrace);
    Connection::stopRetries();
    if (agent_communication_listener)
        agent_communication_listener->Stop();
    if (data_source)
        data_source->Stop();
    if (reporting)
        reporting->Stop();
    // Closes every terminal session and waits, within a bound, for its shell to end.
    terminal.reset();
    // Ends its run, so that no command thread waits on it.
    if (install_backup_agent_task)
        install_backup_agent_task->StopProcessor();
    join_workers();
    wait_for_background_threads();
    // SIGTERM's handler uses the notification manager: it goes before what it uses is released.
    stop_signal_handling();

    install_backup_agent_task.reset();
    agent_communication_listener.reset();
    automation_ad_hoc.reset();
    automation_tasks.reset();
    reporting.reset();
    system_fields.reset();
    release_monitors();
    release_watcher_tables();

    notification_manager.reset();
    data_source.reset();
    persistent_storage.reset();

    if (status == 0 && debug_enabled())
        syslog(LOG_DEBUG, "Application finished");
    if (device_identity_store)
        device_identity_store->Unlock();
    closelog();
    device_identity_store.reset();
}

}  // namespace

std::string get_first_ipv4_address(const std::vector<Data::InterfaceAddressData>& addresses)
{
    for (const Data::InterfaceAddressData& address : addresses) {
        if (!address.isIpv6)
            return address.address;
    }
    return {};
}

int vexholm_main(int argc, char* argv[])
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    daemon_path = argc > 0 ? argv[0] : nullptr;

    openlog("vexholm", 0, LOG_DAEMON);
    syslog(LOG_INFO, "Starting Vexholm Daemon version 9.6 (%d)", kBuildNumber);

    const std::unique_ptr<Util::IProcessFactory> processes = util_factory.CreateProcessFactory();
    if (processes)
        processes->CreateProcess("chmod 755 /usr/sbin/vexholm-registration");

    if (!foreground_requested(argc, argv))
        daemonize(kWorkingDirectory);

    // TLS is set up before any other thread exists.
    InitializeServiceClient();
    UseGroupPolicyFetches(ServiceGroupPolicyFetches());
    install_fatal_signal_handlers();
    if (!start_signal_handling()) {
        std::perror("pthread_sigmask");
        return 1;
    }
    main_pid = ::getpid();

    // The instance lock comes before anything of a running instance is touched: a second
    // instance ends here having changed nothing.
    device_identity_store = std::make_unique<Core::DeviceIdentity>(util_factory);
    if (!device_identity_store->Lock()) {
        const int error = errno;
        syslog(LOG_ERR, "Error acquiring unique lock. Another process may use the file. Code: %d, %s", error,
               std::strerror(error));
        stop_signal_handling();
        device_identity_store.reset();
        return 1;
    }

    const std::unique_ptr<Util::IFileSystem> files = util_factory.CreateFileSystem();
    prepare_host(files.get(), processes.get());
    // Only the instance that holds the lock clears what an earlier update staged.
    prepare_update_directory();

    const std::optional<std::string> marker = device_identity_store->ReadVersionMarker();
    bool startupNotificationDone = false;
    if (!marker || *marker != kBuildNumberText) {
        if (!device_identity_store->WriteVersionMarker())
            syslog(LOG_WARNING, "Failed to store current Agent version");
        // Just updated: no start-up notification this run; a first installation sends one.
        startupNotificationDone = marker.has_value();
    }

    computer_identifier.set(device_identity_store->ReadDeviceId());
    if (computer_identifier.get().empty()) {
        if (!device_identity_store->WriteNewDeviceId()) {
            syslog(LOG_ERR, "Could not create new id file");
            return fail_start();
        }
        computer_identifier.set(device_identity_store->ReadDeviceId());
        if (computer_identifier.get().empty()) {
            syslog(LOG_ERR, "Could not read computer identifier");
            return fail_start();
        }
    }

    data_source = data_factory.CreateDataSource(util_factory, kSamplingInterval);
    if (data_source)
        system_fields = std::make_unique<Core::SystemFields>(util_factory, *data_source, kSystemFieldsLifetime);

    if (!read_configuration())
        return fail_start();
    syslog(LOG_INFO, "Configuration read successfully!");
    Core::EffectiveSettings::Instance().ResetToConfiguration(configuration().GetAgentSettings());

    const FileTime configurationTime = configuration().GetFileTime();
    if (!configurationTime) {
        syslog(LOG_ERR, "Failed to access config");
        return fail_start();
    }
    if (debug_enabled())
        syslog(LOG_DEBUG, "Computer id: %s", computer_identifier.get().c_str());

    persistent_storage = std::make_unique<Core::PersistentStorage>(kAgentDatabase);
    if (std::strcmp(kBuildBrand, kProductWord) == 0)
        install_backup_agent_task =
            std::make_shared<Actions::InstallMerrowBackupAgentTask>(remote_environment(), *persistent_storage);
    agent_communication_listener = std::make_unique<Core::AgentCommunicationListener>(
        util_factory, computer_identifier.get(), ask_agent_communication);
    notification_manager = std::make_unique<NotificationManager>(daemon_notification_environment());
    automation_ad_hoc = std::make_shared<Actions::AutomationAdHoc>(util_factory, actions_environment());
    automation_tasks = std::make_shared<Actions::AutomationTasks>(actions_environment());
    create_monitors();
    terminal = std::make_unique<Actions::Terminal>(remote_environment());
    if (data_source)
        reporting = data_factory.CreateReporting(util_factory, *data_source, kFirstReportCollectionDelay,
                                                 kReportCollectionPeriod);

    // Each exchange is bounded; a stop requested meanwhile ends the start-up after it.
    refresh_server_features();
    if (!stop_requested())
        request_group_policy_load([] { return computer_identifier.get(); });

    std::time_t startTime = 0;
    if (!stop_requested()) {
        const ConnectionPointer connection(new_connection());
        startTime = get_server_info(*connection);
    }
    start_current_notifications_fetch();

    if (!start_running()) {
        shut_down(0);
        return 0;
    }
    start_workers();
    if (is_running == 1 && data_source)
        start_user_login_watcher();
    if (install_backup_agent_task)
        install_backup_agent_task->StartProcessor();

    if (reporting)
        reporting->StartPeriodicalCollection();

    MainLoopSteps steps;
    steps.now = [] { return std::time(nullptr); };
    steps.sleep = [](int seconds) {
        // Between passes the heap's free pages go back to the system once they add up: giving
        // back and touching again the few of every pass would cost more than they weigh.
        if (seconds > 1 && mallinfo2().fordblks > kKeptFreeHeap)
            malloc_trim(0);
        wait_while_running(std::chrono::seconds(seconds));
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
    MainLoop loop(std::move(steps), startTime, startupNotificationDone, configurationTime);
    const int status = loop.Run();

    shut_down(status);
    return status;
}
