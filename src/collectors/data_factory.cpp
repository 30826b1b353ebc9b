#include "collectors/data_factory.h"

#include <utility>

#include "collectors/assets_reporting.h"
#include "collectors/data_source.h"
#include "collectors/dmi_decode.h"
#include "collectors/drive_collector.h"
#include "collectors/hardware_collector.h"
#include "collectors/network_collector.h"
#include "collectors/os_collector.h"
#include "collectors/periodic_reporting_modules.h"
#include "collectors/process_list.h"
#include "collectors/reporting.h"
#include "collectors/service_list.h"
#include "collectors/snapshot_reporting_modules.h"
#include "collectors/system_collector.h"

namespace Data {

namespace {

// A failing construction gives an empty pointer, never an exception.
template <typename Interface, typename Concrete, typename... Arguments>
std::unique_ptr<Interface> Make(Arguments&&... arguments) noexcept {
    try {
        return std::make_unique<Concrete>(std::forward<Arguments>(arguments)...);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

std::unique_ptr<IProcesses> DataFactory::CreateProcesses(Util::IUtilFactory& factory) noexcept {
    return Make<IProcesses, Processes>(factory);
}

std::unique_ptr<IServices> DataFactory::CreateServices(Util::IUtilFactory& factory) noexcept {
    return Make<IServices, Services>(factory);
}

std::unique_ptr<IDataSource> DataFactory::CreateDataSource(Util::IUtilFactory& factory,
                                                           const std::chrono::seconds& samplingInterval) noexcept {
    return Make<IDataSource, DataSource>(*this, factory, samplingInterval);
}

std::unique_ptr<IReporting> DataFactory::CreateReporting(Util::IUtilFactory& factory, IDataSource& dataSource,
                                                         const std::chrono::seconds& firstCollectionDelay,
                                                         const std::chrono::seconds& collectionPeriod) noexcept {
    return Make<IReporting, Reporting>(*this, factory, dataSource, firstCollectionDelay, collectionPeriod);
}

std::unique_ptr<IReportingModule> DataFactory::CreateReportingModule(ReportingModuleType type, Util::IUtilFactory& factory,
                                                                     IDataSource& dataSource) noexcept {
    // The modules use the default data directory.
    const std::string directory;
    switch (type) {
    case ReportingModuleType::Core: return Make<IReportingModule, CoreReportingModule>(factory, dataSource, directory);
    case ReportingModuleType::Drive: return Make<IReportingModule, DriveReportingModule>(factory, dataSource, directory);
    case ReportingModuleType::Network: return Make<IReportingModule, NetworkReportingModule>(factory, dataSource, directory);
    case ReportingModuleType::Ip: return Make<IReportingModule, IpReportingModule>(factory, dataSource, directory);
    case ReportingModuleType::Assets: return Make<IReportingModule, AssetsReportingModule>(factory, dataSource, directory);
    case ReportingModuleType::Applications: return Make<IReportingModule, ApplicationsReportingModule>(factory, directory);
    case ReportingModuleType::UserAccount:
        return Make<IReportingModule, UserAccountReportingModule>(factory, dataSource, directory);
    }
    return nullptr;
}

std::unique_ptr<IDmiDecode> DataFactory::CreateDmiDecode(Util::IUtilFactory& factory) noexcept {
    return Make<IDmiDecode, DmiDecode>(factory);
}

std::unique_ptr<IDriveCollector> DataFactory::CreateDriveCollector(Util::IUtilFactory& factory) noexcept {
    return Make<IDriveCollector, DriveCollector>(factory);
}

std::unique_ptr<IHardwareCollector> DataFactory::CreateHardwareCollector(Util::IUtilFactory& factory,
                                                                         const std::chrono::seconds& samplingInterval) noexcept {
    return Make<IHardwareCollector, HardwareCollector>(factory, samplingInterval);
}

std::unique_ptr<INetworkCollector> DataFactory::CreateNetworkCollector(Util::IUtilFactory& factory,
                                                                       const std::chrono::seconds& samplingInterval) noexcept {
    return Make<INetworkCollector, NetworkCollector>(factory, samplingInterval);
}

std::unique_ptr<IOsCollector> DataFactory::CreateOsCollector(Util::IUtilFactory& factory) noexcept {
    return Make<IOsCollector, OsCollector>(factory);
}

std::unique_ptr<ISystemCollector> DataFactory::CreateSystemCollector(IDmiDecode& dmiDecode, Util::IUtilFactory& factory) noexcept {
    return Make<ISystemCollector, SystemCollector>(dmiDecode, factory);
}

}  // namespace Data
