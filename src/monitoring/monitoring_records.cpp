#include "monitoring/monitoring_records.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "platform/codecs.h"
#include "platform/strings.h"
#include "monitoring/watchers.h"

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
StatisticsEntry& add_statistics(StatisticsRecords& records, ns1__ComputerStatisticsType type, std::time_t now)
{
    StatisticsEntry& entry = records.entries.emplace_back();
    ns1__ComputerStatisticsDetails& record = entry.record;
    record.DateTime = now;
    record.ValueType = type;
    record.ValueString = &entry.valueString;
    record.ValueInteger = &entry.valueInteger;
    record.ValueNumeric = &entry.valueNumeric;
    record.ValueBoolean = &entry.valueBoolean;
    record.ValueObject = nullptr;
    record.ValueIntegerMin = &entry.valueIntegerMin;
    record.ValueNumericMin = &entry.valueNumericMin;
    record.ValueIntegerMax = &entry.valueIntegerMax;
    record.ValueNumericMax = &entry.valueNumericMax;
    return entry;
}

void log_heading(bool debug, const char* rule, const char* title)
{
    if (!debug)
        return;
    syslog(LOG_DEBUG, "%s", rule);
    syslog(LOG_DEBUG, "%s", title);
    syslog(LOG_DEBUG, "%s", rule);
}

constexpr char kRule[] = "++++++++++++++++++++";

void add_history(StatisticsRecords& records, ns1__ComputerStatisticsType type, const std::vector<int>& samples,
                 const char* title, const StatisticsInputs& inputs)
{
    const HistorySummary summary = summarize_history(samples);
    if (inputs.debug) {
        log_heading(true, kRule, title);
        syslog(LOG_DEBUG, "avg: %d", summary.average);
        syslog(LOG_DEBUG, "min: %d", summary.minimum);
        syslog(LOG_DEBUG, "max: %d", summary.maximum);
    }
    StatisticsEntry& entry = add_statistics(records, type, inputs.now);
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
    const bool debug = inputs.debug;
    StatisticsRecords records;
    add_history(records, ns1__ComputerStatisticsType__CPU_USCOREUSAGE, inputs.cpuDayHistory, "CPU Usage Statistics",
                inputs);
    add_history(records, ns1__ComputerStatisticsType__FREE_USCOREMEMORY, inputs.freeMemoryDayHistory,
                "Memorry Usage Statistics", inputs);

    const int megabytes = to_int(std::round(static_cast<double>(inputs.totalMemory) / 1000000.0));
    if (debug) {
        log_heading(true, kRule, "Total memory Statistics");
        syslog(LOG_DEBUG, "total: %d\n", megabytes);
    }
    StatisticsEntry& memory = add_statistics(records, ns1__ComputerStatisticsType__TOTAL_USCOREMEMORY, inputs.now);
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
            if (debug) {
                log_heading(true, kRule, "System disk usage");
                syslog(LOG_DEBUG, "total space: %s", total.c_str());
                syslog(LOG_DEBUG, "free space: %s", free.c_str());
                syslog(LOG_DEBUG, "free space percent: %d", percent);
            }
            StatisticsEntry& system = add_statistics(records, ns1__ComputerStatisticsType__SYSTEM_USCOREDRIVE, inputs.now);
            system.valueInteger = percent;
            system.valueString = free + " free of " + total;
        }
        if (debug) {
            log_heading(true, "++++++++++++++", "Storage space ");
            syslog(LOG_DEBUG, "Total disks: %lu", static_cast<unsigned long>(drives.size()));
        }
        for (const Data::DriveData& drive : drives) {
            StatisticsEntry& storage = add_statistics(records, ns1__ComputerStatisticsType__STORAGE_USCORESPACE, inputs.now);
            storage.valueInteger = free_percent(drive);
            storage.valueString = storage_space_text(drive);
            if (debug) {
                syslog(LOG_DEBUG, "%s", storage.valueString.c_str());
                syslog(LOG_DEBUG, "%s", (size_text(drive.freeBytes) + " free of " + size_text(drive.totalBytes)).c_str());
            }
        }
    }

    log_heading(debug, kRule, "IPV4 Addresses");
    if (inputs.adapters) {
        for (const Data::NetworkInterfaceData& adapter : *inputs.adapters) {
            const std::string address = first_ipv4(adapter.addresses);
            if (address.empty())
                continue;
            const std::string name = Util::SanitizeUtf8(adapter.name);
            if (debug)
                syslog(LOG_DEBUG, "Interface name: %s, ip: %s", name.c_str(), address.c_str());
            StatisticsEntry& ipv4 = add_statistics(records, ns1__ComputerStatisticsType__IPV4, inputs.now);
            ipv4.valueString = name;
            ipv4.valueObject = address;
            ipv4.record.ValueObject = &ipv4.valueObject;
        }
    }
    return records;
}

