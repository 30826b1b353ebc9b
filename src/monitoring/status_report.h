// The periodic status report: a plain-text picture of the computer (processor, memory, users,
// disks, network, pings) sent to a syslog server at the configured interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/drives.h"
#include "collectors/network.h"
#include "config/agent_settings.h"
#include "config/monitored_items.h"
#include "monitoring/ping.h"

// The ping monitor's judgement of the configured ping responses, by ping_response_key.
using PingResponseStates = std::map<std::string, PingResponseStatus>;
using PingTimes = std::map<std::string, std::vector<std::int64_t>>;   // round trips per host, ms

// Where the report's figures come from; an empty function is a missing source and leaves its
// section out.
struct StatusReportSources {
    std::function<std::string()> computerName;
    std::function<std::string()> groupName;
    std::function<std::string()> uptime;
    std::function<int()> cpuUsage;  // percent
    std::function<std::pair<std::uint64_t, std::uint64_t>()> memory;  // free and total bytes
    std::function<std::optional<std::size_t>()> sessionCount;
    std::function<std::optional<std::vector<Data::DriveData>>()> drives;
    std::function<std::optional<std::vector<Data::NetworkInterfaceData>>()> adapters;
    std::function<std::optional<std::vector<Data::InterfaceTrafficData>>()> traffic;
    std::function<bool()> pingEnabled;
    std::function<PingTimes()> pingTimes;
    std::function<PingResponseStates()> pingResponses;
    std::function<std::vector<MonitoredPingResponse>()> configuredPingResponses;
};

// Sent only while the record is present (either value) and the report switched on.
bool status_report_wanted(const SyslogSettings& settings);
// The interval, at least 5 minutes.
std::chrono::minutes status_report_interval(const SyslogSettings& settings);
// The custom server and port when asked for, else the syslog server; an unset port is 514.
std::pair<std::string, int> status_report_destination(const SyslogSettings& settings);

// The report's text, lines ended by "\r\n". Each section's switch is read afresh from
// `settings` just before the section.
std::string build_status_report(const std::function<SyslogSettings()>& settings, const StatusReportSources& sources);
