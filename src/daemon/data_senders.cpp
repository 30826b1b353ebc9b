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
#include "platform/strings.h"
#include "service/connection.h"
#include "service/server_features_query.h"

namespace {

constexpr int kAgentVersion = 2024041801;
constexpr char kAgentVersionText[] = "9.6";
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

ns1__ComputerDetails& fill_fixed_details(ComputerDetailsRecord& details)
{
    ns1__ComputerDetails& record = details.record;
    record.ComputerType = kComputerTypeLinux;
    record.Features = details.Text(FormatServerFeatures(server_features.Get()));
    record.AgentCurrentVersion = kAgentVersion;
    record.AgentCurrentVersionText = details.Text(kAgentVersionText);
    record.Maintenance = configuration().GetMaintenanceMode();
    record.Identifier = details.Text(clean(computer_identifier.get()));
    record.CPUUsage = details.Text(std::to_string(usage_figures.CurrentCpu()) + "%");
    {
        const Monitoring::UsageFigures::Memory memory = usage_figures.CurrentMemory();
        record.FreeMemory = details.Text(Util::FormatByteSize(memory.available, 1));
        record.TotalMemory = details.Text(Util::FormatByteSize(memory.total, 1));
    }
    record.IsOnline = true;
    return record;
}

}  // namespace

MonitorHooks& monitor_hooks()
{
    static MonitorHooks hooks{{}, {}, {}, server_supports_ping_histories, {}, {}};
    return hooks;
}

void apply_ping_rule(ComputerDetailsRecord& details, const std::optional<PingHistory>& history,
                     const std::function<bool()>& supportsPingHistories)
{
    ns1__ComputerDetails& record = details.record;
    if (!history) {
        record.LastPingRoundtripTime = -2;
        return;
    }
    if (history->empty()) {
        record.LastPingRoundtripTime = -1;
        return;
    }
    auto last = [](const std::vector<std::int64_t>& samples) { return samples.empty() ? -1 : samples.back(); };
    if (supportsPingHistories && supportsPingHistories()) {
        for (const auto& [host, samples] : *history) {
            ns1__PingLastRoundTripTimeResult& result = details.pingResults.emplace_back();
            result.Address = details.Text(clean(host));
            result.LastRoundTripTime = last(samples);
            details.pingTimes.PingLastRoundTripTimeResult.push_back(&result);
        }
        record.LastPingRoundtripTimes = &details.pingTimes;
        return;
    }
    const auto& [host, samples] = *history->begin();
    record.PingAddress = details.Text(clean(host));
    record.LastPingRoundtripTime = last(samples);
}

std::shared_ptr<ComputerDetailsRecord> build_computer_details()
{
    auto details = std::make_shared<ComputerDetailsRecord>();
    ns1__ComputerDetails& record = fill_fixed_details(*details);
    try {
        const MonitorHooks& hooks = monitor_hooks();
        std::optional<PingHistory> history;
        if (hooks.pingHistory && hooks.pingHasEnabledMonitors && hooks.pingHasEnabledMonitors())
            history = hooks.pingHistory();
        apply_ping_rule(*details, history, hooks.serverSupportsPingHistories);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error during ping history collection: %s", error.what());
    }
    record.UpTime = details->Text(get_uptime_text());
    return details;
}

