// Hardware collector: processor usage sampled on a timer from /proc/stat, memory read from
// /proc/meminfo; both files stay open and are read afresh from their start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collectors/hardware.h"
#include "collectors/proc_text.h"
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
    // A /proc file kept open, with the buffer it is read into.
    struct KeptText {
        std::mutex mutex;
        std::unique_ptr<Util::IKeptFile> file;
        std::string text;
    };

    void SampleCpuUsage();
    CpuTimes ReadCpuTimes();
    // Reads the file into its buffer, opening it first when it is not open; false when it cannot
    // be read (it is opened again the next time). Call with its mutex held.
    bool ReadKept(KeptText& kept, const char* path);

    std::mutex mutex;  // guards cpuUsage and previous
    std::unique_ptr<Util::IFileSystem> fileSystem;
    KeptText stat;
    KeptText meminfo;
    std::unique_ptr<Util::ITimer> timer;
    const std::chrono::seconds interval;
    std::optional<float> cpuUsage;
    CpuTimes previous;  // zero: no previous sample
};

}  // namespace Data
