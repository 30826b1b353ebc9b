// Collectors that answer what a test sets, and a data source whose collectors a test puts in one
// by one (fakes or real ones); a collector not put in is absent.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/data.h"

namespace Fake {

class HardwareCollector : public Data::IHardwareCollector {
public:
    void Stop() noexcept override {}
    std::optional<float> GetCpuUsage() override
    {
        std::lock_guard lock(mutex_);
        return cpu_;
    }
    std::optional<Data::MemoryData> GetMemoryData() override
    {
        std::lock_guard lock(mutex_);
        return memory_;
    }
    void Set(std::optional<float> usage, std::optional<Data::MemoryData> figures = Data::MemoryData{1000, 600, 0, 0})
    {
        std::lock_guard lock(mutex_);
        cpu_ = usage;
        memory_ = figures;
    }
    void SetCpu(std::optional<float> usage)
    {
        std::lock_guard lock(mutex_);
        cpu_ = usage;
    }
    void SetMemory(std::optional<Data::MemoryData> figures)
    {
        std::lock_guard lock(mutex_);
        memory_ = figures;
    }

private:
    std::mutex mutex_;
    std::optional<float> cpu_;
    std::optional<Data::MemoryData> memory_;
};

class NetworkCollector : public Data::INetworkCollector {
public:
    std::optional<std::vector<Data::NetworkInterfaceData>> adapters;
    std::optional<std::vector<Data::InterfaceTrafficData>> traffic;
    std::map<std::string, std::string> macs;  // by interface

    void Stop() noexcept override {}
    std::optional<std::string> GetMacAddress(const std::string& name) override
    {
        const auto found = macs.find(name);
        return found == macs.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::optional<std::vector<Data::NetworkInterfaceData>> GetAdapterList() override { return adapters; }
    std::optional<std::vector<Data::InterfaceTrafficData>> GetInterfacesTraffic() override { return traffic; }
};

class DriveCollector : public Data::IDriveCollector {
public:
    std::optional<std::vector<Data::DriveData>> drives;
    std::optional<std::vector<Data::DriveData>> GetDrivesList() const noexcept override { return drives; }
};

class OsCollector : public Data::IOsCollector {
public:
    std::optional<Data::OsData> os;
    std::optional<std::chrono::system_clock::time_point> bootTime;
    std::optional<std::string> systemDisk;
    std::optional<std::vector<Data::UserData>> users;
    std::optional<std::vector<Data::SessionData>> sessions;
    std::optional<std::string> lastLogin;

    std::optional<Data::OsData> GetOsData() override { return os; }
    std::optional<std::chrono::system_clock::time_point> GetBootTime() override { return bootTime; }
    std::optional<std::string> GetSystemDisk() override { return systemDisk; }
    std::optional<std::vector<Data::UserData>> GetUsers() override { return users; }
    std::optional<std::vector<Data::SessionData>> GetLoggedInUsers() const override { return sessions; }
    std::optional<std::vector<Data::GroupData>> GetGroups() override { return std::nullopt; }
    std::optional<std::string> GetLastLogin() override { return lastLogin; }
};

class SystemCollector : public Data::ISystemCollector {
public:
    std::optional<std::string> hostName;
    std::optional<std::string> machine;
    std::optional<Data::SystemData> system;
    std::optional<Data::ProcessorData> processor;
    std::optional<Data::BiosData> bios;

    void Stop() noexcept override {}
    std::optional<std::string> GetHostname() override { return hostName; }
    std::optional<std::string> GetMachine() override { return machine; }
    std::optional<std::string> GetArchitecture() override { return std::nullopt; }
    std::optional<Data::SystemData> GetSystemData() override { return system; }
    std::optional<Data::ProcessorData> GetProcessorData() override { return processor; }
    std::optional<Data::BiosData> GetBiosData() override { return bios; }
};

// Owns what it is given; Stop (and the end of the source) stops the stoppable collectors.
// Put the collectors in before handing the source to the code under test.
class DataSource : public Data::IDataSource {
public:
    DataSource() = default;
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;
    ~DataSource() override { Stop(); }

    // Makes a collector of this type, puts it in its interface's place and returns it.
    template <typename Collector, typename... Args>
    Collector& Use(Args&&... args)
    {
        auto collector = std::make_unique<Collector>(std::forward<Args>(args)...);
        Collector& lent = *collector;
        Put(std::move(collector));
        return lent;
    }
    void Put(std::unique_ptr<Data::IDriveCollector> collector) { drives_ = std::move(collector); }
    void Put(std::unique_ptr<Data::IHardwareCollector> collector) { hardware_ = std::move(collector); }
    void Put(std::unique_ptr<Data::INetworkCollector> collector) { network_ = std::move(collector); }
    void Put(std::unique_ptr<Data::IOsCollector> collector) { os_ = std::move(collector); }
    void Put(std::unique_ptr<Data::ISystemCollector> collector) { system_ = std::move(collector); }

    void Stop() noexcept override
    {
        if (hardware_)
            hardware_->Stop();
        if (network_)
            network_->Stop();
        if (system_)
            system_->Stop();
    }
    Data::IDriveCollector* GetDriveCollector() const noexcept override { return drives_.get(); }
    Data::IHardwareCollector* GetHardwareCollector() const noexcept override { return hardware_.get(); }
    Data::INetworkCollector* GetNetworkCollector() const noexcept override { return network_.get(); }
    Data::IOsCollector* GetOsCollector() const noexcept override { return os_.get(); }
    Data::ISystemCollector* GetSystemCollector() const noexcept override { return system_.get(); }

private:
    std::unique_ptr<Data::IDriveCollector> drives_;
    std::unique_ptr<Data::IHardwareCollector> hardware_;
    std::unique_ptr<Data::INetworkCollector> network_;
    std::unique_ptr<Data::IOsCollector> os_;
    std::unique_ptr<Data::ISystemCollector> system_;
};

// Puts a fake of every collector in the source.
struct AllCollectors {
    explicit AllCollectors(DataSource& source)
        : drives(source.Use<DriveCollector>()),
          hardware(source.Use<HardwareCollector>()),
          network(source.Use<NetworkCollector>()),
          os(source.Use<OsCollector>()),
          system(source.Use<SystemCollector>())
    {
    }
    DriveCollector& drives;
    HardwareCollector& hardware;
    NetworkCollector& network;
    OsCollector& os;
    SystemCollector& system;
};

// The OS and system collectors of a source; the others stay absent.
struct OsAndSystem {
    explicit OsAndSystem(DataSource& source) : os(source.Use<OsCollector>()), system(source.Use<SystemCollector>()) {}
    OsCollector& os;
    SystemCollector& system;
};

}  // namespace Fake
