// The service records of the monitoring data that operators ask for: the statistics summary,
// the watched ports, certificates and web sites, and the ping responses. The builders make no
// call.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collectors/drives.h"
#include "collectors/network.h"
#include "config/monitored_items.h"
#include "monitoring/ssl_certificate_check.h"
#include "monitoring/status_report.h"
#include "monitoring/url_check.h"
#include "service/statistics_records.h"

using StatisticsRecords = std::vector<Core::ComputerStatistic>;

// What the statistics summary reads: copies taken under their owners' locks.
struct StatisticsInputs {
    std::time_t now = 0;
    std::vector<int> cpuDayHistory;         // percent
    std::vector<int> freeMemoryDayHistory;  // percent
    std::uint64_t totalMemory = 0;          // bytes
    std::optional<std::vector<Data::DriveData>> drives;
    std::optional<std::vector<Data::NetworkInterfaceData>> adapters;
};

struct HistorySummary {
    int average = 0;  // truncated
    int minimum = 0;
    int maximum = 0;
};
HistorySummary summarize_history(const std::vector<int>& samples);

// CPU_USAGE, FREE_MEMORY, TOTAL_MEMORY, SYSTEM_DRIVE (the first drive mounted on "/"), one
// STORAGE_SPACE per drive, one IPV4 per adapter with an IPv4 address, in that order.
StatisticsRecords statistics_records(const StatisticsInputs& inputs);
// "<file-system id as signed 32 bits>|<device>, <type>|<mount point>".
std::string storage_space_text(const Data::DriveData& drive);
// Free bytes as a whole percent of the total, truncated; 0 for a total of 0.
int free_percent(const Data::DriveData& drive);

using PingResponseRecords = std::vector<Core::PingResponseStatusRecord>;

// One record per configured response, in order: the monitor's state when it judged the
// response (0 NORMAL, 2 ERROR, else WARNING), else WARNING "Checking...".
PingResponseRecords ping_response_records(const std::vector<MonitoredPingResponse>& configured,
                                          const PingResponseStates& states);

using PortRecords = std::vector<Core::PortStatusRecord>;
// A UDP port or one without an address is local; else the address is the remote computer.
PortRecords port_records(const std::map<MonitoredPort, bool>& results);

using CertificateRecords = std::vector<Core::CertificateRecord>;
// INVALID with the error; else WARNING with the identity warning or VALID with the status,
// followed by the expiry ("Expired N days ago" and INVALID once expired); else UNKNOWN.
CertificateRecords certificate_records(const std::map<MonitoredCertificate, SslCertificateCheck>& results,
                                       std::time_t now);

using WebUrlRecords = std::vector<Core::WebSiteRecord>;
// A site that answered (a response time of 1 ms or more): SUCCESS for 200 to 399, ERROR for
// 400 to 599, else UNKNOWN; one that did not: ERROR "Error: <error text>".
WebUrlRecords website_records(const std::map<MonitoredWebSite, UrlCheckResult>& results, std::time_t now);
