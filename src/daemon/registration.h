// Computer registration: the full registration (RegisterLinuxComputer) when none succeeded yet,
// every 59 seconds and whenever the registration key changes, the light one (RegisterOnline)
// otherwise. Both hand the commands of the reply to the dispatcher. Also the service's
// intervals, which the start-up asks for.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "daemon/daemon_context.h"
#include "daemon/dispatcher.h"
#include "service/inventory_records.h"

class Connection;

// The registrations' clock: the monotonic one, or a test's.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

bool should_register_computer(const Agent& agent, std::chrono::steady_clock::time_point now);
// name "-" group "-" "forever" "-" features "-" maintenance; empty without a data source.
std::string get_registration_key(const Agent& agent);
// Started at `now`; true when the reply carried at least one command.
bool RegisterComputer(const DaemonContext& context, Dispatcher& dispatcher, std::chrono::steady_clock::time_point now);
bool register_online(const DaemonContext& context, Dispatcher& dispatcher);
// The full or the light registration, then the full one that commands asked for; true when
// commands came back.
bool publish(const DaemonContext& context, Dispatcher& dispatcher, const MonotonicClock& now);

// Asks the service for the refresh intervals and its features; when the reply came, on the
// monotonic clock, or none.
std::optional<std::chrono::steady_clock::time_point> get_server_info(Agent& agent, Connection& connection);
// The service's intervals as the loop uses them: each at least 1, the maximum at least the minimum.
void set_refresh_intervals(RegistrationState& registration, int minimum, int maximum);

// A filled record of the full registration.
Core::ComputerInformation build_computer_information(const DaemonContext& context);
