// Reports: the reporting modules, each of which builds one serialized report message, and the
// scheduler that owns them, folds periodic samples and answers report and assets requests.
#pragma once

#include <string>
#include <vector>

namespace Data {

// One module's report: its ReportingModuleType value and its serialized message.
struct ModuleReportData {
    int moduleType = 0;
    std::string data;
};

// One row of the assets view.
struct AssetInfo {
    std::string category;
    std::string name;
    std::string value;
};

class IReportingModule {
public:
    virtual ~IReportingModule() = default;
    // True when data stored by an earlier run was read.
    virtual bool LoadStoredData() = 0;
    // Folds one sample into the stored aggregate and saves it; false when that failed.
    virtual bool UpdatePeriodicData() = 0;
    // The serialized report; empty when the module has no report.
    virtual std::string BuildReport() = 0;
};

class IReporting {
public:
    virtual ~IReporting() = default;
    // Ends the collection schedule, waiting for a collection in progress; reports still answer.
    virtual void Stop() noexcept = 0;
    // Loads what the previous run stored and arms the collection schedule. Called once.
    virtual void StartPeriodicalCollection() = 0;
    // Reports of the modules whose types the filter holds (every module for an empty filter):
    // 0 with out filled, 1 before any data (out untouched), 2 when no module had a report.
    virtual int GetReportData(const std::vector<int>& filter, std::vector<ModuleReportData>& out) = 0;
    virtual int GetAllReportData(std::vector<ModuleReportData>& out) = 0;
    virtual std::vector<AssetInfo> GetAssetsInfo() = 0;
};

}  // namespace Data
