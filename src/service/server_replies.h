// What the service's registration, discovery and update replies say, as plain values.
#pragma once

#include <optional>
#include <string>

namespace Core {

// What the service announced: ns1:Url, ns1:Jwt and ns1:Ttl (minutes).
struct AgentCommunicationReply {
    std::optional<std::string> url;
    std::optional<std::string> jwt;
    int ttl = 0;
};

// GetServerInfoForAccount: the refresh intervals (minutes) and the feature flags.
struct ServerInfo {
    int minRefreshInterval = 0;
    int maxRefreshInterval = 0;
    std::optional<std::string> features;
};

// CheckForUpdate: the newer agent on offer, where it is and its MD5.
struct ServiceUpdateInfo {
    std::optional<std::string> currentVersion;
    std::optional<std::string> updateUrl;
    std::optional<std::string> updateMd5;
};

}  // namespace Core
