#include "daemon/data_senders.h"

#include <syslog.h>

#include <exception>

#include "config/effective_settings.h"
#include "config/supported_features.h"
#include "daemon/daemon_state.h"
#include "daemon/record_converters.h"
#include "platform/codecs.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/connection.h"
#include "service/server_features_query.h"
#include "version.h"

namespace {

constexpr std::size_t kPingHistoriesFlag = 7;

void fill_fixed_details(Core::ComputerDetails& record)
{
    record.computerType = kComputerTypeLinux;
    record.features = FormatServerFeatures(server_features.Get());
    record.agentCurrentVersion = Version::kBuildNumber;
    record.agentCurrentVersionText = Version::kVersionText;
    record.maintenance = configuration().GetMaintenanceMode();
    record.identifier = Util::SanitizeUtf8(computer_identifier.get());
    record.cpuUsage = std::to_string(usage_figures.CurrentCpu()) + "%";
    {
        const Monitoring::UsageFigures::Memory memory = usage_figures.CurrentMemory();
        record.freeMemory = Util::FormatByteSize(memory.available, 1);
        record.totalMemory = Util::FormatByteSize(memory.total, 1);
    }
    record.isOnline = true;
}

}  // namespace

MonitorHooks& monitor_hooks()
{
    static MonitorHooks hooks{{}, {}, {}, server_supports_ping_histories, {}, {}};
    return hooks;
}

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

std::shared_ptr<Core::ComputerDetails> build_computer_details()
{
    auto details = std::make_shared<Core::ComputerDetails>();
    fill_fixed_details(*details);
    try {
        const MonitorHooks& hooks = monitor_hooks();
        std::optional<PingHistory> history;
        if (hooks.pingHistory && hooks.pingHasEnabledMonitors && hooks.pingHasEnabledMonitors())
            history = hooks.pingHistory();
        apply_ping_rule(*details, history, hooks.serverSupportsPingHistories);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error during ping history collection: %s", error.what());
    }
    details->upTime = uptime_text(data_source.get());
    return details;
}

bool server_supports_ping_histories()
{
    try {
        const std::unique_ptr<Connection> connection = std::make_unique<Connection>();
        return QueryServerSupportedFeatures(connection, computer_identifier.get())[kPingHistoriesFlag];
    } catch (const std::exception&) {
        return false;
    }
}

void send_computer_details_thread(const std::shared_ptr<Core::ComputerDetails>& details)
{
    Connection connection;
    if (!connection.setComputerDetails(computer_identifier.get(), *details))
        syslog(LOG_ERR, "Error sending computer details: %s", connection.lastError.c_str());
}

void send_processes_thread()
{
    syslog(LOG_DEBUG, "Gathering processes...");
    const std::unique_ptr<Data::IProcesses> list = data_factory.CreateProcesses(util_factory);
    if (!list)
        return;
    const std::vector<Types::ProcessInfo> processes = list->GetProcesses();
    if (processes.empty())
        return;
    const std::vector<Core::RunningProcessRecord> records = process_records(processes);
    Connection connection;
    connection.setProcesses(computer_identifier.get(), records);
}

void send_hard_drives_thread()
{
    syslog(LOG_DEBUG, "Gathering hard drives...");
    if (!data_source || !data_source->GetDriveCollector())
        return;
    const std::optional<std::vector<Data::DriveData>> drives = data_source->GetDriveCollector()->GetDrivesList();
    if (!drives)
        return;
    const std::vector<Core::HardDriveRecord> records = drive_records(*drives);
    Connection connection;
    connection.setHardDrives(computer_identifier.get(), records);
}

void send_cpu_history_thread()
{
    const std::vector<int> history = usage_figures.CpuHistory();
    Connection connection;
    connection.setCPUHistory(computer_identifier.get(), history);
}

void send_memory_history_thread()
{
    const std::vector<int> history = usage_figures.MemoryHistory();
    Connection connection;
    connection.setMemoryHistory(computer_identifier.get(), history);
}

