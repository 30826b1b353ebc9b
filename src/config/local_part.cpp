#include <stdexcept>

#include "config/config_readers.h"
#include "platform/codecs.h"

namespace Core {

namespace {

std::optional<std::string> NonEmptyAttribute(const XmlNode* node, std::string_view name)
{
    std::optional<std::string> value = GetOptionalAttribute(node, name);
    if (value && value->empty())
        return std::nullopt;
    return value;
}

// Token, or user name and password; the password is held in plain text, stored encrypted.
bool ReadAccount(ConfigDocument& document, XmlNode* account, LocalSettings& out)
{
    bool changed = false;
    const std::optional<std::string> token = GetOptionalAttribute(account, "Token");
    if (token && !token->empty()) {
        out.Token = *token;
        return false;
    }
    const bool hasCredentials = GetOptionalAttribute(account, "Username") || GetOptionalAttribute(account, "Password");
    if (token) {
        if (!hasCredentials)
            throw std::runtime_error("Invalid Token found in configuration");
    } else if (hasCredentials) {
        // An empty Token beside no credentials would make the next read fail.
        document.AppendAttribute(account, "Token", "");
        changed = true;
    }

    if (const std::optional<std::string> username = GetOptionalAttribute(account, "Username")) {
        if (username->size() < 6)
            throw std::runtime_error("Invalid Username found in configuration");
        out.Username = *username;
    }

    if (XmlAttribute* password = account->first_attribute("Password")) {
        const std::string value(password->value(), password->value_size());
        if (value.size() < 6)
            throw std::runtime_error("Invalid Password found in configuration");
        if (Util::IsEncryptedString(value, out.Username)) {
            std::string plain;
            if (Util::DecryptString(plain, value, out.Username))
                out.Password = plain;
        } else {
            out.Password = value;
            std::string encrypted;
            // An empty user name gives no key: such a password stays as it is.
            if (Util::EncryptString(encrypted, value, out.Username)) {
                document.SetAttributeValue(password, encrypted);
                changed = true;
            }
        }
    }

    out.UseCustomServer = GetOptionalBoolAttribute(account, "UseCustomServer").value_or(false);
    if (out.UseCustomServer)
        out.CustomServerAddress = GetRequiredAttribute(account, "CustomServerAddress", "Account");
    return changed;
}

void ReadProxy(const XmlNode* proxy, LocalSettings& out)
{
    if (!proxy || GetOptionalBoolAttribute(proxy, "Enabled") != true)
        return;
    out.ProxyEnabled = true;
    out.ProxyHost = GetRequiredAttribute(proxy, "Host", "Proxy");
    TryGetIntAttribute(out.ProxyPort, proxy, "Port", "Proxy", 1, 65535);
    if (std::optional<std::string> user = NonEmptyAttribute(proxy, "User"))
        out.ProxyUser = std::move(*user);
    if (std::optional<std::string> password = NonEmptyAttribute(proxy, "Password"))
        out.ProxyPassword = std::move(*password);
}

// Element text in any letter case, then an exact Enabled attribute that overrides it.
void ReadSwitchElement(const XmlNode* element, bool& out)
{
    ReadNodeTextBool(element, out);
    if (const std::optional<bool> enabled = GetOptionalBoolAttribute(element, "Enabled"))
        out = *enabled;
}

}  // namespace

bool ReadLocalSections(ConfigDocument& document, LocalSettings& out)
{
    XmlNode* root = document.Root();
    bool changed = false;

    ReadChildTextBool(root, "debug", out.Debug);
    ReadChildTextBool(root, "logTraffic", out.LogTraffic);

    if (const XmlNode* maintenance = GetOptionalNode(root, "MaintenanceMode")) {
        out.MaintenanceMode = false;
        ReadSwitchElement(maintenance, out.MaintenanceMode);
    }

    changed |= ReadAccount(document, GetRequiredNode(root, "Account"), out);

    const XmlNode* information = GetRequiredNode(root, "ComputerInformation");
    if (std::optional<std::string> name = NonEmptyAttribute(information, "Name"))
        out.ComputerName = std::move(*name);
    if (std::optional<std::string> group = NonEmptyAttribute(information, "Group"))
        out.GroupName = std::move(*group);

    ReadProxy(GetOptionalNode(root, "Proxy"), out);

    if (const XmlNode* browsing = GetOptionalNode(root, "FileBrowsing")) {
        out.FileBrowsingEnabled = GetOptionalBoolAttribute(browsing, "Enabled").value_or(false);
    } else {
        document.AppendComment(root, "File Browsing");
        document.AppendAttribute(document.AppendElement(root, "FileBrowsing"), "Enabled", "false");
        changed = true;
    }

    out.AutoUpdate = true;
    if (const XmlNode* update = GetOptionalNode(root, "AutoUpdate"))
        ReadSwitchElement(update, out.AutoUpdate);

    ReadMonitoredItems(root, out);
    return changed;
}

}  // namespace Core
