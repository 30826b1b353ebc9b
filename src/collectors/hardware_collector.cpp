#include "collectors/hardware_collector.h"

namespace Data {

HardwareCollector::HardwareCollector(Util::IUtilFactory& factory, std::chrono::seconds samplingInterval)
    : fileSystem(factory.CreateFileSystem()), timer(factory.CreateNamedTimer("cpu-sampler")), interval(samplingInterval) {
    const CpuTimes first = ReadCpuTimes();
    if (first.busy != 0 && first.total != 0) previous = first;
    const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
    if (timer) timer->StartPeriodic(period, [this] { SampleCpuUsage(); });
}

HardwareCollector::~HardwareCollector() { Stop(); }

void HardwareCollector::Stop() noexcept {
    if (timer) timer->Stop();
}

std::optional<float> HardwareCollector::GetCpuUsage() {
    std::lock_guard lock(mutex);
    return cpuUsage;
}

bool HardwareCollector::ReadKept(KeptText& kept, const char* path) {
    if (!kept.file && fileSystem) kept.file = fileSystem->OpenKept(path);
    if (kept.file && kept.file->Read(kept.text)) return true;
    kept.file.reset();
    return false;
}

CpuTimes HardwareCollector::ReadCpuTimes() {
    std::lock_guard lock(stat.mutex);
    if (!ReadKept(stat, "/proc/stat")) return {};
    return ParseCpuTimes(stat.text).value_or(CpuTimes{});
}

void HardwareCollector::SampleCpuUsage() {
    const CpuTimes now = ReadCpuTimes();
    std::lock_guard lock(mutex);
    if (now.busy == 0 || now.total == 0) {
        cpuUsage.reset();
        previous = {};
        return;
    }
    // No previous sample, or counters that went back (a processor taken offline): start afresh.
    if (previous.busy == 0 || previous.total == 0 || now.busy < previous.busy || now.total < previous.total) {
        cpuUsage.reset();
        previous = now;
        return;
    }
    if (now.total == previous.total) return;
    const double busy = static_cast<double>(now.busy - previous.busy);
    const double total = static_cast<double>(now.total - previous.total);
    cpuUsage = static_cast<float>(busy * 100.0 / total);
    previous = now;
}

std::optional<MemoryData> HardwareCollector::GetMemoryData() {
    std::lock_guard lock(meminfo.mutex);
    if (!ReadKept(meminfo, "/proc/meminfo")) return std::nullopt;
    const MemoryData memory = ParseMemoryFigures(meminfo.text);
    if (memory.total == 0 || memory.available == 0) return std::nullopt;
    return memory;
}

}  // namespace Data
