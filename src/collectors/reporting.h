// The reporting scheduler: owns the seven reporting modules, runs the periodic collection
// (first after a delay, or one period after start when an earlier run stored data, then every
// period) and answers report and assets requests from command threads.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "collectors/data.h"

namespace Data {

class Reporting final : public IReporting {
public:
    // The data factory is used here only; the data source must outlive the scheduler.
    Reporting(IDataFactory& dataFactory, Util::IUtilFactory& factory, IDataSource& dataSource,
              const std::chrono::seconds& firstCollectionDelay, const std::chrono::seconds& collectionPeriod);
    ~Reporting() override;
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;

    void Stop() noexcept override;
    void StartPeriodicalCollection() override;
    int GetReportData(const std::vector<int>& filter, std::vector<ModuleReportData>& out) override;
    int GetAllReportData(std::vector<ModuleReportData>& out) override;
    std::vector<AssetInfo> GetAssetsInfo() override;

private:
    void CollectPeriodicalData();

    std::unique_ptr<Util::ITimer> timer;
    ISystemCollector* const systemCollector;
    IOsCollector* const osCollector;
    std::chrono::seconds firstCollectionDelay;
    std::chrono::seconds collectionPeriod;
    std::mutex mutex;  // guards the modules
    std::atomic<bool> dataReady{false};
    std::map<int, std::unique_ptr<IReportingModule>> modules;
    // A stop wins over the re-arming at the first tick, whichever thread gets there first.
    std::mutex scheduleMutex;
    bool stopped = false;
};

}  // namespace Data
