#include "daemon/data_senders.h"

#include <syslog.h>

#include <exception>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "config/supported_features.h"
#include "daemon/record_converters.h"
#include "platform/codecs.h"
#include "platform/log.h"
#include "platform/scope_guard.h"
#include "platform/stop_line.h"
#include "platform/strings.h"
#include "service/connection.h"
#include "service/server_features_query.h"
#include "version.h"

namespace {

constexpr std::size_t kPingHistoriesFlag = 7;

void fill_fixed_details(const DaemonContext& context, Core::ComputerDetails& record)
{
    const Monitoring::UsageFigures& figures = context.agent.usageFigures;
    record.computerType = kComputerTypeLinux;
    record.features = FormatServerFeatures(server_features.Get());
    record.agentCurrentVersion = Version::kBuildNumber;
    record.agentCurrentVersionText = Version::kVersionText;
    record.maintenance = configuration().GetMaintenanceMode();
    record.identifier = Util::SanitizeUtf8(context.identifier());
    record.cpuUsage = std::to_string(figures.CurrentCpu()) + "%";
    {
        const Monitoring::UsageFigures::Memory memory = figures.CurrentMemory();
        record.freeMemory = Util::FormatByteSize(memory.available, 1);
        record.totalMemory = Util::FormatByteSize(memory.total, 1);
    }
    record.isOnline = true;
}

// Names in the stop's line an answer whose collection the stop ended before there was anything to send.
void name_collection_stopped(const char* what)
{
    Util::StopLine::Name("%s not sent: the stop ended its collection", what);
}

}  // namespace

void apply_ping_rule(Core::ComputerDetails& record, const std::optional<PingHistory>& history,
                     const std::function<bool()>& supportsPingHistories)
{
    if (!history) {
        record.lastPingRoundtripTime = -2;
        return;
    }
    if (history->empty()) {
        record.lastPingRoundtripTime = -1;
        return;
    }
    auto last = [](const std::vector<std::int64_t>& samples) { return samples.empty() ? -1 : samples.back(); };
    if (supportsPingHistories && supportsPingHistories()) {
        std::vector<Core::PingRoundTrip> times;
        for (const auto& [host, samples] : *history)
            times.push_back({Util::SanitizeUtf8(host), last(samples)});
        record.lastPingRoundtripTimes = std::move(times);
        return;
    }
    const auto& [host, samples] = *history->begin();
    record.pingAddress = Util::SanitizeUtf8(host);
    record.lastPingRoundtripTime = last(samples);
}

std::shared_ptr<Core::ComputerDetails> build_computer_details(const DaemonContext& context)
{
    Agent& agent = context.agent;
    auto details = std::make_shared<Core::ComputerDetails>();
    fill_fixed_details(context, *details);
    try {
        std::optional<PingHistory> history;
        if (agent.pingMonitor && agent.pingMonitor->HasEnabledMonitors())
            history = agent.pingMonitor->GetPingHistory();
        apply_ping_rule(*details, history, [&context] { return server_supports_ping_histories(context); });
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error during ping history collection: %s", error.what());
    }
    details->upTime = uptime_text(agent.dataSource.get());
    return details;
}

bool server_supports_ping_histories(const DaemonContext& context)
{
    try {
        const std::unique_ptr<Connection> connection = context.connect();
        return QueryServerSupportedFeatures(connection, context.identifier())[kPingHistoriesFlag];
    } catch (const std::exception&) {
        return false;
    }
}

void send_computer_details_thread(const DaemonContext& context, const std::shared_ptr<Core::ComputerDetails>& details)
{
    const std::unique_ptr<Connection> connection = context.connect();
    if (!connection->setComputerDetails(context.identifier(), *details) && !connection->stopped())
        syslog(LOG_ERR, "Error sending computer details: %s", connection->lastError.c_str());
}

