// What a Connection is built from, and the custom endpoint that the service announced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The ten values of one Connection, in this order.
struct ConnectionSettings {
    std::string Username;
    std::string Password;
    bool UseCustomServer = false;
    std::string CustomServerAddress;
    std::string Token;  // bearer token: dot-separated parts, the second base64 JSON
    bool ProxyEnabled = false;
    std::string ProxyHost;
    std::uint16_t ProxyPort = 0;
    std::string ProxyUser;
    std::string ProxyPassword;
};

// A url, even an empty one, means that a custom endpoint is in force; without a token the
// configured one applies.
struct AgentCommunicationEndpoint {
    std::optional<std::string> url;
    std::optional<std::string> token;
};
