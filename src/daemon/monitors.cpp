#include "daemon/monitors.h"

#include <syslog.h>

#include "config/effective_settings.h"
#include "daemon/daemon_state.h"
#include "daemon/data_senders.h"
#include "daemon/kill_process.h"
#include "monitoring/port_probes.h"
#include "monitoring/watchers.h"
#include "platform/detached_thread.h"
#include "platform/log.h"

namespace {

constexpr auto kCertificatePeriod = std::chrono::seconds(150);
constexpr auto kWebSitePeriod = std::chrono::seconds(15);
constexpr auto kPortPeriod = std::chrono::seconds(15);

void fire(const Notification& notification)
{
    if (notification_manager)
        notification_manager->Fire(notification);
}

ServiceEnvironment service_environment()
{
    ServiceEnvironment env;
    env.policies = [] { return Core::EffectiveSettings::Instance().GetServiceNotificationSettings(); };
    env.configured = [] { return configuration().GetMonitoredServices(); };
    env.stoppedEnabled = [] { return configuration().GetServiceStoppedEnabled(); };
    env.stoppedMinutes = [] { return configuration().GetServiceStoppedMinutes(); };
    env.stoppedPriority = [] { return configuration().GetServiceStoppedPriority(); };
    env.computerName = [] { return configuration().GetComputerName(); };
    env.groupName = [] { return configuration().GetGroupName(); };
    env.fire = fire;
    env.findPids = [](const std::string& name) { return find_pids_by_name(name.c_str()); };
    env.terminate = [](int pid) { return terminate_process(pid, stop_token); };
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.toolPath = init_tool_path;
    env.running = [] { return stop_token.Running(); };
    return env;
}

PingEnvironment ping_environment()
{
    PingEnvironment env;
    env.pingSettings = [] { return Core::EffectiveSettings::Instance().GetPingSettings(); };
    env.pingResponses = [] { return configuration().GetPingResponses(); };
    env.computerName = [] { return configuration().GetComputerName(); };
    env.groupName = [] { return configuration().GetGroupName(); };
    env.fire = [](const Notification& notification) {
        return notification_manager ? notification_manager->Fire(notification) : 0;
    };
    env.now = [] { return std::chrono::system_clock::now(); };
    env.running = [] { return stop_token.Running(); };
    return env;
}

WatcherEnvironment watcher_environment()
{
    WatcherEnvironment env = real_probes();
    env.running = [] { return stop_token.Running(); };
    env.certificates = [] { return configuration().GetCertificates(); };
    env.websites = [] { return configuration().GetWebSites(); };
    env.ports = [] { return configuration().GetMonitoredPorts(); };
    return env;
}

// Runs the command body on the service monitor, then a refresh.
void service_command(const std::string& text, void (Monitoring::Services::*command)(const std::string&))
{
    if (!service_monitor)
        return;
    (service_monitor.get()->*command)(text);
    create_detached_thread(service_watcher_thread);
}

}  // namespace

void create_monitors()
{
    Data::InitSystem initSystem = Data::InitSystem::NONE;
    if (const std::unique_ptr<Data::IServices> services = data_factory.CreateServices(util_factory))
        initSystem = services->GetInitSystem();
    service_monitor = std::make_unique<Monitoring::Services>(initSystem, util_factory.CreateProcessFactory(),
                                                             service_environment());
    ping_monitor = std::make_unique<Monitoring::Ping>(util_factory.CreateProcessFactory(), ping_environment());

    MonitorHooks& hooks = monitor_hooks();
    hooks.pingHasEnabledMonitors = [] { return ping_monitor && ping_monitor->HasEnabledMonitors(); };
    hooks.pingHistory = [] { return ping_monitor ? ping_monitor->GetPingHistory() : PingHistory{}; };
    hooks.pingResponses = [] { return ping_monitor ? ping_monitor->GetPingResponses() : PingResponseStates{}; };
    hooks.pingResponseHistory = [] {
        return ping_monitor ? ping_monitor->GetPingResponseHistory() : std::map<std::string, std::vector<std::int64_t>>{};
    };
    hooks.monitoredServices = [] {
        return service_monitor ? service_monitor->GetServiceStates() : std::vector<Monitoring::ServiceState>{};
    };
}

