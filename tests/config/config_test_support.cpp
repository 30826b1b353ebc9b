#include "config_test_support.h"

#include <filesystem>
#include <stdexcept>

#include "support/files.h"

namespace Support {

std::string Fixture(const std::string& name)
{
    const std::string path = std::string(VEXHOLM_CONFIG_FIXTURES) + "/" + name;
    if (!std::filesystem::exists(path))
        throw std::runtime_error("no fixture " + path);
    return ReadText(path);
}

}  // namespace Support
