// Fakes for the monitoring passes: a data source whose hardware, network and drive collectors
// answer what the test set, and the daemon's figures as plain members.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collectors/data.h"
#include "monitoring/data_collection.h"

namespace MonitoringTest {

class FakeHardware : public Data::IHardwareCollector {
public:
    void Stop() noexcept override {}
    std::optional<float> GetCpuUsage() override { return cpu; }
    std::optional<Data::MemoryData> GetMemoryData() override { return memory; }
    std::optional<float> cpu;
    std::optional<Data::MemoryData> memory;
};

class FakeNetwork : public Data::INetworkCollector {
public:
    void Stop() noexcept override {}
    std::optional<std::string> GetMacAddress(const std::string& name) override
    {
        const auto found = macs.find(name);
        return found == macs.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::optional<std::vector<Data::NetworkInterfaceData>> GetAdapterList() override { return adapters; }
    std::optional<std::vector<Data::InterfaceTrafficData>> GetInterfacesTraffic() override { return traffic; }
    std::map<std::string, std::string> macs;
    std::optional<std::vector<Data::NetworkInterfaceData>> adapters;
    std::optional<std::vector<Data::InterfaceTrafficData>> traffic;
};

class FakeSource : public Data::IDataSource {
public:
    FakeSource() : hardware_(std::make_unique<FakeHardware>()), network_(std::make_unique<FakeNetwork>()) {}
    FakeHardware& Hardware() { return static_cast<FakeHardware&>(*hardware_); }
    FakeNetwork& Network() { return static_cast<FakeNetwork&>(*network_); }

    void Stop() noexcept override {}
    const std::unique_ptr<Data::IDriveCollector>& GetDriveCollector() const noexcept override { return drives_; }
    const std::unique_ptr<Data::IHardwareCollector>& GetHardwareCollector() const noexcept override { return hardware_; }
    const std::unique_ptr<Data::INetworkCollector>& GetNetworkCollector() const noexcept override { return network_; }
    const std::unique_ptr<Data::IOsCollector>& GetOsCollector() const noexcept override { return os_; }
    const std::unique_ptr<Data::ISystemCollector>& GetSystemCollector() const noexcept override { return system_; }

private:
    std::unique_ptr<Data::IDriveCollector> drives_;
    std::unique_ptr<Data::IHardwareCollector> hardware_;
    std::unique_ptr<Data::INetworkCollector> network_;
    std::unique_ptr<Data::IOsCollector> os_;
    std::unique_ptr<Data::ISystemCollector> system_;
};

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
