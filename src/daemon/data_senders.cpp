#include "daemon/data_senders.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "config/effective_settings.h"
#include "config/supported_features.h"
#include "daemon/daemon_state.h"
#include "daemon/dispatcher.h"
#include "daemon/record_converters.h"
#include "daemon/registration.h"
#include "daemon/startup.h"
#include "platform/codecs.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/connection.h"
#include "service/server_features_query.h"
#include "version.h"

namespace {

constexpr std::size_t kPingHistoriesFlag = 7;

// Text from outside the daemon, made valid UTF-8 for the request.
std::string clean(const std::string& text)
{
    return Util::SanitizeUtf8(text);
}

int saturate_int(std::uint64_t value)
{
    return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

int truncate_to_int(double value)
{
    if (!(value > INT_MIN))  // NaN too
        return value > 0 ? INT_MAX : (std::isnan(value) ? 0 : INT_MIN);
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(value);
}

std::string first_word(const std::string& command)
{
    return command.substr(0, command.find(' '));
}

// An error while testing (too long a name, a symlink loop, no access) counts as no file.
bool names_existing_entry(const std::string& path)
{
    if (path.empty())
        return false;
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

void fill_fixed_details(Core::ComputerDetails& record)
{
    record.computerType = kComputerTypeLinux;
    record.features = FormatServerFeatures(server_features.Get());
    record.agentCurrentVersion = Version::kBuildNumber;
    record.agentCurrentVersionText = Version::kVersionText;
    record.maintenance = configuration().GetMaintenanceMode();
    record.identifier = clean(computer_identifier.get());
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
            times.push_back({clean(host), last(samples)});
        record.lastPingRoundtripTimes = std::move(times);
        return;
    }
    const auto& [host, samples] = *history->begin();
    record.pingAddress = clean(host);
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
    details->upTime = get_uptime_text();
    return details;
}

void collect_computer_details()
{
    std::shared_ptr<Core::ComputerDetails> details = build_computer_details();
    dispatcher_actions().startThread("send_computer_details_thread",
                                     [details] { send_computer_details_thread(details); });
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

std::vector<Core::RunningProcessRecord> process_records(const std::vector<Types::ProcessInfo>& processes)
{
    std::vector<Core::RunningProcessRecord> records;
    for (const Types::ProcessInfo& process : processes) {
        Core::RunningProcessRecord& record = records.emplace_back();
        const std::string word = first_word(process.command);
        record.id = process.pid;
        record.description = clean(process.command);
        record.threadCount = saturate_int(process.threadCount);
        record.cpuTimeSeconds = std::to_string(process.cpuTime.count()) + " seconds";
        record.cpuPercentage = truncate_to_int(process.cpuUsage * 100);
        record.username = clean(process.user);
        record.privateMemorySize = Util::FormatByteSize(process.residentMemory, 1);
        if (names_existing_entry(word)) {
            const std::filesystem::path path(word);
            record.name = clean(path.filename().string());
            record.fileName = record.name;
            record.filePath = clean(path.parent_path().string()) + "/";
        } else {
            record.name = record.description;
        }
    }
    return records;
}

std::vector<Core::HardDriveRecord> drive_records(const std::vector<Data::DriveData>& drives)
{
    std::vector<Core::HardDriveRecord> records;
    for (const Data::DriveData& drive : drives) {
        Core::HardDriveRecord& record = records.emplace_back();
        record.id = std::to_string(drive.fileSystemId);
        record.name = clean(drive.mountPoint);
        record.description = clean(drive.device + ", " + drive.fileSystemType);
        record.totalSize = Util::FormatByteSize(drive.totalBytes, 1);
        record.freeSize = Util::FormatByteSize(drive.freeBytes, 1);
        record.freePercentage = drive.totalBytes == 0
                                    ? 0
                                    : truncate_to_int(static_cast<double>(drive.freeBytes) * 100.0 /
                                                      static_cast<double>(drive.totalBytes));
        const double megabytes = std::round(static_cast<double>(drive.freeBytes) / 1000000.0);
        record.freeSizeMb = truncate_to_int(megabytes);
    }
    return records;
}

std::vector<Core::NetworkStatusRecord> network_status_records(const std::vector<Data::NetworkInterfaceData>& interfaces,
                                                              const std::vector<Data::InterfaceTrafficData>& traffic)
{
    std::vector<Core::NetworkStatusRecord> records;
    for (const Data::NetworkInterfaceData& adapter : interfaces) {
        const auto rates = std::find_if(traffic.begin(), traffic.end(),
                                        [&](const Data::InterfaceTrafficData& entry) { return entry.name == adapter.name; });
        if (rates == traffic.end())
            continue;
        Core::NetworkStatusRecord& record = records.emplace_back();
        record.id = clean(adapter.name);
        record.name = record.id;
        record.type = clean(adapter.type);
        record.status = adapter.isUp ? "Up" : "Down";
        record.ipAddresses = clean(get_first_ipv4_address(adapter.addresses));
        record.downloadPerSecond = Util::FormatByteSize(rates->receivedBytesPerSecond, 1) + "/s";
        record.uploadPerSecond = Util::FormatByteSize(rates->sentBytesPerSecond, 1) + "/s";
        record.downloadPerSecondValue = saturate_int(rates->receivedBytesPerSecond);
        record.uploadPerSecondValue = saturate_int(rates->sentBytesPerSecond);
    }
    return records;
}

std::vector<Core::InstalledServiceRecord> monitored_service_records(const std::vector<MonitoredServiceState>& services)
{
    std::vector<Core::InstalledServiceRecord> records;
    auto add = [&records](const MonitoredServiceState& state, const std::string& name) {
        Core::InstalledServiceRecord& record = records.emplace_back();
        record.name = clean(name);
        record.displayName = clean(state.service.DisplayName);
        record.status =
            state.isRunning ? Core::ServiceControllerStatus::Running : Core::ServiceControllerStatus::Stopped;
        record.canStop = state.service.CanBeStopped;
        record.isMissed = state.isMissing;
    };
    for (const MonitoredServiceState& state : services) {
        const MonitoredService& service = state.service;
        if (service.Pids.empty()) {
            add(state, service.IsDaemon ? service.Name : service.Path);
            continue;
        }
        for (const int pid : service.Pids)
            add(state, service.IsDaemon ? service.Name : service.Path + " (" + std::to_string(pid) + ")");
    }
    return records;
}

std::vector<Core::InstalledApplicationRecord> application_records(const std::vector<Util::Package>& packages)
{
    std::vector<Core::InstalledApplicationRecord> records;
    for (const Util::Package& package : packages) {
        Core::InstalledApplicationRecord& record = records.emplace_back();
        record.name = clean(package.name);
        record.version = clean(package.version);
    }
    return records;
}

std::vector<Core::SystemFieldRecord> system_field_records(const std::vector<Core::SystemField>& fields)
{
    std::vector<Core::SystemFieldRecord> records;
    for (const Core::SystemField& field : fields)
        records.push_back({field.section, field.json});
    return records;
}

void add_missing_policy_services(std::vector<Data::ServiceData>& services,
                                 const std::vector<ServiceNotificationSettings>& settings)
{
    std::set<std::string> known;
    for (const Data::ServiceData& service : services)
        known.insert(service.name);
    for (const ServiceNotificationSettings& notification : settings) {
        for (const PolicyService& policy : notification.Services) {
            if (!known.insert(policy.Name).second)
                continue;
            Data::ServiceData missing;
            missing.name = policy.Name;
            missing.displayName = policy.Name;
            missing.state = Data::ServiceState::Stopped;
            missing.missed = true;
            services.push_back(std::move(missing));
        }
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
    if (!connection.setNetworkHistory(computer_identifier.get(), clean(interfaceId), traffic.sent, traffic.received))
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
            cleaned.emplace(clean(host), samples);
        if (!connection.setPingHistories(computer_identifier.get(), cleaned))
            syslog(LOG_ERR, "Failed setPingHistories: %s", connection.lastError.c_str());
        return;
    }
    std::string host;
    std::vector<std::int64_t> samples;
    if (!history.empty()) {
        host = clean(history.begin()->first);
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
        service.name = clean(service.name);
        service.displayName = clean(service.displayName);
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