PingResponseRecords ping_response_records(const std::vector<MonitoredPingResponse>& configured,
                                          const PingResponseStates& states)
{
    PingResponseRecords records;
    for (const MonitoredPingResponse& response : configured) {
        PingResponseEntry& entry = records.entries.emplace_back();
        const std::string key = ping_response_key(response);
        entry.identifier = Util::SanitizeUtf8(key);
        entry.address = Util::SanitizeUtf8(response.Address);
        entry.name = Util::SanitizeUtf8(response.Alias.empty() ? response.Address : response.Alias);
        const auto state = states.find(key);
        if (state != states.end()) {
            entry.record.LastResult = state->second.status == 0   ? ns1__PingResponseResultType__NORMAL
                                      : state->second.status == 2 ? ns1__PingResponseResultType__ERROR
                                                                  : ns1__PingResponseResultType__WARNING;
            entry.lastResultText = Util::SanitizeUtf8(state->second.text);
        } else {
            entry.record.LastResult = ns1__PingResponseResultType__WARNING;
            entry.lastResultText = "Checking...";
        }
        entry.record.Identifier = &entry.identifier;
        entry.record.Address = &entry.address;
        entry.record.Name = &entry.name;
        entry.record.LastResultText = &entry.lastResultText;
    }
    return records;
}

PortRecords port_records(const std::map<MonitoredPort, bool>& results)
{
    PortRecords records;
    for (const auto& [port, open] : results) {
        PortEntry& entry = records.entries.emplace_back();
        ns1__PortStatus& record = entry.record;
        const bool udp = port.Type == 1;
        record.Number = port.Number;
        entry.name = Util::SanitizeUtf8(port.Name);
        record.Name = &entry.name;
        record.ProtocolType = udp ? ns1__PortProtocolType__UDP : ns1__PortProtocolType__TCP;
        record.LocalComputer = udp || port.Address.empty();
        if (!record.LocalComputer) {
            entry.remoteComputer = Util::SanitizeUtf8(port.Address);
            record.RemoteComputer = &entry.remoteComputer;
        }
        record.Status = open ? ns1__PortStatusType__OPENED : ns1__PortStatusType__CLOSED;
    }
    return records;
}

namespace {

void apply_expiry(CertificateEntry& entry, int days)
{
    if (days >= 2) {
        entry.statusString += ", expires in " + std::to_string(days) + " days";
    } else if (days == 0) {
        entry.statusString += ", expire today";
    } else if (days < 0) {
        entry.statusString = "Expired " + std::to_string(-static_cast<long long>(days)) + " days ago";
        entry.record.Status = ns1__SSLCertificateStatus__INVALID;
    }
}

}  // namespace

CertificateRecords certificate_records(const std::map<MonitoredCertificate, SslCertificateCheck>& results,
                                       std::time_t now, bool debug)
{
    CertificateRecords records;
    for (const auto& [certificate, check] : results) {
        CertificateEntry& entry = records.entries.emplace_back();
        ns1__SSLCertificate& record = entry.record;
        entry.serverName = Util::SanitizeUtf8(certificate.Server);
        entry.lastChecked = now;
        record.ServerName = &entry.serverName;
        record.Port = certificate.Port;
        record.LastChecked = &entry.lastChecked;
        record.StatusString = &entry.statusString;
        const char* server = entry.serverName.c_str();
        if (check.error) {
            record.Status = ns1__SSLCertificateStatus__INVALID;
            entry.statusString = check.error;
            if (debug)
                syslog(LOG_DEBUG, "SSL Certificate: url: %s, error: %s", server, check.error);
        } else if (check.warning) {
            record.Status = ns1__SSLCertificateStatus__WARNING;
            entry.statusString = check.warning;
            if (debug)
                syslog(LOG_DEBUG, "SSL Certificate: url: %s, days until expire: %d, warrning: %s", server,
                       check.daysUntilExpiry, check.warning);
            apply_expiry(entry, check.daysUntilExpiry);
        } else if (check.status) {
            record.Status = ns1__SSLCertificateStatus__VALID;
            entry.statusString = check.status;
            if (debug)
                syslog(LOG_DEBUG, "SSL Certificate: url: %s, days until expire: %d, status: %s", server,
                       check.daysUntilExpiry, check.status);
            apply_expiry(entry, check.daysUntilExpiry);
        } else {
            record.Status = ns1__SSLCertificateStatus__UNKNOWN;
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
        WebUrlEntry& entry = records.entries.emplace_back();
        ns1__WebUrl& record = entry.record;
        entry.name = Util::SanitizeUtf8(site.Name);
        entry.url = Util::SanitizeUtf8(site.Url);
        entry.key = Util::SanitizeUtf8(website_history_key(site));
        entry.lastChecked = now;
        record.Name = &entry.name;
        record.Url = &entry.url;
        record.Key = &entry.key;
        record.LastChecked = &entry.lastChecked;
        record.StatusString = &entry.statusString;
        const int milliseconds = to_int(result.responseTimeMs);
        if (milliseconds != 0) {
            record.ResponseTime = milliseconds;
            record.ResponseCode = result.httpCode;
            char time[64];
            std::snprintf(time, sizeof time, "%f", result.responseTimeMs);
            entry.statusString = Util::SanitizeUtf8(result.statusText) + " " + time + "ms response time";
            record.Status = result.httpCode >= 200 && result.httpCode <= 399   ? ns1__WebUrlStatus__SUCCESS
                            : result.httpCode >= 400 && result.httpCode <= 599 ? ns1__WebUrlStatus__ERROR
                                                                               : ns1__WebUrlStatus__UNKNOWN;
        } else {
            entry.statusString = "Error: " + Util::SanitizeUtf8(result.errorText.value_or(""));
            record.Status = ns1__WebUrlStatus__ERROR;
            record.ResponseTime = 0;
            record.ResponseCode = 0;
        }
    }
    return records;
}
