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

#include "daemon/daemon_context.h"
#include "service/inventory_records.h"

// Round-trip samples in milliseconds per host, oldest first; failed pings are negative.
using PingHistory = std::map<std::string, std::vector<std::int64_t>>;

// The ping rule of the computer details: -2 without an enabled monitor (no history given), -1
// for an empty history; the last samples of every host when the service takes them all, else
// the first host and its last sample.
void apply_ping_rule(Core::ComputerDetails& details, const std::optional<PingHistory>& history,
                     const std::function<bool()>& supportsPingHistories);
// Built in the dispatcher's thread; its sender runs on a command thread.
std::shared_ptr<Core::ComputerDetails> build_computer_details(const DaemonContext& context);

// Flag 7 of the service's features; false when the service cannot be asked.
bool server_supports_ping_histories(const DaemonContext& context);

// Thread bodies. A sender whose source (the data source, a monitor) does not exist sends nothing.
// The process list is made once for all the requests that come while it is being made
// (Agent::processLists): only the first holds its thread until then.
void send_computer_details_thread(const DaemonContext& context, const std::shared_ptr<Core::ComputerDetails>& details);
void send_services_thread(const DaemonContext& context);
void send_hard_drives_thread(const DaemonContext& context);
void send_processes_thread(const DaemonContext& context);
void send_network_statuses_thread(const DaemonContext& context);
void send_cpu_history_thread(const DaemonContext& context);
void send_memory_history_thread(const DaemonContext& context);
void send_network_history_thread(const DaemonContext& context, const std::string& interfaceId);
void send_ping_history_thread(const DaemonContext& context);
void send_installed_applications_thread(const DaemonContext& context);
void send_all_services_thread(const DaemonContext& context);
void send_adapted_system_fields_thread(const DaemonContext& context);
void reload_custom_communication_thread(const DaemonContext& context);
