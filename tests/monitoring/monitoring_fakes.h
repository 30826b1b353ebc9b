// The daemon's figures as plain members, for the monitoring passes.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitoring/data_collection.h"

namespace MonitoringTest {

// The daemon's figures, owned by the test.
struct Figures {
    std::mutex cpuMutex, memoryMutex, networkMutex, broadcastMutex;
    int currentCpu = 0;
    std::vector<int> cpu, cpuDay, memory, freeDay;
    std::uint64_t freeMemory = 0, totalMemory = 0;
    std::map<std::string, std::vector<double>> sent, received;
    std::vector<std::string> broadcast;
    std::string key;
    std::atomic<bool> firstCollected{false};

    UsageFigures View()
    {
        return UsageFigures{cpuMutex,     currentCpu, cpu,  cpuDay,    memoryMutex, freeMemory, totalMemory, memory,
                            freeDay,      networkMutex, sent, received, broadcastMutex, broadcast, key,   firstCollected};
    }
};

}  // namespace MonitoringTest