void send_processes_thread(const DaemonContext& context)
{
    syslog(LOG_DEBUG, "Gathering processes...");
    Agent& agent = context.agent;
    // One ps at a time: a request that comes while a list is being made is answered with it.
    // The list carries an answer: a stop lets it be made and sent within the grace.
    const auto gather = [&agent] {
        const std::unique_ptr<Data::IProcesses> list = agent.dataFactory.CreateProcesses(agent.utilFactory);
        if (!list)
            return std::vector<Core::RunningProcessRecord>{};
        list->CarryResult(agent.stop.GraceEvent());
        return process_records(list->GetProcesses(), agent.stop.GraceEvent());
    };
    const auto send = [&context](const std::vector<Core::RunningProcessRecord>& records) {
        if (records.empty()) {
            if (context.agent.Stopping())
                name_collection_stopped("SetProcesses");
            else
                Log::Debug("No processes to send: the list could not be made");
            return;
        }
        // Also after a stop: the answer goes within the stop's grace.
        const std::unique_ptr<Connection> connection = context.connect();
        connection->setProcesses(context.identifier(), records);
    };
    switch (agent.processLists.Request(gather, send)) {
    case ProcessLists::Taken::Ran:
        break;
    case ProcessLists::Taken::Waits:
        Log::Debug("Process list request waits for the list being made");
        break;
    case ProcessLists::Taken::Dropped:
        syslog(LOG_ERR, "Dropped a process list request: %zu wait for the list being made already",
               Agent::kMaxWaitingProcessLists);
        break;
    }
}

void send_hard_drives_thread(const DaemonContext& context)
{
    syslog(LOG_DEBUG, "Gathering hard drives...");
    Data::IDataSource* source = context.agent.dataSource.get();
    if (!source || !source->GetDriveCollector())
        return;
    std::optional<std::vector<Data::DriveData>> drives;
    {
        CollectionsUnderWay& underWay = context.agent.driveAnswers;
        underWay.Begin();
        const auto end = Util::MakeScopeGuard([&underWay] { underWay.End(); });
        drives = source->GetDriveCollector()->GetDrivesList();
    }
    if (!drives) {
        if (context.agent.Stopping())
            name_collection_stopped("SetHardDrives");
        return;
    }
    const std::vector<Core::HardDriveRecord> records = drive_records(*drives);
    const std::unique_ptr<Connection> connection = context.connect();
    connection->setHardDrives(context.identifier(), records);
}

void send_cpu_history_thread(const DaemonContext& context)
{
    const std::vector<int> history = context.agent.usageFigures.CpuHistory();
    const std::unique_ptr<Connection> connection = context.connect();
    connection->setCPUHistory(context.identifier(), history);
}

void send_memory_history_thread(const DaemonContext& context)
{
    const std::vector<int> history = context.agent.usageFigures.MemoryHistory();
    const std::unique_ptr<Connection> connection = context.connect();
    connection->setMemoryHistory(context.identifier(), history);
}

void send_network_statuses_thread(const DaemonContext& context)
{
    syslog(LOG_DEBUG, "Gathering network stats...");
    Data::IDataSource* source = context.agent.dataSource.get();
    if (!source || !source->GetNetworkCollector())
        return;
    Data::INetworkCollector& network = *source->GetNetworkCollector();
    const std::optional<std::vector<Data::NetworkInterfaceData>> interfaces = network.GetAdapterList();
    const std::optional<std::vector<Data::InterfaceTrafficData>> traffic = network.GetInterfacesTraffic();
    if (!interfaces || interfaces->empty() || !traffic)
        return;
    const std::vector<Core::NetworkStatusRecord> records = network_status_records(*interfaces, *traffic);
    const std::unique_ptr<Connection> connection = context.connect();
    if (!connection->setNetworkStatuses(context.identifier(), records) && !connection->lastError.empty() &&
        !connection->stopped())
        syslog(LOG_ERR, "Error sending network statuses: %s", connection->lastError.c_str());
}

void send_network_history_thread(const DaemonContext& context, const std::string& interfaceId)
{
    if (interfaceId.empty()) {
        syslog(LOG_ERR, "Can not send network history for empty or null id");
        return;
    }
    const Monitoring::UsageFigures::Traffic traffic = context.agent.usageFigures.InterfaceTraffic(interfaceId);
    const std::unique_ptr<Connection> connection = context.connect();
    if (!connection->setNetworkHistory(context.identifier(), Util::SanitizeUtf8(interfaceId), traffic.sent,
                                       traffic.received) &&
        !connection->stopped())
        syslog(LOG_ERR, "Error sending network history: %s", connection->lastError.c_str());
}

