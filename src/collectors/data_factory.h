// Data factory: makes the concrete collectors, the data source and the process and service lists.
#pragma once

#include "collectors/data.h"

namespace Data {

class DataFactory final : public IDataFactory {
public:
    std::unique_ptr<IProcesses> CreateProcesses(Util::IUtilFactory& factory) noexcept override;
    std::unique_ptr<IServices> CreateServices(Util::IUtilFactory& factory) noexcept override;
    std::unique_ptr<IDataSource> CreateDataSource(Util::IUtilFactory& factory, const std::chrono::seconds& samplingInterval) noexcept override;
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
