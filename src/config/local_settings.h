// What only this computer's configuration file holds: account, identity, proxy, switches,
// and the monitored items with the local notification rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/enumerations.h"
#include "config/monitored_items.h"

namespace Core {

struct LocalSettings {
    std::string Token;
    std::string Username;
    std::string Password;  // plain text; the file holds it encrypted
    bool UseCustomServer = false;
    std::string CustomServerAddress;
    std::string ComputerName;
    std::string GroupName;
    bool ProxyEnabled = false;
    std::string ProxyHost;
    std::uint16_t ProxyPort = 8080;
    std::string ProxyUser;
    std::string ProxyPassword;  // as the file has it
    bool Debug = false;
    bool LogTraffic = false;
    bool MaintenanceMode = false;
    bool AutoUpdate = false;
    bool FileBrowsingEnabled = false;
    bool WoWanEnabled = false;
    std::uint16_t WoWanPort = 0;
    bool SslCertificateExpirationEnabled = false;
    std::chrono::hours SslCertificateExpirationDays{0};
    NotificationPriority SslCertificateExpirationPriority = NotificationPriority::Low;
    bool WebSiteNotAvailableEnabled = false;
    std::chrono::minutes WebSiteNotAvailableMinutes{0};
    NotificationPriority WebSiteNotAvailablePriority = NotificationPriority::Low;
    bool ServiceStoppedEnabled = false;
    std::chrono::minutes ServiceStoppedMinutes{0};
    NotificationPriority ServiceStoppedPriority = NotificationPriority::Low;
    std::vector<std::string> NetworkInterfaces;
    std::vector<MonitoredPingResponse> PingResponses;
    std::vector<MonitoredPort> MonitoredPorts;
    std::vector<LowHddSpaceNotification> LowHddSpaceNotifications;
    std::vector<MonitoredWebSite> WebSites;
    std::vector<MonitoredCertificate> Certificates;
    std::vector<MonitoredService> MonitoredServices;
};

}  // namespace Core
