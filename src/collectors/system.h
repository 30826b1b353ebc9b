// Identity of the computer: host name, machine, and the system, processor and BIOS records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "collectors/collector.h"

namespace Data {

struct SystemData {
    std::string manufacturer;
    std::string productName;
    std::string hostName;
    std::string domain;
    std::string version;
    std::string serialNumber;
    std::string uuid;
    std::string status;  // "OK", or the boot status the firmware reports
};

struct ProcessorData {
    std::string manufacturer;
    std::string name;
    std::string currentSpeed;
    std::string maxSpeed;
    std::uint32_t processorCount = 1;
    std::uint32_t coreCount = 1;
    std::uint32_t logicalProcessorCount = 1;
};

struct BiosData {
    std::string name;
    std::string manufacturer;
    std::string version;
    std::string biosRevision;
    std::string firmwareRevision;
    std::optional<std::chrono::system_clock::time_point> releaseDate;  // 00:00 UTC of the day
    std::string smbiosMajorVersion;
    std::string smbiosMinorVersion;
};

class ISystemCollector : public IStoppableCollector {
public:
    virtual std::optional<std::string> GetHostname() = 0;
    virtual std::optional<std::string> GetMachine() = 0;
    // The architecture the agent was built for, not the kernel's.
    virtual std::optional<std::string> GetArchitecture() = 0;
    virtual std::optional<SystemData> GetSystemData() = 0;
    virtual std::optional<ProcessorData> GetProcessorData() = 0;
    virtual std::optional<BiosData> GetBiosData() = 0;
};

}  // namespace Data
