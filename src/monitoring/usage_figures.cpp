#include "monitoring/usage_figures.h"

#include <cmath>
#include <set>

namespace Monitoring {

void UsageFigures::AddCpuSample(int percent)
{
    std::lock_guard lock(cpuMutex_);
    currentCpu_ = percent;
    push_capped(cpuHistory_, percent, kRecentHistorySize);
    push_capped(cpuDayHistory_, percent, kDayHistorySize);
}

void UsageFigures::AddMemorySample(std::uint64_t available, std::uint64_t total)
{
    const int free = static_cast<int>(std::lround(static_cast<double>(available) / static_cast<double>(total) * 100.0));
    const int used = free > 100 ? 0 : 100 - free;
    std::lock_guard lock(memoryMutex_);
    memory_ = {available, total};
    push_capped(memoryHistory_, used, kRecentHistorySize);
    push_capped(freeMemoryDayHistory_, free, kDayHistorySize);
}

void UsageFigures::AddTraffic(const std::vector<Data::InterfaceTrafficData>& traffic)
{
    std::lock_guard lock(networkMutex_);
    std::set<std::string> seen;
    for (const Data::InterfaceTrafficData& entry : traffic) {
        push_capped(sentHistory_[entry.name], static_cast<double>(entry.sentBytesPerSecond), kRecentHistorySize);
        push_capped(receivedHistory_[entry.name], static_cast<double>(entry.receivedBytesPerSecond),
                    kRecentHistorySize);
        seen.insert(entry.name);
    }
    for (auto* history : {&sentHistory_, &receivedHistory_}) {
        for (auto it = history->begin(); it != history->end();)
            it = seen.count(it->first) ? std::next(it) : history->erase(it);
    }
}

void UsageFigures::SetBroadcastAddresses(std::vector<std::string> addresses)
{
    std::lock_guard lock(broadcastMutex_);
    broadcastAddresses_ = std::move(addresses);
}

int UsageFigures::CurrentCpu() const
{
    std::lock_guard lock(cpuMutex_);
    return currentCpu_;
}

std::vector<int> UsageFigures::CpuHistory() const
{
    std::lock_guard lock(cpuMutex_);
    return cpuHistory_;
}

std::vector<int> UsageFigures::CpuDayHistory() const
{
    std::lock_guard lock(cpuMutex_);
    return cpuDayHistory_;
}

UsageFigures::Memory UsageFigures::CurrentMemory() const
{
    std::lock_guard lock(memoryMutex_);
    return memory_;
}

std::vector<int> UsageFigures::MemoryHistory() const
{
    std::lock_guard lock(memoryMutex_);
    return memoryHistory_;
}

UsageFigures::MemoryDay UsageFigures::FreeMemoryDay() const
{
    std::lock_guard lock(memoryMutex_);
    return {freeMemoryDayHistory_, memory_.total};
}

UsageFigures::Traffic UsageFigures::InterfaceTraffic(const std::string& name) const
{
    Traffic traffic;
    std::lock_guard lock(networkMutex_);
    if (const auto sent = sentHistory_.find(name); sent != sentHistory_.end())
        traffic.sent = sent->second;
    if (const auto received = receivedHistory_.find(name); received != receivedHistory_.end())
        traffic.received = received->second;
    return traffic;
}

std::vector<std::string> UsageFigures::BroadcastAddresses() const
{
    std::lock_guard lock(broadcastMutex_);
    return broadcastAddresses_;
}

void UsageFigures::Clear()
{
    {
        std::lock_guard lock(cpuMutex_);
        currentCpu_ = 0;
        cpuHistory_.clear();
        cpuDayHistory_.clear();
    }
    {
        std::lock_guard lock(memoryMutex_);
        memory_ = {};
        memoryHistory_.clear();
        freeMemoryDayHistory_.clear();
    }
    {
        std::lock_guard lock(networkMutex_);
        sentHistory_.clear();
        receivedHistory_.clear();
    }
    SetBroadcastAddresses({});
    firstDataCollected_ = false;
    registeredInterfacesKey_.clear();
}

}  // namespace Monitoring
