#include "daemon/monitors.h"

#include "config/configuration.h"
#include "daemon/environments.h"
#include "monitoring/watchers.h"
#include "platform/background_threads.h"
#include "platform/log.h"

namespace {

constexpr auto kCertificatePeriod = std::chrono::seconds(150);
constexpr auto kWebSitePeriod = std::chrono::seconds(15);
constexpr auto kPortPeriod = std::chrono::seconds(15);

// Runs the command body on the service monitor, then a refresh.
void service_command(Agent& agent, const std::string& text, void (Monitoring::Services::*command)(const std::string&))
{
    if (!agent.serviceMonitor)
        return;
    (agent.serviceMonitor.get()->*command)(text);
    Util::BackgroundThreads::Instance().Start([&agent] { service_watcher_thread(agent); });
}

}  // namespace

void create_monitors(const DaemonContext& context)
{
    Agent& agent = context.agent;
    Data::InitSystem initSystem = Data::InitSystem::NONE;
    if (const std::unique_ptr<Data::IServices> services = agent.dataFactory.CreateServices(agent.utilFactory))
        initSystem = services->GetInitSystem();
    agent.serviceMonitor = std::make_unique<Monitoring::Services>(initSystem, agent.utilFactory.CreateProcessFactory(),
                                                                  service_environment(context));
    agent.pingMonitor =
        std::make_unique<Monitoring::Ping>(agent.utilFactory.CreateProcessFactory(), ping_environment(context));
}

void release_monitors(Agent& agent)
{
    agent.serviceMonitor.reset();
    agent.pingMonitor.reset();
}

void release_watcher_tables()
{
    port_results.Clear();
    certificate_results.Clear();
    website_results.Clear();
    website_response_history.Clear();
}

void service_watcher_thread(Agent& agent)
{
    Log::Debug("service_watcher_thread");
    if (agent.serviceMonitor)
        agent.serviceMonitor->CollectData();
}

void ping_watcher_thread(Agent& agent)
{
    Log::Debug("ping_watcher_thread");
    if (agent.pingMonitor)
        agent.pingMonitor->CollectData();
}

void start_service_command_thread(const DaemonContext& context, const std::string& text)
{
    service_command(context.agent, text, &Monitoring::Services::StartService);
}

void stop_service_command_thread(const DaemonContext& context, const std::string& text)
{
    service_command(context.agent, text, &Monitoring::Services::StopService);
}

void restart_service_command_thread(const DaemonContext& context, const std::string& text)
{
    service_command(context.agent, text, &Monitoring::Services::RestartService);
}

std::vector<std::shared_ptr<Watcher>> collection_watchers(const DaemonContext& context)
{
    Agent& agent = context.agent;
    return {
        std::make_shared<Watcher>(
            "service_watcher_thread", Watcher::kEveryPass,
            [&agent] { return agent.serviceMonitor && agent.serviceMonitor->HasTargets(); },
            [&agent] { service_watcher_thread(agent); },
            [&agent] {
                if (agent.serviceMonitor)
                    agent.serviceMonitor->ClearStates();
            }),
        std::make_shared<Watcher>(
            "ping_watcher_thread", Watcher::kEveryPass,
            [&agent] { return agent.pingMonitor && agent.pingMonitor->HasEnabledMonitors(); },
            [&agent] { ping_watcher_thread(agent); },
            [&agent] {
                if (agent.pingMonitor)
                    agent.pingMonitor->PruneHistory();
            }),
        std::make_shared<Watcher>(
            "certificate_watcher_thread", kCertificatePeriod, [] { return !configuration().GetCertificates().empty(); },
            [&context] { run_certificate_watcher(watcher_environment(context)); }, [] { certificate_results.Clear(); }),
        std::make_shared<Watcher>(
            "website_watcher_thread", kWebSitePeriod, [] { return !configuration().GetWebSites().empty(); },
            [&context] { run_website_watcher(watcher_environment(context)); }, [] { website_results.Clear(); }),
        std::make_shared<Watcher>(
            "port_watcher_thread", kPortPeriod, [] { return !configuration().GetMonitoredPorts().empty(); },
            [&context] { run_port_watcher(watcher_environment(context)); }, [] { port_results.Clear(); }),
    };
}

std::vector<std::function<void()>> watcher_alert_checks(const DaemonContext& context, const AlertEnvironment& env)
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
        [&context] {
            if (context.agent.serviceMonitor)
                context.agent.serviceMonitor->CheckForStoppedServices(context.identifier());
        },
        [&context] {
            if (context.agent.pingMonitor)
                context.agent.pingMonitor->CheckForPingResponses(context.identifier());
        },
        [alerts] { alerts->CheckForCertificateExpiration(); },
        [alerts] { alerts->CheckForUnavailableWebsites(); },
    };
}
