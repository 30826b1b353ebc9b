#include "monitoring/status_report.h"

#include "platform/codecs.h"

namespace {

constexpr char kEnd[] = "\r\n";
constexpr int kDefaultSyslogPort = 514;
constexpr std::chrono::minutes kShortestInterval{5};

std::string first_ipv4(const std::vector<Data::InterfaceAddressData>& addresses)
{
    for (const Data::InterfaceAddressData& address : addresses) {
        if (!address.isIpv6)
            return address.address;
    }
    return {};
}

std::string size_text(std::uint64_t bytes)
{
    return Util::FormatByteSize(bytes, 1);
}

void add_network_section(std::string& report, const StatusReportSources& sources)
{
    if (!sources.adapters || !sources.traffic)
        return;
    const std::optional<std::vector<Data::NetworkInterfaceData>> adapters = sources.adapters();
    if (!adapters)
        return;
    const std::optional<std::vector<Data::InterfaceTrafficData>> traffic = sources.traffic();
    if (!traffic)
        return;
    for (const Data::InterfaceTrafficData& entry : *traffic) {
        report += "Network speed for " + entry.name;
        for (const Data::NetworkInterfaceData& adapter : *adapters) {
            if (adapter.name != entry.name)
                continue;
            const std::string address = first_ipv4(adapter.addresses);
            if (!address.empty())
                report += " (" + address + ")";
            break;
        }
        report += ": Receiving with " + size_text(entry.receivedBytesPerSecond) + "/sec, Sending with " +
                  size_text(entry.sentBytesPerSecond) + "/sec" + kEnd;
    }
}

}  // namespace

bool status_report_wanted(const SyslogSettings& settings)
{
    return settings.EnableSyslog.has_value() && settings.EnableSyslogReport;
}

std::chrono::minutes status_report_interval(const SyslogSettings& settings)
{
    return settings.SyslogReportIntervalMinutes < kShortestInterval ? kShortestInterval
                                                                    : settings.SyslogReportIntervalMinutes;
}

std::pair<std::string, int> status_report_destination(const SyslogSettings& settings)
{
    if (settings.SyslogReportUseCustomServer)
        return {settings.SyslogReportCustomServer, settings.SyslogReportCustomServerPort.value_or(kDefaultSyslogPort)};
    return {settings.SyslogServer, settings.SyslogPort.value_or(kDefaultSyslogPort)};
}

std::string build_status_report(const std::function<SyslogSettings()>& settings, const StatusReportSources& sources)
{
    auto text = [](const std::function<std::string()>& source) { return source ? source() : std::string(); };
    std::string report = "status report for computer '" + text(sources.computerName) + "' in group '" +
                         text(sources.groupName) + "' (" + text(sources.uptime) + " uptime)" + kEnd + kEnd;

    if (settings().EnableSyslogProcessorReport && sources.cpuUsage)
        report += "CPU usage: " + std::to_string(sources.cpuUsage()) + "%" + kEnd;

    if (settings().EnableSyslogMemoryReport && sources.memory) {
        const auto [free, total] = sources.memory();
        report += "Available memory: " + size_text(free) + " of " + size_text(total) + kEnd;
    }

    if (settings().EnableSyslogUsersReport && sources.sessionCount)
        report += "Logged in users count: " + std::to_string(sources.sessionCount().value_or(0)) + kEnd;

    if (settings().EnableSyslogDiskReport && sources.drives) {
        if (const std::optional<std::vector<Data::DriveData>> drives = sources.drives()) {
            for (const Data::DriveData& drive : *drives)
                report += "Free disk space on " + drive.mountPoint + " (" + drive.device + ", " +
                          drive.fileSystemType + "): " + size_text(drive.freeBytes) + " of " +
                          size_text(drive.totalBytes) + kEnd;
        }
    }

    if (settings().EnableSyslogNetworkReport)
        add_network_section(report, sources);

    if (settings().EnableSyslogPingReport && sources.pingEnabled && sources.pingTimes && sources.pingEnabled()) {
        for (const auto& [host, times] : sources.pingTimes())
            report += "Ping round trip time to " + host + ": " +
                      (times.empty() ? std::string("Error") : std::to_string(times.back()) + " ms") + kEnd;
    }

    if (settings().EnableSyslogPingResponseReport && sources.pingResponses && sources.configuredPingResponses) {
        const std::vector<MonitoredPingResponse> configured = sources.configuredPingResponses();
        if (!configured.empty()) {
            const PingResponseStates states = sources.pingResponses();
            for (const MonitoredPingResponse& response : configured) {
                const auto state = states.find(ping_response_key(response));
                report += "Ping response for " + (response.Alias.empty() ? response.Address : response.Alias) +
                          " (" + response.Address + "): " +
                          (state != states.end() ? state->second.text : std::string("Checking...")) + kEnd;
            }
        }
    }
    return report;
}
