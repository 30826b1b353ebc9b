// The answers to the operators' data commands: each command starts one short thread that
// collects one kind of data, converts it into the records of the answering operation
// (record_converters.h) and sends them with one call of a fresh Connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitoring/services.h"
#include "monitoring/status_report.h"
#include "service/inventory_records.h"

// Round-trip samples in milliseconds per host, oldest first; failed pings are negative.
using PingHistory = std::map<std::string, std::vector<std::int64_t>>;

// How the senders reach the monitors. Each is empty until its monitor exists; an empty hook is a
// missing source, and the sender that needs it sends nothing.
struct MonitorHooks {
    // The ping monitor: whether a monitor is enabled, and a copy of its history.
    std::function<bool()> pingHasEnabledMonitors;
    std::function<PingHistory()> pingHistory;
    // The service monitor: a copy of the monitored services' states.
    std::function<std::vector<Monitoring::ServiceState>()> monitoredServices;
    // Whether the service takes the ping histories of several hosts at once (asks the service).
    std::function<bool()> serverSupportsPingHistories;
    // The ping monitor's judgement of each configured ping response, and the responses'
    // response-time histories (copies).
    std::function<PingResponseStates()> pingResponses;
    std::function<std::map<std::string, std::vector<std::int64_t>>()> pingResponseHistory;
};
MonitorHooks& monitor_hooks();

// The ping rule of the computer details: -2 without an enabled monitor (no history given), -1
// for an empty history; the last samples of every host when the service takes them all, else
// the first host and its last sample.
void apply_ping_rule(Core::ComputerDetails& details, const std::optional<PingHistory>& history,
                     const std::function<bool()>& supportsPingHistories);
// Built in the dispatcher's thread; its sender runs on a command thread.
std::shared_ptr<Core::ComputerDetails> build_computer_details();

// Flag 7 of the service's features; false when the service cannot be asked.
bool server_supports_ping_histories();

// Thread bodies.
void send_computer_details_thread(const std::shared_ptr<Core::ComputerDetails>& details);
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