void send_ping_history_thread(const DaemonContext& context)
{
    Agent& agent = context.agent;
    if (!agent.pingMonitor)
        return;
    const PingHistory history = agent.pingMonitor->GetPingHistory();
    const std::unique_ptr<Connection> connection = context.connect();
    if (server_supports_ping_histories(context)) {
        PingHistory cleaned;
        for (const auto& [host, samples] : history)
            cleaned.emplace(Util::SanitizeUtf8(host), samples);
        if (!connection->setPingHistories(context.identifier(), cleaned) && !connection->stopped())
            syslog(LOG_ERR, "Failed setPingHistories: %s", connection->lastError.c_str());
        return;
    }
    std::string host;
    std::vector<std::int64_t> samples;
    if (!history.empty()) {
        host = Util::SanitizeUtf8(history.begin()->first);
        samples = history.begin()->second;
    }
    if (!connection->setPingHistory(context.identifier(), host, samples) && !connection->stopped())
        syslog(LOG_ERR, "Failed setPingHistory: %s", connection->lastError.c_str());
}

void send_installed_applications_thread(const DaemonContext& context)
{
    syslog(LOG_DEBUG, "Gathering applications...");
    const std::unique_ptr<Util::IPackageManager> packages = context.agent.utilFactory.CreatePackageManager();
    if (!packages)
        return;
    const std::optional<std::vector<Util::Package>> installed = packages->GetInstalledPackages();
    if (!installed)
        return;
    const std::vector<Core::InstalledApplicationRecord> records = application_records(*installed);
    const std::unique_ptr<Connection> connection = context.connect();
    connection->setInstalledApplications(context.identifier(), records);
}

void send_services_thread(const DaemonContext& context)
{
    syslog(LOG_DEBUG, "Gathering service statuses...");
    const Agent& agent = context.agent;
    if (!agent.serviceMonitor)
        return;
    const std::vector<Core::InstalledServiceRecord> records =
        monitored_service_records(agent.serviceMonitor->GetServiceStates());
    const std::unique_ptr<Connection> connection = context.connect();
    connection->setServices(context.identifier(), records);
}

void send_all_services_thread(const DaemonContext& context)
{
    syslog(LOG_DEBUG, "Gathering all services...");
    Agent& agent = context.agent;
    const std::unique_ptr<Data::IServices> list = agent.dataFactory.CreateServices(agent.utilFactory);
    if (!list)
        return;
    std::optional<std::vector<Data::ServiceData>> services = list->GetServices();
    if (!services)
        return;
    add_missing_policy_services(*services, Core::EffectiveSettings::Instance().GetServiceNotificationSettings());
    for (Data::ServiceData& service : *services) {
        service.name = Util::SanitizeUtf8(service.name);
        service.displayName = Util::SanitizeUtf8(service.displayName);
    }
    const std::vector<Core::InstalledServiceRecord> records = convert_services(*services);
    const std::unique_ptr<Connection> connection = context.connect();
    connection->setAllServices(context.identifier(), records);
}

void send_adapted_system_fields_thread(const DaemonContext& context)
{
    Core::SystemFields* systemFields = context.agent.systemFields.get();
    if (!systemFields)
        return;
    const std::vector<Core::SystemField> fields = systemFields->GetFields();
    const std::vector<Core::SystemFieldRecord> records = system_field_records(fields);
    // The hash reads the fields again: only for the line.
    if (Log::Debugging())
        Log::Debug("Sending system fields data with hash %s", systemFields->GetHash().c_str());
    const std::unique_ptr<Connection> connection = context.connect();
    connection->setAdaptedSystemFields(context.identifier(), records);
}

void reload_custom_communication_thread(const DaemonContext& context)
{
    if (context.agent.communicationListener)
        context.agent.communicationListener->Reload(true);
}
