// Data factory: makes the concrete collectors, the data source, the process and service lists,
// the reporting scheduler and its modules.
#pragma once

#include "collectors/data.h"

namespace Data {

class DataFactory final : public IDataFactory {
public:
    std::unique_ptr<IProcesses> CreateProcesses(Util::IUtilFactory& factory) noexcept override;
    std::unique_ptr<IServices> CreateServices(Util::IUtilFactory& factory) noexcept override;
    std::unique_ptr<IDataSource> CreateDataSource(Util::IUtilFactory& factory, const std::chrono::seconds& samplingInterval) noexcept override;
    std::unique_ptr<IReporting> CreateReporting(Util::IUtilFactory& factory, IDataSource& dataSource,
                                                const std::chrono::seconds& firstCollectionDelay,
                                                const std::chrono::seconds& collectionPeriod) noexcept override;
    std::unique_ptr<IReportingModule> CreateReportingModule(ReportingModuleType type, Util::IUtilFactory& factory,
                                                            IDataSource& dataSource) noexcept override;
    std::unique_ptr<IDmiDecode> CreateDmiDecode(Util::IUtilFactory& factory) noexcept override;
    std::unique_ptr<IDriveCollector> CreateDriveCollector(Util::IUtilFactory& factory) noexcept override;
    std::unique_ptr<IHardwareCollector> CreateHardwareCollector(Util::IUtilFactory& factory,
                                                                const std::chrono::seconds& samplingInterval) noexcept override;
    std::unique_ptr<INetworkCollector> CreateNetworkCollector(Util::IUtilFactory& factory,
                                                              const std::chrono::seconds& samplingInterval) noexcept override;
    std::unique_ptr<IOsCollector> CreateOsCollector(Util::IUtilFactory& factory) noexcept override;
    std::unique_ptr<ISystemCollector> CreateSystemCollector(IDmiDecode& dmiDecode, Util::IUtilFactory& factory) noexcept override;
};

}  // namespace Data
