// Processor usage and memory figures of the host.
#pragma once

#include <cstdint>
#include <optional>

#include "collectors/collector.h"

namespace Data {

// All figures in bytes.
struct MemoryData {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t buffers = 0;
    std::uint64_t cached = 0;
};

class IHardwareCollector : public IStoppableCollector {
public:
    // Percent busy over the last sampling interval; empty until two good samples were taken.
    virtual std::optional<float> GetCpuUsage() = 0;
    virtual std::optional<MemoryData> GetMemoryData() = 0;
};

}  // namespace Data
