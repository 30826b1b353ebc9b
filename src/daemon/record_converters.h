// Converters from collected records to the plain records of an upload: all services for
// SetAllServices and the logged-in users for SetLoggedInUsers. They make no call and keep no
// state.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "collectors/os.h"
#include "collectors/services.h"
#include "service/inventory_records.h"

// The controller status of a collected service state (0 to 6); Stopped for any other.
Core::ServiceControllerStatus convert_service_state(int state);

std::vector<Core::InstalledServiceRecord> convert_services(const std::vector<Data::ServiceData>& services);

// Texts made valid UTF-8; "?" for an unknown time.
std::vector<Core::LoggedInUserRecord> convert_logged_in_users(const std::vector<Data::SessionData>& sessions);

// "D days, H hours, M minutes, S seconds" since the time; parts that are 0 are left out, the
// seconds never.
std::string elapsed_time_text(std::time_t since);
std::string elapsed_time_text(std::time_t since, std::time_t now);
