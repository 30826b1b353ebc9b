#include "config/configuration.h"

#include <syslog.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "config/config_file.h"
#include "config/config_readers.h"
#include "platform/codecs.h"
#include "platform/log.h"
#include "platform/strings.h"

namespace Core {

namespace {

// Names longer than this many characters are cut to at most this many bytes.
constexpr unsigned kMaximumComputerName = 100;

bool PathExists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

XmlAttribute* RequiredAttribute(XmlNode* node, const char* name, const char* elementName)
{
    XmlAttribute* attribute = node->first_attribute(name);
    if (!attribute)
        throw std::runtime_error(std::string("No '") + name + "' attribute found in '" + elementName + "'");
    return attribute;
}

std::atomic<Configuration*> configuration_in_use{nullptr};

// Debug lines follow the debug flag of the settings in force, read at each line.
struct DebugSourceInstaller {
    DebugSourceInstaller()
    {
        Log::SetDebugSource([] { return ::configuration().GetDebug(); });
    }
} const install_debug_source;

}  // namespace

Configuration& Configuration::Instance()
{
    static Util::UtilFactory factory;
    static Configuration configuration(factory, "/etc/vexholm/config.xml");
    return configuration;
}

Configuration::Configuration(Util::IUtilFactory& factory, std::string path)
    : fileSystem_(factory.CreateFileSystem()), path_(std::move(path))
{
}

bool Configuration::Read()
{
    std::lock_guard file(fileLock_);
    if (!PathExists(path_)) {
        syslog(LOG_ERR, "Read config: Doesn't exist %s", path_.c_str());
        return false;
    }
    LocalSettings local;
    AgentSettings agent;
    try {
        ReadLocalSettings(local);
        ReadAgentSettings(agent);
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Error reading config: %s", error.what());
        return false;
    }
    std::unique_lock settings(settingsLock_);
    localSettings_ = std::move(local);
    agentSettings_ = std::move(agent);
    return true;
}

void Configuration::ReadLocalSettings(LocalSettings& out)
{
    ConfigDocument document(path_);
    if (!ReadLocalSections(document, out))
        return;
    if (!WriteConfigDocument(document.Document(), path_, GetDebug()))
        syslog(LOG_ERR, "Can't write updated config file");
    else if (out.Debug)
        syslog(LOG_DEBUG, "Config file updated successfully!");
}

void Configuration::ReadAgentSettings(AgentSettings& out)
{
    ConfigDocument document(path_);
    ReadOverridableSettings(document.Root(), out);
}

std::optional<std::chrono::system_clock::time_point> Configuration::GetFileTime()
{
    std::lock_guard file(fileLock_);
    if (!fileSystem_ || !fileSystem_->Exists(path_))
        return std::nullopt;
    return fileSystem_->GetLastWriteTime(path_);
}

void Configuration::Reset()
{
    std::lock_guard file(fileLock_);
    std::unique_lock settings(settingsLock_);
    if (fileSystem_) {
        fileSystem_->Remove(path_, true);
    } else {
        std::error_code error;
        std::filesystem::remove(path_, error);
    }
    localSettings_ = LocalSettings{};
    agentSettings_ = AgentSettings{};
}

AgentSettings Configuration::GetAgentSettings() const
{
    std::shared_lock settings(settingsLock_);
    return agentSettings_;
}

bool Configuration::SetComputerName(const std::string& name)
{
    std::lock_guard file(fileLock_);
    // Names come from the service and the host: only valid text reaches config.xml.
    const std::string cut = Util::TruncateUtf8(Util::SanitizeUtf8(name), kMaximumComputerName);
    {
        std::unique_lock settings(settingsLock_);
        localSettings_.ComputerName = cut;
    }
    return WriteComputerName(cut);
}

void Configuration::TruncateComputerName()
{
    std::lock_guard file(fileLock_);
    std::string cut;
    {
        std::unique_lock settings(settingsLock_);
        if (Util::Utf8Length(localSettings_.ComputerName) <= kMaximumComputerName)
            return;
        cut = Util::TruncateUtf8(localSettings_.ComputerName, kMaximumComputerName);
        localSettings_.ComputerName = cut;
    }
    WriteComputerName(cut);
}

bool Configuration::SetGroupName(const std::string& name)
{
    std::lock_guard file(fileLock_);
    const std::string group = Util::SanitizeUtf8(name);
    {
        std::unique_lock settings(settingsLock_);
        localSettings_.GroupName = group;
    }
    return WriteGroupName(group);
}

bool Configuration::SetPassword(const std::string& password)
{
    std::lock_guard file(fileLock_);
    {
        std::unique_lock settings(settingsLock_);
        localSettings_.Password = password;
    }
    return WritePassword(password);
}

bool Configuration::SetToken(const std::string& token)
{
    std::lock_guard file(fileLock_);
    {
        std::unique_lock settings(settingsLock_);
        localSettings_.Token = token;
    }
    return WriteToken(token);
}

bool Configuration::SetMaintenanceMode(bool enabled)
{
    std::lock_guard file(fileLock_);
    {
        std::unique_lock settings(settingsLock_);
        localSettings_.MaintenanceMode = enabled;
    }
    return WriteMaintenanceMode(enabled);
}

bool Configuration::RemoveAccount()
{
    std::lock_guard file(fileLock_);
    {
        std::unique_lock settings(settingsLock_);
        localSettings_.Token.clear();
        localSettings_.Username.clear();
        localSettings_.Password.clear();
        localSettings_.CustomServerAddress.clear();
        localSettings_.UseCustomServer = false;
    }
    return RemoveAccountFromConfig();
}

bool Configuration::UpdateFile(const char* operation, const char* doneText,
                               const std::function<void(ConfigDocument&)>& change)
{
    try {
        ConfigDocument document(path_);
        change(document);
        if (!WriteConfigDocument(document.Document(), path_, GetDebug()))
            throw std::runtime_error("Can't write updated config file");
        if (GetDebug())
            syslog(LOG_DEBUG, "%s", doneText);
        return true;
    } catch (const std::exception& error) {
        syslog(LOG_ERR, "Exception during %s: %s", operation, error.what());
        return false;
    }
}

bool Configuration::WriteComputerName(const std::string& name)
{
    return UpdateFile("WriteComputerName", "Updated configuration file with the new computer name.",
               [&](ConfigDocument& document) {
                   XmlNode* information = GetRequiredNode(document.Root(), "ComputerInformation");
                   document.SetAttributeValue(RequiredAttribute(information, "Name", "ComputerInformation"), name);
               });
}

bool Configuration::WriteGroupName(const std::string& group)
{
    return UpdateFile("WriteGroupName", "Updated configuration file with the new group.", [&](ConfigDocument& document) {
        XmlNode* information = GetRequiredNode(document.Root(), "ComputerInformation");
        document.SetAttributeValue(RequiredAttribute(information, "Group", "ComputerInformation"), group);
    });
}

bool Configuration::WritePassword(const std::string& password)
{
    return UpdateFile("WritePassword", "Updated configuration file with the new password.", [&](ConfigDocument& document) {
        XmlNode* account = GetRequiredNode(document.Root(), "Account");
        XmlAttribute* attribute = RequiredAttribute(account, "Password", "Account");
        // Stored encrypted with the file's user name, as Read expects; without a user name
        // there is no key and the text stays as it is.
        const std::string username = GetOptionalAttribute(account, "Username").value_or("");
        std::string encrypted;
        document.SetAttributeValue(attribute,
                                   Util::EncryptString(encrypted, password, username) ? encrypted : password);
    });
}

bool Configuration::WriteToken(const std::string& token)
{
    return UpdateFile("WriteToken", "Updated configuration file with the new token.", [&](ConfigDocument& document) {
        XmlNode* account = GetRequiredNode(document.Root(), "Account");
        if (XmlAttribute* attribute = account->first_attribute("Token"))
            document.SetAttributeValue(attribute, token);
        else
            document.AppendAttribute(account, "Token", token);
        for (const char* name : {"Username", "Password", "CustomServerAddress"}) {
            if (XmlAttribute* attribute = account->first_attribute(name))
                document.SetAttributeValue(attribute, "");
        }
        if (XmlAttribute* attribute = account->first_attribute("UseCustomServer"))
            document.SetAttributeValue(attribute, "false");
    });
}

bool Configuration::WriteMaintenanceMode(bool enabled)
{
    return UpdateFile("WriteMaintenanceMode", "Updated configuration file with the new maintenance mode.",
               [&](ConfigDocument& document) {
                   XmlNode* maintenance = GetRequiredNode(document.Root(), "MaintenanceMode");
                   const std::string value = enabled ? "true" : "false";
                   if (XmlAttribute* attribute = maintenance->first_attribute("Enabled"))
                       document.SetAttributeValue(attribute, value);
                   else
                       document.SetNodeText(maintenance, value);
               });
}

bool Configuration::RemoveAccountFromConfig()
{
    if (!PathExists(path_))
        syslog(LOG_ERR, "Remove account: No file %s", path_.c_str());
    return UpdateFile("RemoveAccountFromConfig", "Updated configuration file with removed Account.",
               [](ConfigDocument& document) {
                   document.Root()->remove_node(GetRequiredNode(document.Root(), "Account"));
               });
}

std::string Configuration::GetToken() const { return Get(&LocalSettings::Token); }
std::string Configuration::GetUsername() const { return Get(&LocalSettings::Username); }
std::string Configuration::GetPassword() const { return Get(&LocalSettings::Password); }
bool Configuration::GetUseCustomServer() const { return Get(&LocalSettings::UseCustomServer); }
std::string Configuration::GetCustomServerAddress() const { return Get(&LocalSettings::CustomServerAddress); }
std::string Configuration::GetComputerName() const { return Get(&LocalSettings::ComputerName); }
std::string Configuration::GetGroupName() const { return Get(&LocalSettings::GroupName); }
bool Configuration::GetProxyEnabled() const { return Get(&LocalSettings::ProxyEnabled); }
std::string Configuration::GetProxyHost() const { return Get(&LocalSettings::ProxyHost); }
std::uint16_t Configuration::GetProxyPort() const { return Get(&LocalSettings::ProxyPort); }
std::string Configuration::GetProxyUser() const { return Get(&LocalSettings::ProxyUser); }
std::string Configuration::GetProxyPassword() const { return Get(&LocalSettings::ProxyPassword); }
bool Configuration::GetDebug() const { return Get(&LocalSettings::Debug); }
bool Configuration::GetLogTraffic() const { return Get(&LocalSettings::LogTraffic); }
bool Configuration::GetMaintenanceMode() const { return Get(&LocalSettings::MaintenanceMode); }
bool Configuration::GetAutoUpdate() const { return Get(&LocalSettings::AutoUpdate); }
bool Configuration::GetFileBrowsingEnabled() const { return Get(&LocalSettings::FileBrowsingEnabled); }
bool Configuration::GetWoWanEnabled() const { return Get(&LocalSettings::WoWanEnabled); }
std::uint16_t Configuration::GetWoWanPort() const { return Get(&LocalSettings::WoWanPort); }

bool Configuration::GetSslCertificateExpirationEnabled() const
{
    return Get(&LocalSettings::SslCertificateExpirationEnabled);
}

std::chrono::hours Configuration::GetSslCertificateExpirationDays() const
{
    return Get(&LocalSettings::SslCertificateExpirationDays);
}

NotificationPriority Configuration::GetSslCertificateExpirationPriority() const
{
    return Get(&LocalSettings::SslCertificateExpirationPriority);
}

bool Configuration::GetWebSiteNotAvailableEnabled() const { return Get(&LocalSettings::WebSiteNotAvailableEnabled); }

std::chrono::minutes Configuration::GetWebSiteNotAvailableMinutes() const
{
    return Get(&LocalSettings::WebSiteNotAvailableMinutes);
}

NotificationPriority Configuration::GetWebSiteNotAvailablePriority() const
{
    return Get(&LocalSettings::WebSiteNotAvailablePriority);
}

bool Configuration::GetServiceStoppedEnabled() const { return Get(&LocalSettings::ServiceStoppedEnabled); }
std::chrono::minutes Configuration::GetServiceStoppedMinutes() const { return Get(&LocalSettings::ServiceStoppedMinutes); }

NotificationPriority Configuration::GetServiceStoppedPriority() const
{
    return Get(&LocalSettings::ServiceStoppedPriority);
}

std::vector<std::string> Configuration::GetNetworkInterfaces() const { return Get(&LocalSettings::NetworkInterfaces); }
std::vector<MonitoredPingResponse> Configuration::GetPingResponses() const { return Get(&LocalSettings::PingResponses); }
std::vector<MonitoredPort> Configuration::GetMonitoredPorts() const { return Get(&LocalSettings::MonitoredPorts); }

std::vector<LowHddSpaceNotification> Configuration::GetLowHddSpaceNotifications() const
{
    return Get(&LocalSettings::LowHddSpaceNotifications);
}

std::vector<MonitoredWebSite> Configuration::GetWebSites() const { return Get(&LocalSettings::WebSites); }
std::vector<MonitoredCertificate> Configuration::GetCertificates() const { return Get(&LocalSettings::Certificates); }
std::vector<MonitoredService> Configuration::GetMonitoredServices() const
{
    return Get(&LocalSettings::MonitoredServices);
}

}  // namespace Core

Core::Configuration& configuration()
{
    Core::Configuration* store = Core::configuration_in_use.load();
    return store ? *store : Core::Configuration::Instance();
}

void use_configuration(Core::Configuration* store)
{
    Core::configuration_in_use = store;
}
