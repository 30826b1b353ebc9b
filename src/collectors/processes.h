// The processes running on the computer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Types {

struct ProcessInfo {
    std::int32_t pid = 0;
    double cpuUsage = 0;     // percent
    double memoryUsage = 0;  // percent of physical memory
    std::uint64_t residentMemory = 0;  // bytes
    std::uint32_t threadCount = 0;
    std::chrono::seconds cpuTime{0};  // processor time used so far
    std::string user;
    std::string command;  // the command line, cut to a bounded length
};

}  // namespace Types

namespace Data {

class IProcesses {
public:
    enum SortOrder : int {
        CpuUsage = 0,
        MemoryUsage = 1,
        ResidentMemory = 2,
    };

    virtual ~IProcesses() = default;
    // In the order ps printed them; empty when ps cannot be run.
    virtual std::vector<Types::ProcessInfo> GetProcesses() = 0;
    // Highest first; empty for an unknown order.
    virtual std::vector<Types::ProcessInfo> GetProcessesSortedBy(SortOrder order) = 0;
    // The lists made from here on carry an answer: the daemon's stop leaves their ps alone, and
    // each ends once `endEvent` is readable (the stop's grace end).
    virtual void CarryResult(int endEvent) { (void)endEvent; }
};

}  // namespace Data
