// The reporting modules that read the host when a report is asked for and keep nothing:
// drives, IP configuration, local user accounts and installed applications.
#pragma once

#include <memory>
#include <string>

#include "collectors/data.h"
#include "collectors/reporting_module.h"

namespace Data {

class DriveReportingModule final : public ReportingModuleBase {
public:
    DriveReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource, const std::string& dataDirectory);
    std::string BuildReport() override;
    bool KeepsPeriodicData() const override { return false; }

private:
    IDriveCollector* const driveCollector;
};

class IpReportingModule final : public ReportingModuleBase {
public:
    IpReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource, const std::string& dataDirectory);
    std::string BuildReport() override;
    bool KeepsPeriodicData() const override { return false; }

private:
    INetworkCollector* const networkCollector;
};

class UserAccountReportingModule final : public ReportingModuleBase {
public:
    UserAccountReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource, const std::string& dataDirectory);
    std::string BuildReport() override;
    bool KeepsPeriodicData() const override { return false; }

private:
    IOsCollector* const osCollector;
};

class ApplicationsReportingModule final : public ReportingModuleBase {
public:
    ApplicationsReportingModule(Util::IUtilFactory& factory, const std::string& dataDirectory);
    std::string BuildReport() override;
    bool KeepsPeriodicData() const override { return false; }

private:
    std::unique_ptr<Util::IPackageManager> packageManager;
};

// Free space in whole percent, rounded half away from zero; 0 for a drive of 0 bytes.
std::int32_t FreePercentage(std::uint64_t freeBytes, std::uint64_t totalBytes);

}  // namespace Data
