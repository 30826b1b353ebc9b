#include "monitoring/monitoring_records.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "monitoring/watchers.h"
#include "platform/codecs.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace {

int to_int(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

std::string size_text(std::uint64_t bytes)
{
    return Util::FormatByteSize(bytes, 1);
}

// A record with the plain defaults: the number fields 0, the flag false, the text empty and no
// object.
Core::ComputerStatistic& add_statistics(StatisticsRecords& records, Core::StatisticsType type, std::time_t now)
{
    Core::ComputerStatistic& entry = records.emplace_back();
    entry.dateTime = now;
    entry.type = type;
    return entry;
}

void log_heading(const char* rule, const char* title)
{
    Log::Debug("%s", rule);
    Log::Debug("%s", title);
    Log::Debug("%s", rule);
}

constexpr char kRule[] = "++++++++++++++++++++";

void add_history(StatisticsRecords& records, Core::StatisticsType type, const std::vector<int>& samples,
                 const char* title, const StatisticsInputs& inputs)
{
    const HistorySummary summary = summarize_history(samples);
    log_heading(kRule, title);
    Log::Debug("avg: %d", summary.average);
    Log::Debug("min: %d", summary.minimum);
    Log::Debug("max: %d", summary.maximum);
    Core::ComputerStatistic& entry = add_statistics(records, type, inputs.now);
    entry.valueInteger = summary.average;
    entry.valueIntegerMin = summary.minimum;
    entry.valueIntegerMax = summary.maximum;
}

std::string first_ipv4(const std::vector<Data::InterfaceAddressData>& addresses)
{
    for (const Data::InterfaceAddressData& address : addresses) {
        if (!address.isIpv6)
            return address.address;
    }
    return {};
}

}  // namespace

HistorySummary summarize_history(const std::vector<int>& samples)
{
    HistorySummary summary;
    if (samples.empty())
        return summary;
    double sum = 0;
    for (const int sample : samples)
        sum += sample;
    summary.average = to_int(sum / static_cast<double>(samples.size()));
    const auto [minimum, maximum] = std::minmax_element(samples.begin(), samples.end());
    summary.minimum = *minimum;
    summary.maximum = *maximum;
    return summary;
}

int free_percent(const Data::DriveData& drive)
{
    if (drive.totalBytes == 0)
        return 0;
    return to_int(static_cast<double>(drive.freeBytes) * 100.0 / static_cast<double>(drive.totalBytes));
}

std::string storage_space_text(const Data::DriveData& drive)
{
    return std::to_string(static_cast<std::int32_t>(drive.fileSystemId)) + "|" + Util::SanitizeUtf8(drive.device) +
           ", " + Util::SanitizeUtf8(drive.fileSystemType) + "|" + Util::SanitizeUtf8(drive.mountPoint);
}

StatisticsRecords statistics_records(const StatisticsInputs& inputs)
{
    StatisticsRecords records;
    add_history(records, Core::StatisticsType::CpuUsage, inputs.cpuDayHistory, "CPU Usage Statistics",
                inputs);
    add_history(records, Core::StatisticsType::FreeMemory, inputs.freeMemoryDayHistory,
                "Memorry Usage Statistics", inputs);

    const int megabytes = to_int(std::round(static_cast<double>(inputs.totalMemory) / 1000000.0));
    log_heading(kRule, "Total memory Statistics");
    Log::Debug("total: %d\n", megabytes);
    Core::ComputerStatistic& memory = add_statistics(records, Core::StatisticsType::TotalMemory, inputs.now);
    memory.valueInteger = megabytes;
    memory.valueString = size_text(inputs.totalMemory);

    if (inputs.drives) {
        const std::vector<Data::DriveData>& drives = *inputs.drives;
        const auto root = std::find_if(drives.begin(), drives.end(),
                                       [](const Data::DriveData& drive) { return drive.mountPoint == "/"; });
        if (root != drives.end()) {
            const int percent = free_percent(*root);
            const std::string free = size_text(root->freeBytes);
            const std::string total = size_text(root->totalBytes);
            log_heading(kRule, "System disk usage");
            Log::Debug("total space: %s", total.c_str());
            Log::Debug("free space: %s", free.c_str());
            Log::Debug("free space percent: %d", percent);
            Core::ComputerStatistic& system = add_statistics(records, Core::StatisticsType::SystemDrive, inputs.now);
            system.valueInteger = percent;
            system.valueString = free + " free of " + total;
        }
        log_heading("++++++++++++++", "Storage space ");
        Log::Debug("Total disks: %lu", static_cast<unsigned long>(drives.size()));
        for (const Data::DriveData& drive : drives) {
            Core::ComputerStatistic& storage = add_statistics(records, Core::StatisticsType::StorageSpace, inputs.now);
            storage.valueInteger = free_percent(drive);
            storage.valueString = storage_space_text(drive);
            if (Log::Debugging()) {
                Log::Debug("%s", storage.valueString.c_str());
                Log::Debug("%s", (size_text(drive.freeBytes) + " free of " + size_text(drive.totalBytes)).c_str());
            }
        }
    }

    log_heading(kRule, "IPV4 Addresses");
    if (inputs.adapters) {
        for (const Data::NetworkInterfaceData& adapter : *inputs.adapters) {
            const std::string address = first_ipv4(adapter.addresses);
            if (address.empty())
                continue;
            const std::string name = Util::SanitizeUtf8(adapter.name);
            Log::Debug("Interface name: %s, ip: %s", name.c_str(), address.c_str());
            Core::ComputerStatistic& ipv4 = add_statistics(records, Core::StatisticsType::Ipv4, inputs.now);
            ipv4.valueString = name;
            ipv4.valueObject = address;
        }
    }
    return records;
}

