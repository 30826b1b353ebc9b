// The settings in force for a test, and the fixture files of the configuration tests.
#pragma once

#include <memory>
#include <string>

#include "config/configuration.h"
#include "platform/util_factory.h"
#include "support/files.h"

namespace Support {

// A fixture file of tests/config/fixtures.
std::string Fixture(const std::string& name);

// Settings in force for a test, read from files of its own: in force from construction until
// destruction (then the process-wide store again). SetDebug switches the debug flag, which is
// what decides whether debug lines are written.
class TestConfiguration {
public:
    explicit TestConfiguration(bool debug = true);
    ~TestConfiguration();
    TestConfiguration(const TestConfiguration&) = delete;
    TestConfiguration& operator=(const TestConfiguration&) = delete;

    void SetDebug(bool debug);

private:
    std::unique_ptr<Core::Configuration> Read(bool debug);

    TempFolder folder_;
    Util::UtilFactory factory_;
    std::unique_ptr<Core::Configuration> debugOn_;
    std::unique_ptr<Core::Configuration> debugOff_;
};

}  // namespace Support
