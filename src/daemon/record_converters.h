// Converters from collected records to the SOAP records of an upload: all services for
// SetAllServices and the logged-in users for SetLoggedInUsers. They make no call and keep no
// state; the caller keeps the result (and what it points into) alive until its call returned.
#pragma once

#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "collectors/os.h"
#include "collectors/services.h"
#include "soapStub.h"

// ns1__ServiceControllerStatus of a collected service state (0 to 6); Stopped for any other.
int convert_service_state(int state);

// The records point into the services list given to convert_services.
struct ConvertedServices {
    std::deque<ns1__InstalledService> records;
};
ConvertedServices convert_services(const std::vector<Data::ServiceData>& services);
std::vector<ns1__InstalledService*> make_array_of_installed_service(ConvertedServices& converted);

// Owns a copy of the sessions (texts made valid UTF-8) and every text its records point at.
// The records point into its own members: moved whole, never copied.
struct ConvertedLoggedInUsers {
    ConvertedLoggedInUsers() = default;
    ConvertedLoggedInUsers(ConvertedLoggedInUsers&&) = default;
    ConvertedLoggedInUsers(const ConvertedLoggedInUsers&) = delete;
    ConvertedLoggedInUsers& operator=(const ConvertedLoggedInUsers&) = delete;

    std::vector<Data::SessionData> sessions;
    std::deque<std::string> texts;  // the first is "?", shared by every unknown time
    std::deque<ns1__LoggedInUser> records;
};
ConvertedLoggedInUsers convert_logged_in_users(const std::vector<Data::SessionData>& sessions);
std::vector<ns1__LoggedInUser*> make_array_of_logged_in_user(ConvertedLoggedInUsers& converted);

// "D days, H hours, M minutes, S seconds" since the time; parts that are 0 are left out, the
// seconds never.
std::string elapsed_time_text(std::time_t since);
std::string elapsed_time_text(std::time_t since, std::time_t now);