PingResponseRecords ping_response_records(const std::vector<MonitoredPingResponse>& configured,
                                          const PingResponseStates& states)
{
    PingResponseRecords records;
    for (const MonitoredPingResponse& response : configured) {
        Core::PingResponseStatusRecord& entry = records.emplace_back();
        const std::string key = ping_response_key(response);
        entry.identifier = Util::SanitizeUtf8(key);
        entry.address = Util::SanitizeUtf8(response.Address);
        entry.name = Util::SanitizeUtf8(response.Alias.empty() ? response.Address : response.Alias);
        const auto state = states.find(key);
        if (state != states.end()) {
            entry.lastResult = state->second.status == 0   ? Core::PingResponseStatus::Normal
                               : state->second.status == 2 ? Core::PingResponseStatus::Error
                                                           : Core::PingResponseStatus::Warning;
            entry.lastResultText = Util::SanitizeUtf8(state->second.text);
        } else {
            entry.lastResult = Core::PingResponseStatus::Warning;
            entry.lastResultText = "Checking...";
        }
    }
    return records;
}

PortRecords port_records(const std::map<MonitoredPort, bool>& results)
{
    PortRecords records;
    for (const auto& [port, open] : results) {
        Core::PortStatusRecord& record = records.emplace_back();
        const bool udp = port.Type == 1;
        record.number = port.Number;
        record.name = Util::SanitizeUtf8(port.Name);
        record.protocol = udp ? Core::PortProtocol::Udp : Core::PortProtocol::Tcp;
        record.localComputer = udp || port.Address.empty();
        if (!record.localComputer)
            record.remoteComputer = Util::SanitizeUtf8(port.Address);
        record.open = open;
    }
    return records;
}

namespace {

void apply_expiry(Core::CertificateRecord& entry, int days)
{
    if (days >= 2) {
        entry.statusString += ", expires in " + std::to_string(days) + " days";
    } else if (days == 0) {
        entry.statusString += ", expire today";
    } else if (days < 0) {
        entry.statusString = "Expired " + std::to_string(-static_cast<long long>(days)) + " days ago";
        entry.status = Core::CertificateStatus::Invalid;
    }
}

}  // namespace

CertificateRecords certificate_records(const std::map<MonitoredCertificate, SslCertificateCheck>& results,
                                       std::time_t now)
{
    CertificateRecords records;
    for (const auto& [certificate, check] : results) {
        Core::CertificateRecord& entry = records.emplace_back();
        entry.serverName = Util::SanitizeUtf8(certificate.Server);
        entry.lastChecked = now;
        entry.port = certificate.Port;
        const char* server = entry.serverName.c_str();
        if (check.error) {
            entry.status = Core::CertificateStatus::Invalid;
            entry.statusString = check.error;
            Log::Debug("SSL Certificate: url: %s, error: %s", server, check.error);
        } else if (check.warning) {
            entry.status = Core::CertificateStatus::Warning;
            entry.statusString = check.warning;
            Log::Debug("SSL Certificate: url: %s, days until expire: %d, warrning: %s", server, check.daysUntilExpiry,
                       check.warning);
            apply_expiry(entry, check.daysUntilExpiry);
        } else if (check.status) {
            entry.status = Core::CertificateStatus::Valid;
            entry.statusString = check.status;
            Log::Debug("SSL Certificate: url: %s, days until expire: %d, status: %s", server, check.daysUntilExpiry,
                       check.status);
            apply_expiry(entry, check.daysUntilExpiry);
        } else {
            entry.status = Core::CertificateStatus::Unknown;
            entry.statusString = "Unknown";
        }
        entry.statusString = Util::SanitizeUtf8(entry.statusString);
    }
    return records;
}

WebUrlRecords website_records(const std::map<MonitoredWebSite, UrlCheckResult>& results, std::time_t now)
{
    WebUrlRecords records;
    for (const auto& [site, result] : results) {
        Core::WebSiteRecord& entry = records.emplace_back();
        entry.name = Util::SanitizeUtf8(site.Name);
        entry.url = Util::SanitizeUtf8(site.Url);
        entry.key = Util::SanitizeUtf8(website_history_key(site));
        entry.lastChecked = now;
        const int milliseconds = to_int(result.responseTimeMs);
        if (milliseconds != 0) {
            entry.responseTime = milliseconds;
            entry.responseCode = result.httpCode;
            char time[64];
            std::snprintf(time, sizeof time, "%f", result.responseTimeMs);
            entry.statusString = Util::SanitizeUtf8(result.statusText) + " " + time + "ms response time";
            entry.status = result.httpCode >= 200 && result.httpCode <= 399   ? Core::WebSiteStatus::Success
                           : result.httpCode >= 400 && result.httpCode <= 599 ? Core::WebSiteStatus::Error
                                                                              : Core::WebSiteStatus::Unknown;
        } else {
            entry.statusString = "Error: " + Util::SanitizeUtf8(result.errorText.value_or(""));
            entry.status = Core::WebSiteStatus::Error;
            entry.responseTime = 0;
            entry.responseCode = 0;
        }
    }
    return records;
}
