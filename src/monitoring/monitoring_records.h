// The service records of the monitoring data that operators ask for: the statistics summary,
// the watched ports, certificates and web sites, and the ping responses. The builders make no call; each result owns every text its records
// point at and is moved whole, never copied.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "collectors/drives.h"
#include "collectors/network.h"
#include "config/monitored_items.h"
#include "monitoring/ssl_certificate_check.h"
#include "monitoring/status_report.h"
#include "monitoring/url_check.h"
#include "soapStub.h"

// Records kept with the values they point at.
template <typename Entry, typename Record>
struct OwnedRecords {
    OwnedRecords() = default;
    OwnedRecords(OwnedRecords&&) = default;
    OwnedRecords(const OwnedRecords&) = delete;
    OwnedRecords& operator=(OwnedRecords&&) = default;
    OwnedRecords& operator=(const OwnedRecords&) = delete;

    std::deque<Entry> entries;
    std::vector<Record*> Pointers()
    {
        std::vector<Record*> pointers;
        for (Entry& entry : entries)
            pointers.push_back(&entry.record);
        return pointers;
    }
};

struct StatisticsEntry {
    StatisticsEntry() = default;
    StatisticsEntry(const StatisticsEntry&) = delete;
    StatisticsEntry& operator=(const StatisticsEntry&) = delete;

    ns1__ComputerStatisticsDetails record;
    std::string valueString, valueObject;
    int valueInteger = 0, valueIntegerMin = 0, valueIntegerMax = 0;
    double valueNumeric = 0, valueNumericMin = 0, valueNumericMax = 0;
    bool valueBoolean = false;
};
using StatisticsRecords = OwnedRecords<StatisticsEntry, ns1__ComputerStatisticsDetails>;

// What the statistics summary reads: copies taken under their owners' locks.
struct StatisticsInputs {
    std::time_t now = 0;
    std::vector<int> cpuDayHistory;         // percent
    std::vector<int> freeMemoryDayHistory;  // percent
    std::uint64_t totalMemory = 0;          // bytes
    std::optional<std::vector<Data::DriveData>> drives;
    std::optional<std::vector<Data::NetworkInterfaceData>> adapters;
    bool debug = false;  // writes the figures to the log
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

struct PingResponseEntry {
    PingResponseEntry() = default;
    PingResponseEntry(const PingResponseEntry&) = delete;
    PingResponseEntry& operator=(const PingResponseEntry&) = delete;

    ns1__PingResponseResult record;
    std::string identifier, address, name, lastResultText;
};
using PingResponseRecords = OwnedRecords<PingResponseEntry, ns1__PingResponseResult>;

// One record per configured response, in order: the monitor's state when it judged the
// response (0 NORMAL, 2 ERROR, else WARNING), else WARNING "Checking...".
PingResponseRecords ping_response_records(const std::vector<MonitoredPingResponse>& configured,
                                          const PingResponseStates& states);

struct PortEntry {
    PortEntry() = default;
    PortEntry(const PortEntry&) = delete;
    PortEntry& operator=(const PortEntry&) = delete;

    ns1__PortStatus record;
    std::string name, remoteComputer;
};
using PortRecords = OwnedRecords<PortEntry, ns1__PortStatus>;
// A UDP port or one without an address is local; else the address is the remote computer.
PortRecords port_records(const std::map<MonitoredPort, bool>& results);

struct CertificateEntry {
    CertificateEntry() = default;
    CertificateEntry(const CertificateEntry&) = delete;
    CertificateEntry& operator=(const CertificateEntry&) = delete;

    ns1__SSLCertificate record;
    std::string serverName, statusString;
    std::time_t lastChecked = 0;
};
using CertificateRecords = OwnedRecords<CertificateEntry, ns1__SSLCertificate>;
// INVALID with the error; else WARNING with the identity warning or VALID with the status,
// followed by the expiry ("Expired N days ago" and INVALID once expired); else UNKNOWN.
CertificateRecords certificate_records(const std::map<MonitoredCertificate, SslCertificateCheck>& results,
                                       std::time_t now, bool debug);

struct WebUrlEntry {
    WebUrlEntry() = default;
    WebUrlEntry(const WebUrlEntry&) = delete;
    WebUrlEntry& operator=(const WebUrlEntry&) = delete;

    ns1__WebUrl record;
    std::string key, name, url, statusString;
    std::time_t lastChecked = 0;
};
using WebUrlRecords = OwnedRecords<WebUrlEntry, ns1__WebUrl>;
// A site that answered (a response time of 1 ms or more): SUCCESS for 200 to 399, ERROR for
// 400 to 599, else UNKNOWN; one that did not: ERROR "Error: <error text>".
WebUrlRecords website_records(const std::map<MonitoredWebSite, UrlCheckResult>& results, std::time_t now);
