// The fixtures of the configuration tests, which the service tests share.
#pragma once

#include <string>

#include "support/files.h"

namespace Support {

// A fixture file of tests/config/fixtures.
std::string Fixture(const std::string& name);

}  // namespace Support
