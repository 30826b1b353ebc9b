// Computer registration: the full registration (RegisterLinuxComputer) when none succeeded yet,
// every 59 seconds and whenever the registration key changes, the light one (RegisterOnline)
// otherwise. Both hand the commands of the reply to the dispatcher.
#pragma once

#include <ctime>
#include <string>

#include "service/inventory_records.h"

class Connection;

bool should_register_computer();
// name "-" group "-" "forever" "-" features "-" maintenance; empty without a data source.
std::string get_registration_key();
// True when the reply carried at least one command.
bool RegisterComputer();
bool register_online();
// The full or the light registration, then the full one that commands asked for; true when
// commands came back.
bool publish();

// Asks the service for the refresh intervals and its features; the time of the reply, or 0.
std::time_t get_server_info(Connection& connection);
// The service's intervals as the loop uses them: each at least 1, the maximum at least the minimum.
void set_refresh_intervals(int minimum, int maximum);

// A filled record of the full registration.
Core::ComputerInformation build_computer_information();
