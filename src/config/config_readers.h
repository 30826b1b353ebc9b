// The readers of the configuration file's parts, used by Core::Configuration::Read.
// Each throws a std::exception at the first missing or invalid value.
#pragma once

#include "config/agent_settings.h"
#include "config/config_file.h"
#include "config/local_settings.h"

namespace Core {

// Account, identity, proxy and switches, then the monitored items. Repairs the document
// (encrypts a plain password, adds a missing Token and FileBrowsing) and tells whether it did.
bool ReadLocalSections(ConfigDocument& document, LocalSettings& out);

// MonitoredServices, Network, Web and Notifications of the local part.
void ReadMonitoredItems(const XmlNode* root, LocalSettings& out);

// The settings a group policy may override: allowed commands, ping, syslog, notifications.
void ReadOverridableSettings(const XmlNode* root, AgentSettings& out);

}  // namespace Core
