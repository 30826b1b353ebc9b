#include "daemon/environments.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "daemon/kill_process.h"
#include "daemon/record_converters.h"
#include "monitoring/notification.h"
#include "monitoring/port_probes.h"
#include "platform/background_threads.h"
#include "platform/mount_gates.h"
#include "platform/stop_line.h"
#include "service/connection.h"

namespace {

// Hands a notification to the manager, while there is one.
int fire_notification(Agent& agent, const Notification& notification)
{
    return agent.notifications ? agent.notifications->Fire(notification) : 0;
}

}  // namespace

Actions::Environment actions_environment(const DaemonContext& context)
{
    Actions::Environment environment;
    environment.connect = [&context] { return context.connect(); };
    environment.computerIdentifier = [&context] { return context.identifier(); };
    environment.pause = [&context](std::chrono::milliseconds duration) { return context.agent.stop.WaitFor(duration); };
    environment.stop = &context.agent.stop;
    // The senders: one that cannot start now starts once a thread has ended.
    environment.startThread = [](std::function<void()> body) {
        return Util::BackgroundThreads::Instance().StartWhenPossible(std::move(body), "action");
    };
    environment.processes = [&context] { return context.agent.utilFactory.CreateProcessFactory(); };
    // A view takes its place on the file system its calls go to.
    environment.moveView = [](const Util::Mount& to, std::function<void()> rest) {
        return Util::BackgroundThreads::MoveOn({Util::FileSystemOf(to), to.point}, std::move(rest));
    };
    return environment;
}

NotificationEnvironment notification_environment(const DaemonContext& context)
{
    NotificationEnvironment env = default_notification_environment();
    env.send = [&context](const Notification& notification, std::string& error) {
        const std::unique_ptr<Connection> connection = context.connect();
        if (connection->sendNotification(notification_record(notification)))
            return true;
        error = connection->stopped() ? std::string() : connection->lastError;
        // One that fails once the stop has begun goes with no later fire: the stop's line names it
        // (one the stop cut, its exchange has named).
        if (!connection->stopped() && context.agent.Stopping())
            Util::StopLine::Name("notification %s %s: %s", notification.identifier.c_str(),
                                 connection->requestSent() ? "not confirmed" : "not sent",
                                 connection->lastError.c_str());
        return false;
    };
    return env;
}

CollectionEnvironment collection_environment(const DaemonContext& context)
{
    CollectionEnvironment env;
    env.dataSource = [&context] { return context.agent.dataSource.get(); };
    env.registerInterfaces = [&context](const InterfacePairs& pairs) {
        const std::unique_ptr<Connection> connection = context.connect();
        return connection->registerNetworkInterfacesV2(context.identifier(), pairs);
    };
    env.startThread = [](std::function<void()> body) {
        return Util::BackgroundThreads::Instance().Start(std::move(body));
    };
    env.now = [] { return std::chrono::steady_clock::now(); };
    return env;
}

AlertEnvironment alert_environment(const DaemonContext& context)
{
    Agent& agent = context.agent;
    AlertEnvironment env;
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.wallTime = [] { return std::time(nullptr); };
    env.computerName = [] { return configuration().GetComputerName(); };
    env.groupName = [] { return configuration().GetGroupName(); };
    env.computerIdentifier = [&context] { return context.identifier(); };
    env.resourceSettings = [] { return Core::EffectiveSettings::Instance().GetResourceNotificationSettings(); };
    env.storageSettings = [] { return Core::EffectiveSettings::Instance().GetStorageNotificationSettings(); };
    env.localDiskSettings = [] { return configuration().GetLowHddSpaceNotifications(); };
    env.cpuUsage = [&agent] { return agent.usageFigures.CurrentCpu(); };
    env.memory = [&agent] {
        const Monitoring::UsageFigures::Memory memory = agent.usageFigures.CurrentMemory();
        return MemoryFigures{memory.available, memory.total};
    };
    env.drives = [&agent]() -> std::optional<std::vector<Data::DriveData>> {
        if (!agent.dataSource || !agent.dataSource->GetDriveCollector())
            return std::nullopt;
        return agent.dataSource->GetDriveCollector()->GetDrivesList();
    };
    env.processes = [&agent]() -> std::vector<Types::ProcessInfo> {
        const std::unique_ptr<Data::IProcesses> processes = agent.dataFactory.CreateProcesses(agent.utilFactory);
        return processes ? processes->GetProcesses() : std::vector<Types::ProcessInfo>{};
    };
    env.startThread = [](std::function<void()> body) {
        return Util::BackgroundThreads::Instance().Start(std::move(body), kTopProcessesThreadName);
    };
    env.fire = [&agent](const Notification& notification) { fire_notification(agent, notification); };
    env.running = [&agent] { return agent.stop.Running(); };
    return env;
}

WorkerPacing worker_pacing(const DaemonContext& context)
{
    const Util::StopToken& stop = context.agent.stop;
    WorkerPacing pacing;
    pacing.running = [&stop] { return stop.Running(); };
    pacing.now = [] { return std::chrono::steady_clock::now(); };
    pacing.wallTime = [] { return std::time(nullptr); };
    pacing.sleep = [&stop](std::chrono::steady_clock::duration pause) {
        return stop.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(pause));
    };
    return pacing;
}

