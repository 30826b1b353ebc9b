#include "collectors/reporting.h"

#include <syslog.h>

#include <algorithm>
#include <stdexcept>

#include "collectors/assets_reporting.h"
#include "collectors/reporting_module_type.h"

namespace Data {

namespace {

constexpr ReportingModuleType kModuleTypes[] = {
    ReportingModuleType::Core,   ReportingModuleType::Drive,        ReportingModuleType::Network,
    ReportingModuleType::Ip,     ReportingModuleType::Assets,       ReportingModuleType::Applications,
    ReportingModuleType::UserAccount,
};

std::chrono::milliseconds Milliseconds(const std::chrono::seconds& seconds)
{
    return std::chrono::milliseconds(seconds.count() * 1000);
}

// A module that throws counts as failed, or as having no report.
bool Updated(IReportingModule& module) noexcept
{
    try {
        return module.UpdatePeriodicData();
    } catch (const std::exception&) {
        return false;
    }
}

std::string Built(IReportingModule& module) noexcept
{
    try {
        return module.BuildReport();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

Reporting::Reporting(IDataFactory& dataFactory, Util::IUtilFactory& factory, IDataSource& dataSource,
                     const std::chrono::seconds& firstCollectionDelay, const std::chrono::seconds& collectionPeriod)
    : timer(factory.CreateNamedTimer("reports")),
      systemCollector(dataSource.GetSystemCollector()),
      osCollector(dataSource.GetOsCollector()),
      firstCollectionDelay(firstCollectionDelay),
      collectionPeriod(collectionPeriod)
{
    if (!timer)
        throw std::runtime_error("no timer");
    for (ReportingModuleType type : kModuleTypes) {
        if (std::unique_ptr<IReportingModule> module = dataFactory.CreateReportingModule(type, factory, dataSource))
            modules.emplace(static_cast<int>(type), std::move(module));
    }
}

Reporting::~Reporting()
{
    Stop();
    modules.clear();
    timer.reset();
}

void Reporting::Stop() noexcept
{
    {
        std::lock_guard lock(scheduleMutex);
        stopped = true;
    }
    timer->Stop();
}

void Reporting::StartPeriodicalCollection()
{
    bool loaded = false;
    {
        std::lock_guard lock(mutex);
        for (auto& [type, module] : modules)
            loaded = module->LoadStoredData() || loaded;
    }
    std::lock_guard lock(scheduleMutex);
    if (stopped)
        return;
    if (loaded) {
        syslog(LOG_INFO, "Loaded report data stored locally from the previous session");
        dataReady = true;
        timer->StartPeriodic(Milliseconds(collectionPeriod), [this] { CollectPeriodicalData(); });
    } else {
        timer->StartOnce(Milliseconds(firstCollectionDelay), [this] { CollectPeriodicalData(); });
    }
}

void Reporting::CollectPeriodicalData()
{
    {
        std::lock_guard lock(mutex);
        for (auto& [type, module] : modules) {
            if (!Updated(*module))
                syslog(LOG_WARNING, "Failed to collect periodical reporting data for module %d",
                       ToReportTypeId(static_cast<ReportingModuleType>(type)));
        }
    }
    if (dataReady.exchange(true))
        return;
    syslog(LOG_INFO, "First reporting data collection finished");
    // Re-armed from inside its own callback: the timer hands the new arming to this worker.
    std::lock_guard lock(scheduleMutex);
    if (!stopped)
        timer->StartPeriodic(Milliseconds(collectionPeriod), [this] { CollectPeriodicalData(); });
}

int Reporting::GetReportData(const std::vector<int>& filter, std::vector<ModuleReportData>& out)
{
    if (!dataReady)
        return 1;
    std::lock_guard lock(mutex);
    out.clear();
    for (auto& [type, module] : modules) {
        if (!filter.empty() && std::find(filter.begin(), filter.end(), type) == filter.end())
            continue;
        std::string data = Built(*module);
        if (!data.empty())
            out.push_back({type, std::move(data)});
    }
    return out.empty() ? 2 : 0;
}

int Reporting::GetAllReportData(std::vector<ModuleReportData>& out)
{
    return GetReportData({}, out);
}

std::vector<AssetInfo> Reporting::GetAssetsInfo()
{
    return BuildAssetsInfo(systemCollector, osCollector);
}

}  // namespace Data
