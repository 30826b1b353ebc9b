// Hardware collector: processor usage sampled on a timer from /proc/stat, memory read from /proc/meminfo.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "collectors/hardware.h"
#include "platform/util_factory.h"

namespace Data {

class HardwareCollector final : public IHardwareCollector {
public:
    // Takes a first sample now and then one every interval.
    HardwareCollector(Util::IUtilFactory& factory, std::chrono::seconds interval);
    ~HardwareCollector() override;

    void Stop() noexcept override;
    std::optional<float> GetCpuUsage() override;
    std::optional<MemoryData> GetMemoryData() override;

private:
    struct CpuTimes {
        std::uint64_t busy = 0;  // user + nice + system
        std::uint64_t total = 0; // busy + idle
    };

    void SampleCpuUsage();
    CpuTimes ReadCpuTimes();

    std::mutex mutex;  // guards cpuUsage and previous
    std::unique_ptr<Util::IFileSystem> fileSystem;
    std::unique_ptr<Util::ITimer> timer;
    const std::chrono::seconds interval;
    std::optional<float> cpuUsage;
    CpuTimes previous;  // zero: no previous sample
};

}  // namespace Data
