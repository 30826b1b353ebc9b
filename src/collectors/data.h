// The data source, through which the daemon reads the computer, and the data factory, the one
// place where collectors, process and service lists, the reporting scheduler and its modules are made.
#pragma once

#include <chrono>
#include <memory>

#include "collectors/dmi.h"
#include "collectors/drives.h"
#include "collectors/hardware.h"
#include "collectors/network.h"
#include "collectors/os.h"
#include "collectors/processes.h"
#include "collectors/reporting_module_type.h"
#include "collectors/reports.h"
#include "collectors/services.h"
#include "collectors/system.h"
#include "platform/util_factory.h"

namespace Data {

// Owns the collectors; lends them (the cached hardware, network and system collectors), each
// possibly null, for as long as it lives.
class IDataSource {
public:
    virtual ~IDataSource() = default;
    // Stops the refresh and sampling timers; the cached answers read empty from then on.
    virtual void Stop() noexcept = 0;
    virtual IDriveCollector* GetDriveCollector() const noexcept = 0;
    virtual IHardwareCollector* GetHardwareCollector() const noexcept = 0;
    virtual INetworkCollector* GetNetworkCollector() const noexcept = 0;
    virtual IOsCollector* GetOsCollector() const noexcept = 0;
    virtual ISystemCollector* GetSystemCollector() const noexcept = 0;
};

// Each operation returns a new object owned by the caller, or an empty pointer when it could not be made.
class IDataFactory {
public:
    virtual ~IDataFactory() = default;
    virtual std::unique_ptr<IProcesses> CreateProcesses(Util::IUtilFactory& factory) noexcept = 0;
    virtual std::unique_ptr<IServices> CreateServices(Util::IUtilFactory& factory) noexcept = 0;
    virtual std::unique_ptr<IDataSource> CreateDataSource(Util::IUtilFactory& factory,
                                                          const std::chrono::seconds& samplingInterval) noexcept = 0;
    // The data source must outlive the scheduler.
    virtual std::unique_ptr<IReporting> CreateReporting(Util::IUtilFactory& factory, IDataSource& dataSource,
                                                        const std::chrono::seconds& firstCollectionDelay,
                                                        const std::chrono::seconds& collectionPeriod) noexcept = 0;
    // Empty for a type without a module.
    virtual std::unique_ptr<IReportingModule> CreateReportingModule(ReportingModuleType type, Util::IUtilFactory& factory,
                                                                    IDataSource& dataSource) noexcept = 0;
    virtual std::unique_ptr<IDmiDecode> CreateDmiDecode(Util::IUtilFactory& factory) noexcept = 0;
    virtual std::unique_ptr<IDriveCollector> CreateDriveCollector(Util::IUtilFactory& factory) noexcept = 0;
    virtual std::unique_ptr<IHardwareCollector> CreateHardwareCollector(Util::IUtilFactory& factory,
                                                                        const std::chrono::seconds& samplingInterval) noexcept = 0;
    virtual std::unique_ptr<INetworkCollector> CreateNetworkCollector(Util::IUtilFactory& factory,
                                                                      const std::chrono::seconds& samplingInterval) noexcept = 0;
    virtual std::unique_ptr<IOsCollector> CreateOsCollector(Util::IUtilFactory& factory) noexcept = 0;
    // The DMI reader must outlive the collector.
    virtual std::unique_ptr<ISystemCollector> CreateSystemCollector(IDmiDecode& dmiDecode, Util::IUtilFactory& factory) noexcept = 0;
};

}  // namespace Data