void collect_computer_details()
{
    std::shared_ptr<ComputerDetailsRecord> details = build_computer_details();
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

RecordSet<ns1__RunningProcess> process_records(const std::vector<Types::ProcessInfo>& processes)
{
    RecordSet<ns1__RunningProcess> set;
    for (const Types::ProcessInfo& process : processes) {
        ns1__RunningProcess& record = set.records.emplace_back();
        const std::string command = clean(process.command);
        const std::string word = first_word(process.command);
        record.Id = process.pid;
        record.Description = set.Text(command);
        record.NoThreads = saturate_int(process.threadCount);
        record.CPUTimeSeconds = set.Text(std::to_string(process.cpuTime.count()) + " seconds");
        record.CPUPercentage = truncate_to_int(process.cpuUsage * 100);
        record.Username = set.Text(clean(process.user));
        record.PrivateMemorySize = set.Text(Util::FormatByteSize(process.residentMemory, 1));
        if (names_existing_entry(word)) {
            const std::filesystem::path path(word);
            const std::string name = clean(path.filename().string());
            record.Name = set.Text(name);
            record.FileName = set.Text(name);
            record.FilePath = set.Text(clean(path.parent_path().string()) + "/");
        } else {
            record.Name = record.Description;
            record.FileName = set.Text("");
            record.FilePath = record.FileName;
        }
    }
    return set;
}

RecordSet<ns1__HardDrive> drive_records(const std::vector<Data::DriveData>& drives)
{
    RecordSet<ns1__HardDrive> set;
    for (const Data::DriveData& drive : drives) {
        ns1__HardDrive& record = set.records.emplace_back();
        record.Id = set.Text(std::to_string(drive.fileSystemId));
        record.Name = set.Text(clean(drive.mountPoint));
        record.Description = set.Text(clean(drive.device + ", " + drive.fileSystemType));
        record.TotalSize = set.Text(Util::FormatByteSize(drive.totalBytes, 1));
        record.FreeSize = set.Text(Util::FormatByteSize(drive.freeBytes, 1));
        record.FreePercentage = drive.totalBytes == 0
                                    ? 0
                                    : truncate_to_int(static_cast<double>(drive.freeBytes) * 100.0 /
                                                      static_cast<double>(drive.totalBytes));
        const double megabytes = std::round(static_cast<double>(drive.freeBytes) / 1000000.0);
        record.FreeSizeMB = truncate_to_int(megabytes);
    }
    return set;
}

RecordSet<ns1__NetworkStatus> network_status_records(const std::vector<Data::NetworkInterfaceData>& interfaces,
                                                     const std::vector<Data::InterfaceTrafficData>& traffic)
{
    RecordSet<ns1__NetworkStatus> set;
    for (const Data::NetworkInterfaceData& adapter : interfaces) {
        const auto rates = std::find_if(traffic.begin(), traffic.end(),
                                        [&](const Data::InterfaceTrafficData& entry) { return entry.name == adapter.name; });
        if (rates == traffic.end())
            continue;
        ns1__NetworkStatus& record = set.records.emplace_back();
        record.Id = set.Text(clean(adapter.name));
        record.Name = record.Id;
        record.Type = set.Text(clean(adapter.type));
        record.Status = set.Text(adapter.isUp ? "Up" : "Down");
        record.IPAddresses = set.Text(clean(get_first_ipv4_address(adapter.addresses)));
        record.DownloadPerSecond = set.Text(Util::FormatByteSize(rates->receivedBytesPerSecond, 1) + "/s");
        record.UploadPerSecond = set.Text(Util::FormatByteSize(rates->sentBytesPerSecond, 1) + "/s");
        record.DownloadPerSecondValue = saturate_int(rates->receivedBytesPerSecond);
        record.UploadPerSecondValue = saturate_int(rates->sentBytesPerSecond);
    }
    return set;
}

RecordSet<ns1__InstalledService> monitored_service_records(const std::vector<MonitoredServiceState>& services)
{
    RecordSet<ns1__InstalledService> set;
    auto add = [&set](const MonitoredServiceState& state, const std::string& name) {
        ns1__InstalledService& record = set.records.emplace_back();
        record.Name = set.Text(clean(name));
        record.DisplayName = set.Text(clean(state.service.DisplayName));
        record.Status = state.isRunning ? ns1__ServiceControllerStatus__Running : ns1__ServiceControllerStatus__Stopped;
        record.CanStop = state.service.CanBeStopped;
        record.CanPauseAndContinue = false;
        record.IsDisabled = false;
        record.IsMissed = set.Flag(state.isMissing);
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
    return set;
}

RecordSet<ns1__InstalledApplication> application_records(const std::vector<Util::Package>& packages)
{
    RecordSet<ns1__InstalledApplication> set;
    for (const Util::Package& package : packages) {
        ns1__InstalledApplication& record = set.records.emplace_back();
        record.Name = set.Text(clean(package.name));
        record.Version = set.Text(clean(package.version));
        record.Publisher = set.Text("");
        record.CanUninstall = false;
    }
    return set;
}

RecordSet<ns1__SystemFieldData> system_field_records(const std::vector<Core::SystemField>& fields)
{
    RecordSet<ns1__SystemFieldData> set;
    for (const Core::SystemField& field : fields) {
        ns1__SystemFieldData& record = set.records.emplace_back();
        record.FieldType = field.section;
        record.Content = set.Text(field.json);
    }
    return set;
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

void send_computer_details_thread(const std::shared_ptr<ComputerDetailsRecord>& details)
{
    Connection connection;
    if (!connection.setComputerDetails(computer_identifier.get(), &details->record))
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
    RecordSet<ns1__RunningProcess> records = process_records(processes);
    Connection connection;
    connection.setProcesses(computer_identifier.get(), records.Pointers());
}

void send_hard_drives_thread()
{
    syslog(LOG_DEBUG, "Gathering hard drives...");
    if (!data_source || !data_source->GetDriveCollector())
        return;
    const std::optional<std::vector<Data::DriveData>> drives = data_source->GetDriveCollector()->GetDrivesList();
    if (!drives)
        return;
    RecordSet<ns1__HardDrive> records = drive_records(*drives);
    Connection connection;
    connection.setHardDrives(computer_identifier.get(), records.Pointers());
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
    RecordSet<ns1__NetworkStatus> records = network_status_records(*interfaces, *traffic);
    Connection connection;
    if (!connection.setNetworkStatuses(computer_identifier.get(), records.Pointers()) && !connection.lastError.empty())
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
    RecordSet<ns1__InstalledApplication> records = application_records(*installed);
    Connection connection;
    connection.setInstalledApplications(computer_identifier.get(), records.Pointers());
}

void send_services_thread()
{
    syslog(LOG_DEBUG, "Gathering service statuses...");
    const MonitorHooks& hooks = monitor_hooks();
    if (!hooks.monitoredServices)
        return;
    RecordSet<ns1__InstalledService> records = monitored_service_records(hooks.monitoredServices());
    Connection connection;
    connection.setServices(computer_identifier.get(), records.Pointers());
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
    ConvertedServices converted = convert_services(*services);
    Connection connection;
    connection.setAllServices(computer_identifier.get(), make_array_of_installed_service(converted));
}

void send_adapted_system_fields_thread()
{
    if (!system_fields)
        return;
    const std::vector<Core::SystemField> fields = system_fields->GetFields();
    RecordSet<ns1__SystemFieldData> records = system_field_records(fields);
    if (debug_enabled())
        syslog(LOG_DEBUG, "Sending system fields data with hash %s", system_fields->GetHash().c_str());
    Connection connection;
    connection.setAdaptedSystemFields(computer_identifier.get(), records.Pointers());
}

void reload_custom_communication_thread()
{
    if (agent_communication_listener)
        agent_communication_listener->Reload(true);
}
