#include "collectors/hardware_collector.h"

#include <regex>

#include "platform/strings.h"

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

HardwareCollector::CpuTimes HardwareCollector::ReadCpuTimes() {
    try {
        const auto text = fileSystem ? fileSystem->ReadFile("/proc/stat") : std::nullopt;
        if (!text) return {};
        // Only the aggregate line: "cpu" must be followed by white space, so cpu0, cpu1... never match.
        static const std::regex cpuLine(R"(^cpu\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+))", std::regex::ECMAScript);
        for (const auto& rawLine : Util::Split(*text, '\n')) {
            const std::string line = Util::ToLower(Util::Trim(rawLine));
            std::smatch match;
            if (!std::regex_search(line, match, cpuLine) || match.size() != 5) continue;
            const auto user = Util::ToUnsignedLongLong(match[1].str());
            const auto nice = Util::ToUnsignedLongLong(match[2].str());
            const auto system = Util::ToUnsignedLongLong(match[3].str());
            const auto idle = Util::ToUnsignedLongLong(match[4].str());
            if (!user || !nice || !system || !idle) continue;
            const std::uint64_t busy = *user + *nice + *system;
            return {busy, busy + *idle};
        }
    } catch (...) {
    }
    return {};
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
    try {
        const auto text = fileSystem ? fileSystem->ReadFile("/proc/meminfo") : std::nullopt;
        if (!text) return std::nullopt;
        static const std::regex figureLine(R"(^([^:]+)\:\s+(\d+)\s+kb)", std::regex::ECMAScript);
        MemoryData memory;
        for (const auto& rawLine : Util::Split(*text, '\n')) {
            const std::string line = Util::ToLower(Util::Trim(rawLine));
            std::smatch match;
            if (!std::regex_search(line, match, figureLine) || match.size() != 3) continue;
            const std::string key = match[1].str();
            std::uint64_t* field = key == "memtotal"       ? &memory.total
                                   : key == "memavailable" ? &memory.available
                                   : key == "buffers"      ? &memory.buffers
                                   : key == "cached"       ? &memory.cached
                                                           : nullptr;
            if (!field) continue;
            const auto kilobytes = Util::ToUnsignedLongLong(match[2].str());
            if (!kilobytes) continue;
            *field = static_cast<std::uint64_t>(*kilobytes) << 10;
        }
        if (memory.total == 0 || memory.available == 0) return std::nullopt;
        return memory;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace Data
