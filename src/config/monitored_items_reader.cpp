#include <stdexcept>

#include "config/config_readers.h"
#include "platform/strings.h"

namespace Core {

namespace {

bool IsEnabled(const XmlNode* entry)
{
    return GetOptionalBoolAttribute(entry, "Enabled") == true;
}

std::string NonEmptyAttributeOr(const XmlNode* node, std::string_view name, const std::string& fallback)
{
    const std::optional<std::string> value = GetOptionalAttribute(node, name);
    return value && !value->empty() ? *value : fallback;
}

// A priority in the file's reversed numbering, when the attribute exists.
void ReadPriority(const XmlNode* node, std::string_view name, std::string_view elementName,
                  NotificationPriority& out)
{
    if (GetOptionalAttribute(node, name))
        out = *config_priority_to_priority(GetRequiredIntAttribute(node, name, elementName, 0, 3));
}

void ReadServices(const XmlNode* root, LocalSettings& out)
{
    for (const XmlNode* entry : GetListEntries(GetOptionalNode(root, "MonitoredServices"), "Service")) {
        if (!IsEnabled(entry))
            continue;
        MonitoredService service;
        service.Name = GetRequiredAttribute(entry, "Name", "Service");
        service.DisplayName = NonEmptyAttributeOr(entry, "DisplayName", service.Name);
        service.IsDaemon = GetRequiredBoolAttribute(entry, "IsDaemon", "Service");
        service.Path = NonEmptyAttributeOr(entry, "Path", "");
        service.StartParameters = NonEmptyAttributeOr(entry, "StartParameters", "");
        service.CanBeStopped = GetRequiredBoolAttribute(entry, "CanBeStopped", "Service");
        const std::string type = Util::ToLower(NonEmptyAttributeOr(entry, "DaemonType", "none"));
        if (type == "none")
            service.DaemonType = Data::InitSystem::NONE;
        else if (type == "sysvinit")
            service.DaemonType = Data::InitSystem::SYSVINIT;
        else if (type == "upstart")
            service.DaemonType = Data::InitSystem::UPSTART;
        else if (type == "systemd")
            service.DaemonType = Data::InitSystem::SYSTEMD;
        else if (type == "bsd")
            service.DaemonType = Data::InitSystem::BSD;
        else
            throw std::runtime_error("Value 'DaemonType' attribute found for 'Service' node " + service.Name +
                                     " is invalid. Should be NONE, SYSVINIT, BSD, UPSTART or SYSTEMD");
        out.MonitoredServices.push_back(std::move(service));
    }
}

void ReadNetwork(const XmlNode* root, LocalSettings& out)
{
    const XmlNode* network = GetOptionalNode(root, "Network");
    if (!network)
        return;

    for (const XmlNode* entry : GetListEntries(GetOptionalNode(network, "MonitoredPorts"), "Port")) {
        if (!IsEnabled(entry))
            continue;
        MonitoredPort port;
        port.Number = static_cast<std::uint16_t>(GetRequiredIntAttribute(entry, "Number", "Port", 1, 65535));
        const std::string number = std::to_string(port.Number);
        const std::string type = Util::ToLower(GetRequiredAttribute(entry, "Type", "Port"));
        if (type == "tcp")
            port.Type = 0;
        else if (type == "udp")
            port.Type = 1;
        else
            throw std::runtime_error("Value 'Type' attribute found for 'Port' node " + number +
                                     " is invalid. Should be TCP or UDP");
        port.Name = NonEmptyAttributeOr(entry, "Name", "Port " + number);
        port.Address = NonEmptyAttributeOr(entry, "Address", "");
        out.MonitoredPorts.push_back(std::move(port));
    }

    for (const XmlNode* entry : GetListEntries(GetOptionalNode(network, "NetworkInterfaces"), "Interface")) {
        if (IsEnabled(entry))
            out.NetworkInterfaces.push_back(GetRequiredAttribute(entry, "Name", "Interface"));
    }

    const XmlNode* wakeOnWan = GetOptionalNode(network, "WoWAN");
    if (wakeOnWan && IsEnabled(wakeOnWan)) {
        out.WoWanEnabled = true;
        out.WoWanPort = static_cast<std::uint16_t>(GetRequiredIntAttribute(wakeOnWan, "Port", "WoWAN", 1, 65535));
    }
}

void ReadWeb(const XmlNode* root, LocalSettings& out)
{
    const XmlNode* web = GetOptionalNode(root, "Web");
    if (!web)
        return;

    for (const XmlNode* entry : GetListEntries(GetOptionalNode(web, "Certificates"), "Certificate")) {
        if (!IsEnabled(entry))
            continue;
        MonitoredCertificate certificate;
        certificate.Server = GetRequiredAttribute(entry, "Server", "Certificate");
        certificate.Port = 443;
        TryGetIntAttribute(certificate.Port, entry, "Port", "Certificate", 1, 65535);
        out.Certificates.push_back(std::move(certificate));
    }

    for (const XmlNode* entry : GetListEntries(GetOptionalNode(web, "WebSites"), "WebSite")) {
        if (!IsEnabled(entry))
            continue;
        MonitoredWebSite site;
        site.Url = Util::Trim(GetRequiredAttribute(entry, "Url", "WebSite"));
        const std::string type = Util::ToLower(GetRequiredAttribute(entry, "Type", "WebSite"));
        if (type == "get")
            site.Type = 0;
        else if (type == "head")
            site.Type = 1;
        else
            throw std::runtime_error("Value 'Type' attribute found for 'WebSite' node is invalid: '" + site.Url +
                                     "'. Should be GET or HEAD");
        site.Name = NonEmptyAttributeOr(entry, "Name", site.Url);
        out.WebSites.push_back(std::move(site));
    }
}

// A local rule: its Enabled flag in any letter case; when on, its period (returned) and priority.
std::optional<int> ReadRule(const XmlNode* notifications, const char* name, const char* periodName, int periodHigh,
                            bool& enabled, NotificationPriority& priority)
{
    const XmlNode* rule = ReadChildBoolAttribute(notifications, name, "Enabled", enabled);
    if (!rule || !enabled)
        return std::nullopt;
    const int period = GetRequiredIntAttribute(rule, periodName, name, 1, periodHigh);
    ReadPriority(rule, "Priority", name, priority);
    return period;
}

void ReadNotifications(const XmlNode* root, LocalSettings& out)
{
    const XmlNode* notifications = GetOptionalNode(root, "Notifications");
    if (!notifications)
        return;

    for (const XmlNode* entry : GetListEntries(GetOptionalNode(notifications, "LowHDDSpace"), "Hdd")) {
        if (!IsEnabled(entry))
            continue;
        LowHddSpaceNotification hdd;
        hdd.Path = GetRequiredAttribute(entry, "Path", "Hdd");
        hdd.Percentage = GetRequiredIntAttribute(entry, "Percentage", "Hdd", 1, 90);
        ReadPriority(entry, "Priority", "Hdd", hdd.Priority);
        out.LowHddSpaceNotifications.push_back(std::move(hdd));
    }

    for (const XmlNode* entry : GetListEntries(GetOptionalNode(notifications, "PingResponses"), "PingResponse")) {
        if (!IsEnabled(entry))
            continue;
        MonitoredPingResponse ping;
        ping.Address = GetRequiredAttribute(entry, "Address", "PingResponse");
        ping.Alias = NonEmptyAttributeOr(entry, "Alias", "");
        // The attribute was first written with one l; the right spelling is the fallback.
        int milliseconds = 0;
        if (!TryGetIntAttribute(milliseconds, entry, "Miliseconds", "PingResponse", 1, 1000))
            milliseconds = GetRequiredIntAttribute(entry, "Milliseconds", "PingResponse", 1, 1000);
        ping.Milliseconds = std::chrono::milliseconds(milliseconds);
        ping.Minutes = std::chrono::minutes(GetRequiredIntAttribute(entry, "Minutes", "PingResponse", 1, 120));
        ReadPriority(entry, "PriorityOnNoResponse", "PingResponse", ping.PriorityOnNoResponse);
        ReadPriority(entry, "PriorityOnSlowResponse", "PingResponse", ping.PriorityOnSlowResponse);
        out.PingResponses.push_back(std::move(ping));
    }

    if (const std::optional<int> days = ReadRule(notifications, "SSLCertificateExpiration", "Days", 365,
                                                 out.SslCertificateExpirationEnabled,
                                                 out.SslCertificateExpirationPriority))
        out.SslCertificateExpirationDays = std::chrono::hours(*days * 24);
    if (const std::optional<int> minutes = ReadRule(notifications, "WebSiteNotAvailable", "Minutes", 120,
                                                    out.WebSiteNotAvailableEnabled, out.WebSiteNotAvailablePriority))
        out.WebSiteNotAvailableMinutes = std::chrono::minutes(*minutes);
    if (const std::optional<int> minutes = ReadRule(notifications, "ServiceStopped", "Minutes", 120,
                                                    out.ServiceStoppedEnabled, out.ServiceStoppedPriority))
        out.ServiceStoppedMinutes = std::chrono::minutes(*minutes);
}

}  // namespace

void ReadMonitoredItems(const XmlNode* root, LocalSettings& out)
{
    ReadServices(root, out);
    ReadNetwork(root, out);
    ReadWeb(root, out);
    ReadNotifications(root, out);
}

}  // namespace Core
