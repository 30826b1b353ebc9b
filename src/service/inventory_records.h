// The inventory records the service takes, in plain values: the computer details, processes,
// hard drives, network statuses, services, applications, system fields, logged-in users and the
// full registration's computer information. Texts are final (formatted, valid UTF-8); the calls
// make their wire form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Core {

struct PingRoundTrip {
    std::string address;
    std::int64_t lastRoundTripTime = 0;
};

// SetComputerDetails; the call adds the OS and architecture.
struct ComputerDetails {
    std::string identifier, upTime, totalMemory, freeMemory, cpuUsage, agentCurrentVersionText, features;
    bool isOnline = false;
    bool maintenance = false;
    int computerType = 0;
    int agentCurrentVersion = 0;
    std::int64_t lastPingRoundtripTime = 0;
    std::optional<std::vector<PingRoundTrip>> lastPingRoundtripTimes;
    std::optional<std::string> pingAddress;
};

struct RunningProcessRecord {
    int id = 0;
    std::string name, description, cpuTimeSeconds, username, privateMemorySize, fileName, filePath;
    int threadCount = 0;
    int cpuPercentage = 0;
};

struct HardDriveRecord {
    std::string id, name, description, totalSize, freeSize;
    int freePercentage = 0;
    int freeSizeMb = 0;
};

struct NetworkStatusRecord {
    std::string id, name, type, status, ipAddresses, downloadPerSecond, uploadPerSecond;
    double downloadPerSecondValue = 0;
    double uploadPerSecondValue = 0;
};

enum class ServiceControllerStatus { Stopped, StartPending, StopPending, Running, ContinuePending, PausePending, Paused };

struct InstalledServiceRecord {
    std::string name, displayName;
    ServiceControllerStatus status = ServiceControllerStatus::Stopped;
    bool canStop = false;
    bool isMissed = false;
};

struct InstalledApplicationRecord {
    std::string name, version, publisher;
    bool canUninstall = false;
};

struct SystemFieldRecord {
    int fieldType = 0;
    std::string content;
};

struct LoggedInUserRecord {
    int sessionId = 0;
    std::string username, clientIpAddress, connectionState, loginTime, idleTime;
};

// RegisterLinuxComputer.
struct ComputerInformation {
    std::string identifier, name, group, description, upTime, clientVersion, features, groupPolicySerialNumber;
    std::optional<std::string> systemFieldsHash;
    bool isOnline = false;
    bool isReadOnly = false;
    bool notifyWhenOffline = false;
    bool notifyIpChange = false;
    bool maintenance = false;
    int computerType = 0;
    int cpu = 0;
    int memory = 0;
    int users = 0;
    int woWPort = 0;
};

// SetComputerReportStatistics: one module's report; the bytes stay the caller's for the call.
struct ReportStatisticRecord {
    int moduleId = 0;
    std::string_view data;
};

}  // namespace Core
