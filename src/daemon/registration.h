// Computer registration: the full registration (RegisterLinuxComputer) when none succeeded yet,
// every 59 seconds and whenever the registration key changes, the light one (RegisterOnline)
// otherwise. Both hand the commands of the reply to the dispatcher.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/inventory_records.h"

// The service's computer type of this agent's computers.
constexpr int kComputerTypeLinux = 2;

bool should_register_computer();
// name "-" group "-" "forever" "-" features "-" maintenance; empty without a data source.
std::string get_registration_key();
// True when the reply carried at least one command.
bool RegisterComputer();
bool register_online();

// "D day(s), H hour(s), M minute(s)" since boot; "-" when the boot time is unknown, empty
// without a data source.
std::string get_uptime_text();
std::string format_uptime(std::chrono::system_clock::duration uptime);

// A filled record of the full registration.
Core::ComputerInformation build_computer_information();