void release_monitors()
{
    MonitorHooks& hooks = monitor_hooks();
    hooks.pingHasEnabledMonitors = nullptr;
    hooks.pingHistory = nullptr;
    hooks.pingResponses = nullptr;
    hooks.pingResponseHistory = nullptr;
    hooks.monitoredServices = nullptr;
    service_monitor.reset();
    ping_monitor.reset();
}

void release_watcher_tables()
{
    port_results.Clear();
    certificate_results.Clear();
    website_results.Clear();
    website_response_history.Clear();
}

void service_watcher_thread()
{
    Log::Debug("service_watcher_thread");
    if (service_monitor)
        service_monitor->CollectData();
}

void ping_watcher_thread()
{
    Log::Debug("ping_watcher_thread");
    if (ping_monitor)
        ping_monitor->CollectData();
}

void start_service_command_thread(const std::string& text)
{
    service_command(text, &Monitoring::Services::StartService);
}

void stop_service_command_thread(const std::string& text)
{
    service_command(text, &Monitoring::Services::StopService);
}

void restart_service_command_thread(const std::string& text)
{
    service_command(text, &Monitoring::Services::RestartService);
}

std::vector<std::shared_ptr<Watcher>> collection_watchers()
{
    return {
        std::make_shared<Watcher>(
            "service_watcher_thread", Watcher::kEveryPass, [] { return service_monitor && service_monitor->HasTargets(); },
            service_watcher_thread,
            [] {
                if (service_monitor)
                    service_monitor->ClearStates();
            }),
        std::make_shared<Watcher>(
            "ping_watcher_thread", Watcher::kEveryPass, [] { return ping_monitor && ping_monitor->HasEnabledMonitors(); },
            ping_watcher_thread,
            [] {
                if (ping_monitor)
                    ping_monitor->PruneHistory();
            }),
        std::make_shared<Watcher>(
            "certificate_watcher_thread", kCertificatePeriod, [] { return !configuration().GetCertificates().empty(); },
            [] { run_certificate_watcher(watcher_environment()); }, [] { certificate_results.Clear(); }),
        std::make_shared<Watcher>(
            "website_watcher_thread", kWebSitePeriod, [] { return !configuration().GetWebSites().empty(); },
            [] { run_website_watcher(watcher_environment()); }, [] { website_results.Clear(); }),
        std::make_shared<Watcher>(
            "port_watcher_thread", kPortPeriod, [] { return !configuration().GetMonitoredPorts().empty(); },
            [] { run_port_watcher(watcher_environment()); }, [] { port_results.Clear(); }),
    };
}

std::vector<std::function<void()>> watcher_alert_checks(const AlertEnvironment& env)
{
    WatchAlertSettings settings;
    settings.websiteEnabled = [] { return configuration().GetWebSiteNotAvailableEnabled(); };
    settings.websiteMinutes = [] { return configuration().GetWebSiteNotAvailableMinutes(); };
    settings.websitePriority = [] { return configuration().GetWebSiteNotAvailablePriority(); };
    settings.certificateEnabled = [] { return configuration().GetSslCertificateExpirationEnabled(); };
    settings.certificateInterval = [] { return configuration().GetSslCertificateExpirationDays(); };
    settings.certificatePriority = [] { return configuration().GetSslCertificateExpirationPriority(); };
    const auto alerts = std::make_shared<WatchAlerts>(env, settings);
    return {
        [alerts] { alerts->CheckForClosedPorts(); },
        [] {
            if (service_monitor)
                service_monitor->CheckForStoppedServices(computer_identifier.get());
        },
        [] {
            if (ping_monitor)
                ping_monitor->CheckForPingResponses(computer_identifier.get());
        },
        [alerts] { alerts->CheckForCertificateExpiration(); },
        [alerts] { alerts->CheckForUnavailableWebsites(); },
    };
}
