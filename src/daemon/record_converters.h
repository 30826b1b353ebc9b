// Converters from collected records to the plain records and texts of an upload: processes,
// drives, network statuses, services, applications, system fields, logged-in users, the
// uptime. They send nothing and keep no state; texts from outside are made valid UTF-8.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "collectors/data_source.h"
#include "collectors/drives.h"
#include "collectors/network.h"
#include "collectors/os.h"
#include "collectors/processes.h"
#include "collectors/services.h"
#include "collectors/system_fields.h"
#include "config/agent_settings.h"
#include "monitoring/services.h"
#include "platform/package_manager.h"
#include "service/inventory_records.h"

// The service's computer type of this agent's computers.
constexpr int kComputerTypeLinux = 2;

// The controller status of a collected service state (0 to 6); Stopped for any other.
Core::ServiceControllerStatus convert_service_state(int state);

std::vector<Core::InstalledServiceRecord> convert_services(const std::vector<Data::ServiceData>& services);

// Texts made valid UTF-8; the login time as the time elapsed until now; "?" for an unknown time.
std::vector<Core::LoggedInUserRecord> convert_logged_in_users(const std::vector<Data::SessionData>& sessions,
                                                              std::chrono::system_clock::time_point now);

// "D days, H hours, M minutes, S seconds" from since to now; parts that are 0 are left out, the
// seconds never.
std::string elapsed_time_text(std::time_t since, std::time_t now);

// A process's name, file name and folder come from its command's first word when that names an
// existing file; otherwise the name is the whole command line. The words are looked up within
// Util::kPathLookupsTimeLimit, through the mounts' gates, until the stop event (-1: none) is
// readable: a program on a file system that does not answer is named by its command line.
std::vector<Core::RunningProcessRecord> process_records(const std::vector<Types::ProcessInfo>& processes,
                                                        int stopEvent = -1);
std::vector<Core::HardDriveRecord> drive_records(const std::vector<Data::DriveData>& drives);
// Only the interfaces that have traffic figures; rates beyond 32 bits saturate.
std::vector<Core::NetworkStatusRecord> network_status_records(const std::vector<Data::NetworkInterfaceData>& interfaces,
                                                              const std::vector<Data::InterfaceTrafficData>& traffic);
// One record per process id of a monitored service (one for a service without any).
std::vector<Core::InstalledServiceRecord> monitored_service_records(
    const std::vector<Monitoring::ServiceState>& services);
std::vector<Core::InstalledApplicationRecord> application_records(const std::vector<Util::Package>& packages);
std::vector<Core::SystemFieldRecord> system_field_records(const std::vector<Core::SystemField>& fields);
// Appends, once each, the policy services that no collected service names, as missing.
void add_missing_policy_services(std::vector<Data::ServiceData>& services,
                                 const std::vector<ServiceNotificationSettings>& settings);

// The first IPv4 address of an interface's list; empty when it has none.
std::string get_first_ipv4_address(const std::vector<Data::InterfaceAddressData>& addresses);

// "D day(s), H hour(s), M minute(s)".
std::string format_uptime(std::chrono::system_clock::duration uptime);
// The uptime since boot; "-" when the boot time is unknown, empty without a data source.
std::string uptime_text(Data::IDataSource* source);
