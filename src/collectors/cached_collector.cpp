#include "collectors/cached_collector.h"

#include <stdexcept>
#include <utility>

namespace Data {

namespace {

// A copy of a cache record while the wrapper runs, else nothing.
template <typename Record>
std::optional<Record> ReadCache(bool running, std::mutex& mutex, const std::optional<Record>& record) {
    if (!running) return std::nullopt;
    std::lock_guard lock(mutex);
    return record;
}

template <typename Record>
void WriteCache(std::mutex& mutex, std::optional<Record>& record, std::optional<Record>&& value) {
    std::lock_guard lock(mutex);
    record = std::move(value);
}

}  // namespace

CachedCollector::CachedCollector(Util::IUtilFactory& factory, std::chrono::milliseconds refreshPeriod,
                                 const char* threadName)
    : timer(factory.CreateNamedTimer(threadName)), refreshPeriod(refreshPeriod) {
    if (!timer) throw std::runtime_error("No timer for the cached collector");
}

CachedCollector::~CachedCollector() { CachedCollector::Stop(); }

void CachedCollector::StartCollection() noexcept {
    {
        std::lock_guard lock(scheduleMutex);
        running = true;
    }
    timer->StartPeriodic(refreshPeriod, [this] { Refresh(); });
}

void CachedCollector::StartCollectionAfterDelay(const std::chrono::seconds& delay) noexcept {
    {
        std::lock_guard lock(scheduleMutex);
        running = true;
    }
    timer->StartOnce(delay, [this] {
        Refresh();
        // Re-armed from its own callback, the timer goes on after this run. A Stop that came first
        // has cleared running; one that comes later stops the periodic arming.
        std::lock_guard lock(scheduleMutex);
        if (running) timer->StartPeriodic(refreshPeriod, [this] { Refresh(); });
    });
}

void CachedCollector::Stop() noexcept {
    {
        std::lock_guard lock(scheduleMutex);
        running = false;
    }
    timer->Stop();
}

void CachedCollector::Refresh() noexcept {
    try {
        UpdateCache();
    } catch (...) {
        // The records not yet replaced stay; the schedule goes on.
    }
}

CachedHardwareCollector::CachedHardwareCollector(const std::unique_ptr<IHardwareCollector>& collector, Util::IUtilFactory& factory,
                                                 std::chrono::milliseconds refreshPeriod)
    : CachedCollector(factory, refreshPeriod, "memory-cache"), collector(collector) {
    StartCollectionAfterDelay(std::chrono::seconds(0));
}

CachedHardwareCollector::~CachedHardwareCollector() { CachedCollector::Stop(); }

void CachedHardwareCollector::Stop() noexcept { CachedCollector::Stop(); }

std::optional<float> CachedHardwareCollector::GetCpuUsage() { return collector ? collector->GetCpuUsage() : std::nullopt; }

std::optional<MemoryData> CachedHardwareCollector::GetMemoryData() { return ReadCache(IsRunning(), cacheMutex, memoryData); }

bool CachedHardwareCollector::UpdateCache() {
    if (!collector) return false;
    WriteCache(cacheMutex, memoryData, collector->GetMemoryData());
    return true;
}

CachedNetworkCollector::CachedNetworkCollector(const std::unique_ptr<INetworkCollector>& collector, Util::IUtilFactory& factory,
                                               std::chrono::milliseconds refreshPeriod)
    : CachedCollector(factory, refreshPeriod, "adapter-cache"), collector(collector) {
    StartCollectionAfterDelay(std::chrono::seconds(0));
}

CachedNetworkCollector::~CachedNetworkCollector() { CachedCollector::Stop(); }

void CachedNetworkCollector::Stop() noexcept { CachedCollector::Stop(); }

std::optional<std::string> CachedNetworkCollector::GetMacAddress(const std::string& interfaceName) {
    return collector ? collector->GetMacAddress(interfaceName) : std::nullopt;
}

std::optional<std::vector<NetworkInterfaceData>> CachedNetworkCollector::GetAdapterList() {
    return ReadCache(IsRunning(), cacheMutex, adapterList);
}

std::optional<std::vector<InterfaceTrafficData>> CachedNetworkCollector::GetInterfacesTraffic() {
    return collector ? collector->GetInterfacesTraffic() : std::nullopt;
}

bool CachedNetworkCollector::UpdateCache() {
    if (!collector) return false;
    WriteCache(cacheMutex, adapterList, collector->GetAdapterList());
    return true;
}

CachedSystemCollector::CachedSystemCollector(const std::unique_ptr<ISystemCollector>& collector, Util::IUtilFactory& factory,
                                             std::chrono::milliseconds refreshPeriod)
    : CachedCollector(factory, refreshPeriod, "system-cache"), collector(collector) {
    StartCollectionAfterDelay(std::chrono::seconds(0));
}

CachedSystemCollector::~CachedSystemCollector() { CachedCollector::Stop(); }

void CachedSystemCollector::Stop() noexcept { CachedCollector::Stop(); }

std::optional<std::string> CachedSystemCollector::GetHostname() { return collector ? collector->GetHostname() : std::nullopt; }

std::optional<std::string> CachedSystemCollector::GetMachine() {
    // The machine does not change while the process runs: the first answer is kept.
    {
        std::lock_guard lock(cacheMutex);
        if (machine) return machine;
    }
    std::optional<std::string> answer = collector ? collector->GetMachine() : std::nullopt;
    if (answer) {
        std::lock_guard lock(cacheMutex);
        if (!machine) machine = answer;
    }
    return answer;
}

std::optional<std::string> CachedSystemCollector::GetArchitecture() {
    return collector ? collector->GetArchitecture() : std::nullopt;
}

std::optional<SystemData> CachedSystemCollector::GetSystemData() { return ReadCache(IsRunning(), cacheMutex, systemData); }

std::optional<ProcessorData> CachedSystemCollector::GetProcessorData() { return ReadCache(IsRunning(), cacheMutex, processorData); }

std::optional<BiosData> CachedSystemCollector::GetBiosData() { return ReadCache(IsRunning(), cacheMutex, biosData); }

bool CachedSystemCollector::UpdateCache() {
    if (!collector) return false;
    // Each record is replaced as soon as it is read, so a throw keeps the ones not yet reached.
    WriteCache(cacheMutex, systemData, collector->GetSystemData());
    WriteCache(cacheMutex, processorData, collector->GetProcessorData());
    WriteCache(cacheMutex, biosData, collector->GetBiosData());
    return true;
}

}  // namespace Data
