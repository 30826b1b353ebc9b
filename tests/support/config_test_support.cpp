#include "support/config_test_support.h"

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

TestConfiguration::TestConfiguration(bool debug) : debugOn_(Read(true)), debugOff_(Read(false))
{
    SetDebug(debug);
}

TestConfiguration::~TestConfiguration()
{
    use_configuration(nullptr);
}

void TestConfiguration::SetDebug(bool debug)
{
    use_configuration(debug ? debugOn_.get() : debugOff_.get());
}

std::unique_ptr<Core::Configuration> TestConfiguration::Read(bool debug)
{
    const std::string path = folder_.File(debug ? "debug-on.xml" : "debug-off.xml");
    WriteText(path,
              std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><Account Token=\"t\"/><debug>") +
                  (debug ? "true" : "false") +
                  "</debug><ComputerInformation Name=\"host-1\" Group=\"Lab\"/></config>\n");
    auto store = std::make_unique<Core::Configuration>(factory_, path);
    if (!store->Read())
        throw std::runtime_error("cannot read " + path);
    return store;
}

}  // namespace Support
