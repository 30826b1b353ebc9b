// What the local configuration file tells the monitoring to watch, with the keys and
// orders the monitoring uses for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/init_system.h"
#include "config/enumerations.h"

struct MonitoredService {
    std::string Name;
    std::string DisplayName;
    std::string Path;             // executable, may be empty
    std::string StartParameters;  // may be empty
    Data::InitSystem DaemonType = Data::InitSystem::NONE;
    bool IsDaemon = false;
    std::vector<int> Pids;  // filled by the service monitor; empty as read
    bool CanBeStopped = false;
};

struct MonitoredPort {
    int Type = 0;  // 0 TCP, 1 UDP
    std::uint16_t Number = 0;
    std::string Name;
    std::string Address;  // host to probe, empty for this computer
};

struct MonitoredCertificate {
    std::string Server;
    std::uint16_t Port = 0;
};

struct MonitoredWebSite {
    int Type = 0;  // request method: 0 GET, 1 HEAD
    std::string Url;
    std::string Name;
};

struct LowHddSpaceNotification {
    std::string Path;
    double Percentage = 0;
    NotificationPriority Priority = NotificationPriority::Low;
};

struct MonitoredPingResponse {
    std::string Alias;  // may be empty
    std::string Address;
    std::chrono::milliseconds Milliseconds{0};  // response-time threshold
    std::chrono::seconds Minutes{0};            // period, configured in minutes
    NotificationPriority PriorityOnSlowResponse = NotificationPriority::Low;
    NotificationPriority PriorityOnNoResponse = NotificationPriority::Low;
};

// "<address>_<threshold ms>_<period in minutes>", e.g. "gateway_200_5".
std::string ping_response_key(const MonitoredPingResponse& response);
// The address, or "<alias> (<address>)" when an alias is set.
std::string ping_response_display_name(const MonitoredPingResponse& response);

// Key orders of the monitoring's maps.
bool operator<(const MonitoredPort& left, const MonitoredPort& right);
bool operator<(const MonitoredWebSite& left, const MonitoredWebSite& right);
bool operator<(const MonitoredCertificate& left, const MonitoredCertificate& right);
