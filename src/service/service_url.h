// The service's address for an account: the default host, or the user's shard of the domain.
#pragma once

#include <string>

namespace Core {

std::string GetServiceUrl(const std::string& userName, bool secure);

}  // namespace Core
