// The answers to the operators' data commands: each command starts one short thread that
// collects one kind of data, converts it into the records of the answering operation and sends
// them with one call of a fresh Connection. The record builders are separate so that they can
// be checked without the service.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/drives.h"
#include "collectors/network.h"
#include "collectors/processes.h"
#include "collectors/services.h"
#include "config/agent_settings.h"
#include "config/monitored_items.h"
#include "collectors/system_fields.h"
#include "monitoring/status_report.h"
#include "platform/package_manager.h"
#include "soapStub.h"

// Round-trip samples in milliseconds per host, oldest first; failed pings are negative.
using PingHistory = std::map<std::string, std::vector<std::int64_t>>;

// A monitored service as the service monitor sees it.
struct MonitoredServiceState {
    MonitoredService service;
    bool isRunning = false;
    bool isMissing = false;
};

// How the senders reach the monitors. Each is empty until its monitor exists; an empty hook is a
// missing source, and the sender that needs it sends nothing.
struct MonitorHooks {
    // The ping monitor: whether a monitor is enabled, and a copy of its history.
    std::function<bool()> pingHasEnabledMonitors;
    std::function<PingHistory()> pingHistory;
    // The service monitor: a copy of the monitored services' states.
    std::function<std::vector<MonitoredServiceState>()> monitoredServices;
    // Whether the service takes the ping histories of several hosts at once (asks the service).
    std::function<bool()> serverSupportsPingHistories;
    // The ping monitor's judgement of each configured ping response, and the responses'
    // response-time histories (copies).
    std::function<PingResponseStates()> pingResponses;
    std::function<std::map<std::string, std::vector<std::int64_t>>()> pingResponseHistory;
};
MonitorHooks& monitor_hooks();

// Records with the texts and lists they point at, kept together for one call.
template <typename Record>
struct RecordSet {
    std::deque<std::string> texts;
    std::deque<bool> flags;
    std::deque<Record> records;

    std::string* Text(std::string text) { return &texts.emplace_back(std::move(text)); }
    bool* Flag(bool flag) { return &flags.emplace_back(flag); }
    std::vector<Record*> Pointers()
    {
        std::vector<Record*> pointers;
        for (Record& record : records)
            pointers.push_back(&record);
        return pointers;
    }
};

// Not movable: the record points into its own members.
struct ComputerDetailsRecord {
    ComputerDetailsRecord() = default;
    ComputerDetailsRecord(const ComputerDetailsRecord&) = delete;
    ComputerDetailsRecord& operator=(const ComputerDetailsRecord&) = delete;

    ns1__ComputerDetails record;
    std::deque<std::string> texts;
    ns1__ArrayOfPingLastRoundTripTimeResult pingTimes;
    std::deque<ns1__PingLastRoundTripTimeResult> pingResults;

    std::string* Text(std::string text) { return &texts.emplace_back(std::move(text)); }
};

// The ping rule of the computer details: -2 without an enabled monitor (no history given), -1
// for an empty history; the last samples of every host when the service takes them all, else
// the first host and its last sample.
void apply_ping_rule(ComputerDetailsRecord& details, const std::optional<PingHistory>& history,
                     const std::function<bool()>& supportsPingHistories);
std::shared_ptr<ComputerDetailsRecord> build_computer_details();

RecordSet<ns1__RunningProcess> process_records(const std::vector<Types::ProcessInfo>& processes);
RecordSet<ns1__HardDrive> drive_records(const std::vector<Data::DriveData>& drives);
RecordSet<ns1__NetworkStatus> network_status_records(const std::vector<Data::NetworkInterfaceData>& interfaces,
                                                     const std::vector<Data::InterfaceTrafficData>& traffic);
RecordSet<ns1__InstalledService> monitored_service_records(const std::vector<MonitoredServiceState>& services);
RecordSet<ns1__InstalledApplication> application_records(const std::vector<Util::Package>& packages);
RecordSet<ns1__SystemFieldData> system_field_records(const std::vector<Core::SystemField>& fields);
// Appends, once each, the policy services that no collected service names, as missing.
void add_missing_policy_services(std::vector<Data::ServiceData>& services,
                                 const std::vector<ServiceNotificationSettings>& settings);

// Run in the dispatcher's thread: builds the record and starts its sender.
void collect_computer_details();
// Flag 7 of the service's features; false when the service cannot be asked.
bool server_supports_ping_histories();

// Thread bodies.
void send_computer_details_thread(const std::shared_ptr<ComputerDetailsRecord>& details);
void send_services_thread();
void send_hard_drives_thread();
void send_processes_thread();
void send_network_statuses_thread();
void send_cpu_history_thread();
void send_memory_history_thread();
void send_network_history_thread(const std::string& interfaceId);
void send_ping_history_thread();
void send_installed_applications_thread();
void send_all_services_thread();
void send_adapted_system_fields_thread();
void reload_custom_communication_thread();
