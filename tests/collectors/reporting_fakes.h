// A data source with a fake of every collector and a package manager that answer what a
// reporting test sets: figures no host gives at will.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/package_manager.h"
#include "support/data_fakes.h"

namespace ReportingTest {

// Puts a fake of every collector in the source.
struct AllFakes {
    explicit AllFakes(Fake::DataSource& source)
        : drives(source.Use<Fake::DriveCollector>()),
          hardware(source.Use<Fake::HardwareCollector>()),
          network(source.Use<Fake::NetworkCollector>()),
          os(source.Use<Fake::OsCollector>()),
          system(source.Use<Fake::SystemCollector>())
    {
    }
    Fake::DriveCollector& drives;
    Fake::HardwareCollector& hardware;
    Fake::NetworkCollector& network;
    Fake::OsCollector& os;
    Fake::SystemCollector& system;
};

// Answers what the test puts in; shared, since the module owns the package manager it is given.
struct PackageAnswers {
    std::optional<std::vector<Util::Package>> installed;
    std::optional<std::vector<Util::PackageUpdate>> updates;
};

class FakePackageManager : public Util::IPackageManager {
public:
    explicit FakePackageManager(std::shared_ptr<PackageAnswers> answers) : answers_(std::move(answers)) {}
    bool Install(const std::string&) override { return false; }
    std::optional<std::vector<Util::Package>> GetInstalledPackages() override { return answers_->installed; }
    std::optional<std::vector<Util::PackageUpdate>> GetAvailableUpdates() override { return answers_->updates; }
    std::optional<bool> IsRebootRequired() override { return std::nullopt; }

private:
    std::shared_ptr<PackageAnswers> answers_;
};

}  // namespace ReportingTest
