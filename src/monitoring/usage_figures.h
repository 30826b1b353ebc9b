// The usage figures that the collection pass writes and the daemon's readers copy: processor and
// memory now and their histories, the traffic histories per interface, the broadcast list. Each
// figure changes under a lock of its own, so a reader never sees half an update of one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collectors/network.h"

constexpr std::size_t kRecentHistorySize = 50;
constexpr std::size_t kDayHistorySize = 17280;

// Appends at the end and drops the oldest entries past the cap.
template <typename T> void push_capped(std::vector<T>& history, T value, std::size_t cap)
{
    history.push_back(value);
    if (history.size() > cap)
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - cap));
}

namespace Monitoring {

class UsageFigures {
public:
    struct Memory {
        std::uint64_t available = 0;  // bytes
        std::uint64_t total = 0;  // bytes
    };
    struct MemoryDay {
        std::vector<int> freePercent;  // oldest first
        std::uint64_t total = 0;  // bytes
    };
    // Bytes per second, oldest first.
    struct Traffic {
        std::vector<double> sent;
        std::vector<double> received;
    };

    // The pass's samples: each sets the figure now and appends to its recent and day histories.
    void AddCpuSample(int percent);
    // total > 0; the recent history keeps the used percent, the day history the free percent.
    void AddMemorySample(std::uint64_t available, std::uint64_t total);
    // Appends each interface's rates; interfaces not listed lose their histories.
    void AddTraffic(const std::vector<Data::InterfaceTrafficData>& traffic);
    void SetBroadcastAddresses(std::vector<std::string> addresses);
    void SetFirstDataCollected() { firstDataCollected_ = true; }

    int CurrentCpu() const;  // percent
    std::vector<int> CpuHistory() const;  // percent, recent
    std::vector<int> CpuDayHistory() const;  // percent
    Memory CurrentMemory() const;
    std::vector<int> MemoryHistory() const;  // used percent, recent
    MemoryDay FreeMemoryDay() const;
    // Empty histories for an interface without rates.
    Traffic InterfaceTraffic(const std::string& name) const;
    std::vector<std::string> BroadcastAddresses() const;
    bool FirstDataCollected() const { return firstDataCollected_; }

    // Key of the network interfaces last registered; the collection thread only.
    const std::string& RegisteredInterfacesKey() const { return registeredInterfacesKey_; }
    void SetRegisteredInterfacesKey(std::string key) { registeredInterfacesKey_ = std::move(key); }

    // Every figure back to none (for tests).
    void Clear();

private:
    mutable std::mutex cpuMutex_;
    int currentCpu_ = 0;
    std::vector<int> cpuHistory_;
    std::vector<int> cpuDayHistory_;
    mutable std::mutex memoryMutex_;
    Memory memory_;
    std::vector<int> memoryHistory_;
    std::vector<int> freeMemoryDayHistory_;
    mutable std::mutex networkMutex_;
    std::map<std::string, std::vector<double>> sentHistory_;
    std::map<std::string, std::vector<double>> receivedHistory_;
    mutable std::mutex broadcastMutex_;
    std::vector<std::string> broadcastAddresses_;
    std::atomic<bool> firstDataCollected_{false};
    std::string registeredInterfacesKey_;
};

}  // namespace Monitoring
