// The store of the agent's configuration file: reads, validates and repairs it, hands out
// every value as a copy, and writes single changes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/agent_settings.h"
#include "config/enumerations.h"
#include "config/local_settings.h"
#include "config/monitored_items.h"
#include "platform/util_factory.h"

namespace Core {

class ConfigDocument;

class Configuration {
public:
    // The process-wide store of "/etc/vexholm/config.xml"; reads nothing.
    static Configuration& Instance();

    // Keeps the path; reads nothing.
    Configuration(Util::IUtilFactory& factory, std::string path);
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Reads the whole file into both records; on failure (logged) both keep their values.
    bool Read();
    // The file's last-modification time; none when it is missing.
    std::optional<std::chrono::system_clock::time_point> GetFileTime();
    // Deletes the file and returns both records to their defaults.
    void Reset();

    AgentSettings GetAgentSettings() const;

    // Each changes the record, then the one attribute in the file, and tells whether the file
    // was written. A failed file update is logged; the record keeps the new value until the
    // next Read.
    bool SetComputerName(const std::string& name);
    void TruncateComputerName();
    bool SetGroupName(const std::string& group);
    bool SetPassword(const std::string& password);
    bool SetToken(const std::string& token);
    bool SetMaintenanceMode(bool enabled);
    bool RemoveAccount();

    std::string GetToken() const;
    std::string GetUsername() const;
    std::string GetPassword() const;
    bool GetUseCustomServer() const;
    std::string GetCustomServerAddress() const;
    std::string GetComputerName() const;
    std::string GetGroupName() const;
    bool GetProxyEnabled() const;
    std::string GetProxyHost() const;
    std::uint16_t GetProxyPort() const;
    std::string GetProxyUser() const;
    std::string GetProxyPassword() const;
    bool GetDebug() const;
    bool GetLogTraffic() const;
    bool GetMaintenanceMode() const;
    bool GetAutoUpdate() const;
    bool GetFileBrowsingEnabled() const;
    bool GetWoWanEnabled() const;
    std::uint16_t GetWoWanPort() const;
    bool GetSslCertificateExpirationEnabled() const;
    std::chrono::hours GetSslCertificateExpirationDays() const;
    NotificationPriority GetSslCertificateExpirationPriority() const;
    bool GetWebSiteNotAvailableEnabled() const;
    std::chrono::minutes GetWebSiteNotAvailableMinutes() const;
    NotificationPriority GetWebSiteNotAvailablePriority() const;
    bool GetServiceStoppedEnabled() const;
    std::chrono::minutes GetServiceStoppedMinutes() const;
    NotificationPriority GetServiceStoppedPriority() const;
    std::vector<std::string> GetNetworkInterfaces() const;
    std::vector<MonitoredPingResponse> GetPingResponses() const;
    std::vector<MonitoredPort> GetMonitoredPorts() const;
    std::vector<LowHddSpaceNotification> GetLowHddSpaceNotifications() const;
    std::vector<MonitoredWebSite> GetWebSites() const;
    std::vector<MonitoredCertificate> GetCertificates() const;
    std::vector<MonitoredService> GetMonitoredServices() const;

private:
    // The readers of Read; each loads the file itself and throws at the first problem.
    // The local reader may repair the file and write it back.
    void ReadLocalSettings(LocalSettings& out);
    void ReadAgentSettings(AgentSettings& out);

    // File updaters, called with the file lock held (a Read between the change of the record
    // and the write would bring back the old value): they log failures and throw nothing.
    bool WriteComputerName(const std::string& name);
    bool WriteGroupName(const std::string& group);
    bool WritePassword(const std::string& password);
    bool WriteToken(const std::string& token);
    bool WriteMaintenanceMode(bool enabled);
    bool RemoveAccountFromConfig();

    // Loads the file, applies change, writes it back; logs "Exception during <operation>: ..."
    // on failure and the done text on success (debug); true when the file was written.
    bool UpdateFile(const char* operation, const char* doneText, const std::function<void(ConfigDocument&)>& change);

    template <typename T>
    T Get(T LocalSettings::*field) const
    {
        std::shared_lock lock(settingsLock_);
        return localSettings_.*field;
    }

    std::unique_ptr<Util::IFileSystem> fileSystem_;
    std::string path_;
    LocalSettings localSettings_;
    AgentSettings agentSettings_;
    mutable std::shared_mutex settingsLock_;  // guards the two records
    std::mutex fileLock_;                     // serialises every use of the file; taken first
};

}  // namespace Core

// The configuration store every floor reads and changes: the process-wide one unless another
// was given (null gives the process-wide one back).
Core::Configuration& configuration();
void use_configuration(Core::Configuration* store);
