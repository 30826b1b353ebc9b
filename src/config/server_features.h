// What the management service supports: its text of '0'/'1' characters, one per feature,
// read into eight flags. Flag 4: a custom endpoint may wait for this agent; flag 7: the
// service serves group-policy profiles and takes the ping histories of several hosts at once.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

using ServerSupportedFeatures = std::array<bool, 8>;

// Flag i is set exactly when character i is '1'; characters after the eighth are ignored.
ServerSupportedFeatures ParseServerSupportedFeatures(const std::string& text);

// The GetServerSupportedFeatures exchange for a computer identifier: the service's text, or
// none when the reply held none. A transport failure throws std::runtime_error.
using ServerFeaturesRequest = std::function<std::optional<std::string>(const std::string& computerIdentifier)>;

// Asks the service through `request`. Throws std::runtime_error "Couldn't connect to the server"
// when no text or an empty one comes back; the request's own exceptions pass through.
ServerSupportedFeatures QueryServerSupportedFeatures(const ServerFeaturesRequest& request,
                                                     const std::string& computerIdentifier);
