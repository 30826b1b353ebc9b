// The reporting modules that keep an aggregate between reports: processor and memory usage
// (Core) and the download and upload rates of each network interface (Network). Each tick folds
// one sample into the stored minimum, maximum and halving average.
#pragma once

#include <memory>
#include <string>

#include "collectors/data.h"
#include "collectors/reporting_module.h"

namespace Data {

class CoreReportingModule final : public ReportingModuleBase {
public:
    CoreReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource, const std::string& dataDirectory);
    // The stored aggregate with the available updates counted by severity.
    std::string BuildReport() override;
    bool KeepsPeriodicData() const override { return true; }
    bool CollectPeriodicData() override;

private:
    IHardwareCollector* const hardwareCollector;
    std::unique_ptr<Util::IPackageManager> packageManager;
};

class NetworkReportingModule final : public ReportingModuleBase {
public:
    NetworkReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource, const std::string& dataDirectory);
    // The stored aggregate with each interface's hardware address.
    std::string BuildReport() override;
    bool KeepsPeriodicData() const override { return true; }
    bool CollectPeriodicData() override;

private:
    INetworkCollector* const networkCollector;
};

// Used memory in whole percent: total less available, never below 0; empty for a total of 0.
std::optional<std::uint32_t> MemoryUsagePercent(const MemoryData& memory);

}  // namespace Data