void send_network_statuses_thread()
{
    syslog(LOG_DEBUG, "Gathering network stats...");
    if (!data_source || !data_source->GetNetworkCollector())
        return;
    Data::INetworkCollector& network = *data_source->GetNetworkCollector();
    const std::optional<std::vector<Data::NetworkInterfaceData>> interfaces = network.GetAdapterList();
    const std::optional<std::vector<Data::InterfaceTrafficData>> traffic = network.GetInterfacesTraffic();
    if (!interfaces || interfaces->empty() || !traffic)
        return;
    const std::vector<Core::NetworkStatusRecord> records = network_status_records(*interfaces, *traffic);
    Connection connection;
    if (!connection.setNetworkStatuses(computer_identifier.get(), records) && !connection.lastError.empty())
        syslog(LOG_ERR, "Error sending network statuses: %s", connection.lastError.c_str());
}

void send_network_history_thread(const std::string& interfaceId)
{
    if (interfaceId.empty()) {
        syslog(LOG_ERR, "Can not send network history for empty or null id");
        return;
    }
    const Monitoring::UsageFigures::Traffic traffic = usage_figures.InterfaceTraffic(interfaceId);
    Connection connection;
    if (!connection.setNetworkHistory(computer_identifier.get(), Util::SanitizeUtf8(interfaceId), traffic.sent,
                                      traffic.received))
        syslog(LOG_ERR, "Error sending network history: %s", connection.lastError.c_str());
}

void send_ping_history_thread()
{
    const MonitorHooks& hooks = monitor_hooks();
    if (!hooks.pingHistory)
        return;
    const PingHistory history = hooks.pingHistory();
    Connection connection;
    if (hooks.serverSupportsPingHistories && hooks.serverSupportsPingHistories()) {
        PingHistory cleaned;
        for (const auto& [host, samples] : history)
            cleaned.emplace(Util::SanitizeUtf8(host), samples);
        if (!connection.setPingHistories(computer_identifier.get(), cleaned))
            syslog(LOG_ERR, "Failed setPingHistories: %s", connection.lastError.c_str());
        return;
    }
    std::string host;
    std::vector<std::int64_t> samples;
    if (!history.empty()) {
        host = Util::SanitizeUtf8(history.begin()->first);
        samples = history.begin()->second;
    }
    if (!connection.setPingHistory(computer_identifier.get(), host, samples))
        syslog(LOG_ERR, "Failed setPingHistory: %s", connection.lastError.c_str());
}

void send_installed_applications_thread()
{
    syslog(LOG_DEBUG, "Gathering applications...");
    const std::unique_ptr<Util::IPackageManager> packages = util_factory.CreatePackageManager();
    if (!packages)
        return;
    const std::optional<std::vector<Util::Package>> installed = packages->GetInstalledPackages();
    if (!installed)
        return;
    const std::vector<Core::InstalledApplicationRecord> records = application_records(*installed);
    Connection connection;
    connection.setInstalledApplications(computer_identifier.get(), records);
}

void send_services_thread()
{
    syslog(LOG_DEBUG, "Gathering service statuses...");
    const MonitorHooks& hooks = monitor_hooks();
    if (!hooks.monitoredServices)
        return;
    const std::vector<Core::InstalledServiceRecord> records = monitored_service_records(hooks.monitoredServices());
    Connection connection;
    connection.setServices(computer_identifier.get(), records);
}

void send_all_services_thread()
{
    syslog(LOG_DEBUG, "Gathering all services...");
    const std::unique_ptr<Data::IServices> list = data_factory.CreateServices(util_factory);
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
    Connection connection;
    connection.setAllServices(computer_identifier.get(), records);
}

void send_adapted_system_fields_thread()
{
    if (!system_fields)
        return;
    const std::vector<Core::SystemField> fields = system_fields->GetFields();
    const std::vector<Core::SystemFieldRecord> records = system_field_records(fields);
    // The hash reads the fields again: only for the line.
    if (Log::Debugging())
        Log::Debug("Sending system fields data with hash %s", system_fields->GetHash().c_str());
    Connection connection;
    connection.setAdaptedSystemFields(computer_identifier.get(), records);
}

void reload_custom_communication_thread()
{
    if (agent_communication_listener)
        agent_communication_listener->Reload(true);
}
