// The base of every reporting module: the stored-data file of the modules that keep a periodic
// aggregate ("stats<report-type id>.vxh" in the data directory), loaded once at start-up and
// replaced after every collection.
#pragma once

#include <memory>
#include <string>

#include "collectors/reports.h"
#include "platform/util_factory.h"

namespace Data {

class ReportingModuleBase : public IReportingModule {
public:
    // An empty data directory means the default one.
    ReportingModuleBase(int moduleType, Util::IUtilFactory& factory, const std::string& dataDirectory);

    // Reads the stored file as it is, damaged or empty included; false when there is none.
    bool LoadStoredData() override;
    // Collects, then replaces the stored file whole; true at once for modules without periodic data.
    bool UpdatePeriodicData() override;
    virtual bool KeepsPeriodicData() const = 0;
    // Folds one new sample into storedData.
    virtual bool CollectPeriodicData();
    std::string GetDataFilePath() const;

    static constexpr char kDefaultDataDirectory[] = "/var/vexholm/data";

protected:
    std::unique_ptr<Util::IFileSystem> fileSystem;
    int moduleType;
    std::string dataDirectory;
    std::string storedData;
};

// A report field's text: valid UTF-8, as every text that leaves in a request.
std::string ReportText(const std::string& text);

}  // namespace Data
