// Data source: owns every collector and puts cached wrappers in front of the hardware, network
// and system collectors.
#pragma once

#include <chrono>
#include <memory>

#include "collectors/data.h"

namespace Data {

class DataSource final : public IDataSource {
public:
    // Creates the collectors through the data factory; a wrapper that cannot be made throws.
    DataSource(IDataFactory& dataFactory, Util::IUtilFactory& factory, std::chrono::seconds samplingInterval);

    void Stop() noexcept override;
    IDriveCollector* GetDriveCollector() const noexcept override { return driveCollector.get(); }
    IHardwareCollector* GetHardwareCollector() const noexcept override { return cachedHardwareCollector.get(); }
    INetworkCollector* GetNetworkCollector() const noexcept override { return cachedNetworkCollector.get(); }
    IOsCollector* GetOsCollector() const noexcept override { return osCollector.get(); }
    ISystemCollector* GetSystemCollector() const noexcept override { return cachedSystemCollector.get(); }

private:
    // Destroyed in reverse order: each wrapper before the collector it wraps, the system collector
    // before the DMI reader it uses.
    std::unique_ptr<IDmiDecode> dmiDecode;
    std::unique_ptr<IDriveCollector> driveCollector;
    std::unique_ptr<IHardwareCollector> hardwareCollector;
    std::unique_ptr<IHardwareCollector> cachedHardwareCollector;
    std::unique_ptr<INetworkCollector> networkCollector;
    std::unique_ptr<INetworkCollector> cachedNetworkCollector;
    std::unique_ptr<IOsCollector> osCollector;
    std::unique_ptr<ISystemCollector> systemCollector;
    std::unique_ptr<ISystemCollector> cachedSystemCollector;
};

}  // namespace Data
