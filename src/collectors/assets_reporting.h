// The assets inventory: the rows of the assets view (with "Unknown", "N/A" or "None" where a
// figure is missing) and the assets report module (rows left out when their source gives nothing).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collectors/data.h"
#include "collectors/reporting_module.h"

namespace Data {

// Either collector may be absent; its rows are then missing.
std::vector<AssetInfo> BuildAssetsInfo(ISystemCollector* systemCollector, IOsCollector* osCollector);

// "Thursday, April 18, 2024 00:00": UTC, classic locale.
std::string FormatAssetTime(std::chrono::system_clock::time_point time);

class AssetsReportingModule final : public ReportingModuleBase {
public:
    AssetsReportingModule(Util::IUtilFactory& factory, IDataSource& dataSource, const std::string& dataDirectory);
    std::string BuildReport() override;
    bool KeepsPeriodicData() const override { return false; }

private:
    ISystemCollector* const systemCollector;
    IOsCollector* const osCollector;
};

}  // namespace Data