ServiceEnvironment service_environment(const DaemonContext& context)
{
    Agent& agent = context.agent;
    ServiceEnvironment env;
    env.policies = [] { return Core::EffectiveSettings::Instance().GetServiceNotificationSettings(); };
    env.configured = [] { return configuration().GetMonitoredServices(); };
    env.stoppedEnabled = [] { return configuration().GetServiceStoppedEnabled(); };
    env.stoppedMinutes = [] { return configuration().GetServiceStoppedMinutes(); };
    env.stoppedPriority = [] { return configuration().GetServiceStoppedPriority(); };
    env.computerName = [] { return configuration().GetComputerName(); };
    env.groupName = [] { return configuration().GetGroupName(); };
    env.fire = [&agent](const Notification& notification) { fire_notification(agent, notification); };
    env.findPids = [](const std::string& name) { return find_pids_by_name(name.c_str()); };
    env.terminate = [&agent](int pid) { return terminate_process(pid, agent.stop); };
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.toolPath = init_tool_path;
    env.running = [&agent] { return agent.stop.Running(); };
    return env;
}

PingEnvironment ping_environment(const DaemonContext& context)
{
    Agent& agent = context.agent;
    PingEnvironment env;
    env.pingSettings = [] { return Core::EffectiveSettings::Instance().GetPingSettings(); };
    env.pingResponses = [] { return configuration().GetPingResponses(); };
    env.computerName = [] { return configuration().GetComputerName(); };
    env.groupName = [] { return configuration().GetGroupName(); };
    env.fire = [&agent](const Notification& notification) { return fire_notification(agent, notification); };
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.running = [&agent] { return agent.stop.Running(); };
    return env;
}

WatcherEnvironment watcher_environment(const DaemonContext& context)
{
    const Util::StopToken& stop = context.agent.stop;
    WatcherEnvironment env = real_probes();
    env.running = [&stop] { return stop.Running(); };
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.certificateExpiring = [](const SslCertificateCheck& check) {
        return certificate_expiring(check, configuration().GetSslCertificateExpirationDays(), std::time(nullptr));
    };
    env.startThread = [](std::function<void()> body) {
        return Util::BackgroundThreads::Instance().Start(std::move(body), kCertificateProbeThreadName);
    };
    env.certificates = [] { return configuration().GetCertificates(); };
    env.websites = [] { return configuration().GetWebSites(); };
    env.ports = [] { return configuration().GetMonitoredPorts(); };
    return env;
}

StatusReportSources status_report_sources(const DaemonContext& context)
{
    Agent& agent = context.agent;
    StatusReportSources sources;
    sources.computerName = [] { return configuration().GetComputerName(); };
    sources.groupName = [] { return configuration().GetGroupName(); };
    sources.uptime = [&agent] { return uptime_text(agent.dataSource.get()); };
    sources.cpuUsage = [&agent] { return agent.usageFigures.CurrentCpu(); };
    sources.memory = [&agent] {
        const Monitoring::UsageFigures::Memory memory = agent.usageFigures.CurrentMemory();
        return std::make_pair(memory.available, memory.total);
    };
    if (agent.dataSource) {
        Data::IDataSource& source = *agent.dataSource;
        sources.sessionCount = [&source]() -> std::optional<std::size_t> {
            if (!source.GetOsCollector())
                return std::nullopt;
            const auto sessions = source.GetOsCollector()->GetLoggedInUsers();
            return sessions ? std::optional<std::size_t>(sessions->size()) : std::nullopt;
        };
        sources.drives = [&source]() -> std::optional<std::vector<Data::DriveData>> {
            if (!source.GetDriveCollector())
                return std::nullopt;
            return source.GetDriveCollector()->GetDrivesList();
        };
        sources.adapters = [&source]() -> std::optional<std::vector<Data::NetworkInterfaceData>> {
            if (!source.GetNetworkCollector())
                return std::nullopt;
            return source.GetNetworkCollector()->GetAdapterList();
        };
        sources.traffic = [&source]() -> std::optional<std::vector<Data::InterfaceTrafficData>> {
            if (!source.GetNetworkCollector())
                return std::nullopt;
            return source.GetNetworkCollector()->GetInterfacesTraffic();
        };
    }
    if (agent.pingMonitor) {
        sources.pingEnabled = [&agent] { return agent.pingMonitor && agent.pingMonitor->HasEnabledMonitors(); };
        sources.pingTimes = [&agent] { return agent.pingMonitor ? agent.pingMonitor->GetPingHistory() : PingTimes{}; };
        sources.pingResponses = [&agent] {
            return agent.pingMonitor ? agent.pingMonitor->GetPingResponses() : PingResponseStates{};
        };
    }
    sources.configuredPingResponses = [] { return configuration().GetPingResponses(); };
    return sources;
}

SelfUpdateEnvironment self_update_environment(const DaemonContext& context)
{
    Agent& agent = context.agent;
    SelfUpdateEnvironment env;
    env.configuration = []() -> Core::Configuration& { return configuration(); };
    env.connect = [&context] { return context.connect(); };
    env.stopping = [&agent] { return !agent.stop.Running(); };
    env.stopEvent = agent.stop.Event();
    env.daemonPath = [&agent] { return agent.programPath; };
    env.daemonPid = [&agent] { return agent.mainPid.load(); };
    env.identity = [&agent] { return agent.identity.get(); };
    env.handOver = [&agent] {
        agent.skipShutdownNotification = true;
        agent.stop.Request();
    };
    env.storage = [&agent] { return agent.storage.get(); };
    return env;
}
