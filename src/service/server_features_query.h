// The server-supported features query over a Connection.
#pragma once

#include <memory>
#include <string>

#include "config/server_features.h"

class Connection;

// Asks the service through the connection. Throws std::runtime_error "Couldn't connect to
// the server" when no text or an empty one comes back, and passes on the connection's
// std::runtime_error on a transport failure.
ServerSupportedFeatures QueryServerSupportedFeatures(const std::unique_ptr<Connection>& connection,
                                                     const std::string& computerIdentifier);
