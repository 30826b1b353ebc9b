#include "collectors/data_source.h"

#include "collectors/cached_collector.h"

namespace Data {

namespace {

// Stands in for a DMI reader that could not be made: answers like a board without tables, so the
// system collector falls back to its other sources.
class NoDmiDecode final : public IDmiDecode {
public:
    std::optional<DmiRecord> GetRecord(DmiType) noexcept override { return std::nullopt; }
    std::vector<std::string> GetRecordHandles(DmiType) override { return {}; }
    std::optional<DmiRecord> GetRecordByHandle(const std::string&) noexcept override { return std::nullopt; }
    std::optional<std::string> GetSmbiosVersion() override { return std::nullopt; }
};

std::unique_ptr<IDmiDecode> OrNoDmiDecode(std::unique_ptr<IDmiDecode> dmiDecode) {
    if (dmiDecode) return dmiDecode;
    return std::make_unique<NoDmiDecode>();
}

}  // namespace

DataSource::DataSource(IDataFactory& dataFactory, Util::IUtilFactory& factory, std::chrono::seconds samplingInterval)
    : dmiDecode(OrNoDmiDecode(dataFactory.CreateDmiDecode(factory))),
      driveCollector(dataFactory.CreateDriveCollector(factory)),
      hardwareCollector(dataFactory.CreateHardwareCollector(factory, samplingInterval)),
      cachedHardwareCollector(std::make_unique<CachedHardwareCollector>(hardwareCollector, factory)),
      networkCollector(dataFactory.CreateNetworkCollector(factory, samplingInterval)),
      cachedNetworkCollector(std::make_unique<CachedNetworkCollector>(networkCollector, factory)),
      osCollector(dataFactory.CreateOsCollector(factory)),
      systemCollector(dataFactory.CreateSystemCollector(*dmiDecode, factory)),
      cachedSystemCollector(std::make_unique<CachedSystemCollector>(systemCollector, factory)) {}

void DataSource::Stop() noexcept {
    for (auto* collector : {static_cast<IStoppableCollector*>(cachedHardwareCollector.get()),
                            static_cast<IStoppableCollector*>(cachedNetworkCollector.get()),
                            static_cast<IStoppableCollector*>(cachedSystemCollector.get()),
                            static_cast<IStoppableCollector*>(hardwareCollector.get()),
                            static_cast<IStoppableCollector*>(networkCollector.get()),
                            static_cast<IStoppableCollector*>(systemCollector.get())})
        if (collector) collector->Stop();
    if (driveCollector) driveCollector->Stop();
}

}  // namespace Data
