#include "daemon/record_converters.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/codecs.h"
#include "platform/path_lookups.h"
#include "platform/strings.h"

namespace {

std::time_t to_time_t(std::chrono::system_clock::time_point time)
{
    return std::chrono::system_clock::to_time_t(time);
}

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

}  // namespace

Core::ServiceControllerStatus convert_service_state(int state)
{
    using Status = Core::ServiceControllerStatus;
    switch (state) {
    case 1:
        return Status::StartPending;
    case 2:
        return Status::StopPending;
    case 3:
        return Status::Running;
    case 4:
        return Status::ContinuePending;
    case 5:
        return Status::PausePending;
    case 6:
        return Status::Paused;
    default:
        return Status::Stopped;
    }
}

std::vector<Core::InstalledServiceRecord> convert_services(const std::vector<Data::ServiceData>& services)
{
    std::vector<Core::InstalledServiceRecord> records;
    for (const Data::ServiceData& service : services) {
        Core::InstalledServiceRecord& record = records.emplace_back();
        record.name = service.name;
        record.displayName = service.displayName;
        record.status = convert_service_state(static_cast<int>(service.state));
        record.isMissed = service.missed;
    }
    return records;
}

std::vector<Core::LoggedInUserRecord> convert_logged_in_users(const std::vector<Data::SessionData>& sessions,
                                                              std::chrono::system_clock::time_point now)
{
    std::vector<Core::LoggedInUserRecord> records;
    for (const Data::SessionData& session : sessions) {
        Core::LoggedInUserRecord& record = records.emplace_back();
        record.sessionId = session.sessionId;
        record.username = Util::SanitizeUtf8(session.displayName);
        record.clientIpAddress = Util::SanitizeUtf8(session.clientName);
        record.connectionState = Util::SanitizeUtf8(session.state);
        record.loginTime = session.logonTime ? elapsed_time_text(to_time_t(*session.logonTime), to_time_t(now)) : "?";
        record.idleTime = "?";
        if (session.lastInputTime) {
            const std::time_t input = to_time_t(*session.lastInputTime);
            char buffer[64];
            if (ctime_r(&input, buffer))
                record.idleTime = buffer;
        }
    }
    return records;
}

std::string elapsed_time_text(std::time_t since, std::time_t now)
{
    const std::int64_t s = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(since);
    const std::int64_t days = s / 86400;
    const std::int64_t hours = (s / 3600) % 24;
    const std::int64_t minutes = (s % 3600) / 60;
    const std::int64_t seconds = s % 60;
    std::string text;
    if (days != 0)
        text += std::to_string(days) + " days, ";
    if (hours != 0)
        text += std::to_string(hours) + " hours, ";
    if (minutes != 0)
        text += std::to_string(minutes) + " minutes, ";
    return text + std::to_string(seconds) + " seconds";
}

std::vector<Core::RunningProcessRecord> process_records(const std::vector<Types::ProcessInfo>& processes, int stopEvent)
{
    // Whether each command's first word names a file, asked once per word: an error while looking
    // (too long a name, a link loop, no access, a file system that does not answer) counts as none.
    std::vector<std::string> words;
    for (const Types::ProcessInfo& process : processes)
        words.push_back(first_word(process.command));
    std::vector<std::string> distinct = words;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const std::vector<bool> exists = Util::PathsThatExist(distinct, Util::kPathLookupsTimeLimit, stopEvent);
    const auto namesFile = [&](const std::string& word) {
        const auto it = std::lower_bound(distinct.begin(), distinct.end(), word);
        return exists[static_cast<std::size_t>(it - distinct.begin())];
    };

    std::vector<Core::RunningProcessRecord> records;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const Types::ProcessInfo& process = processes[i];
        Core::RunningProcessRecord& record = records.emplace_back();
        const std::string& word = words[i];
        record.id = process.pid;
        record.description = clean(process.command);
        record.threadCount = saturate_int(process.threadCount);
        record.cpuTimeSeconds = std::to_string(process.cpuTime.count()) + " seconds";
        record.cpuPercentage = truncate_to_int(process.cpuUsage * 100);
        record.username = clean(process.user);
        record.privateMemorySize = Util::FormatByteSize(process.residentMemory, 1);
        if (namesFile(word)) {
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
            : truncate_to_int(static_cast<double>(drive.freeBytes) * 100.0 / static_cast<double>(drive.totalBytes));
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
        const auto rates = std::find_if(traffic.begin(), traffic.end(), [&](const Data::InterfaceTrafficData& entry) {
            return entry.name == adapter.name;
        });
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

std::vector<Core::InstalledServiceRecord> monitored_service_records(
    const std::vector<Monitoring::ServiceState>& services)
{
    std::vector<Core::InstalledServiceRecord> records;
    auto add = [&records](const Monitoring::ServiceState& state, const std::string& name) {
        Core::InstalledServiceRecord& record = records.emplace_back();
        record.name = clean(name);
        record.displayName = clean(state.service.DisplayName);
        record.status = state.running ? Core::ServiceControllerStatus::Running : Core::ServiceControllerStatus::Stopped;
        record.canStop = state.service.CanBeStopped;
        record.isMissed = state.missing;
    };
    for (const Monitoring::ServiceState& state : services) {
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

std::string get_first_ipv4_address(const std::vector<Data::InterfaceAddressData>& addresses)
{
    for (const Data::InterfaceAddressData& address : addresses) {
        if (!address.isIpv6)
            return address.address;
    }
    return {};
}

std::string format_uptime(std::chrono::system_clock::duration uptime)
{
    using namespace std::chrono;
    const long long totalHours = duration_cast<hours>(uptime).count();
    const long long days = totalHours / 24;
    const long long hoursPart = totalHours % 24;
    const long long minutesPart = duration_cast<minutes>(uptime % hours(1)).count();
    auto plural = [](long long n) { return n == 1 ? "" : "s"; };
    return std::to_string(days) + " day" + plural(days) + ", " + std::to_string(hoursPart) + " hour" +
        plural(hoursPart) + ", " + std::to_string(minutesPart) + " minute" + plural(minutesPart);
}

std::string uptime_text(Data::IDataSource* source)
{
    if (!source)
        return {};
    auto* os = source->GetOsCollector();
    const std::optional<std::chrono::system_clock::time_point> boot = os ? os->GetBootTime() : std::nullopt;
    if (!boot)
        return "-";
    return format_uptime(std::chrono::system_clock::now() - *boot);
}
